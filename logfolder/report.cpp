/*
 * Sends the writer's messages to standard error, each as one line headed by the program's name.
 * trouble() and resolved() share one flag per topic, so repeats stay silent until the state
 * changes.
 */
#include "report.hpp"

#include <unistd.h>

#include <cerrno>

namespace tapwriter {

namespace {
const char* program = "tapline-writer";
}  // namespace

void set_program(const char* name) {
  // Only the pointer is kept, so the text must outlive every later message.
  program = name;
}

void tell(const std::string& line) {
  const std::string text = std::string(program) + ": " + line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to tell it; the data matters more
    done += static_cast<std::size_t>(n);
  }
}

void trouble(Troubles& troubles, Topic topic, const std::string& line) {
  bool& told = troubles.told.at(static_cast<std::size_t>(topic));
  if (told) return;
  told = true;
  tell(line);
}

void resolved(Troubles& troubles, Topic topic, const std::string& line) {
  bool& told = troubles.told.at(static_cast<std::size_t>(topic));
  // Nothing is said of an end whose start was never told.
  if (!told) return;
  told = false;
  tell(line);
}

}  // namespace tapwriter
