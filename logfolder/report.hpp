// The writer's messages, on standard error (the journal under systemd), never in a log file.
// A trouble that lasts is told once when it starts and once when it is over.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace tapwriter {

enum class Topic : std::size_t { write, sync, folder, compress, read, times };

struct Troubles {
  std::array<bool, 6> told{};
};

// The program the lines are from ("tapline-writer" unless set), named at their start.
void set_program(const char* name);
void tell(const std::string& line);
void trouble(Troubles& troubles, Topic topic, const std::string& line);
void resolved(Troubles& troubles, Topic topic, const std::string& line);

}  // namespace tapwriter
