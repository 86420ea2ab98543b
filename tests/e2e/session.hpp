// One controller simulator on a pseudo-terminal and the real tapline binary reading from it:
// what every end-to-end test starts from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "eventually.hpp"
#include "line.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

using testsupport::eventually;

Bytes random_bytes(std::size_t size, std::uint64_t seed);
Bytes text_bytes(std::string_view text);

// Equal byte streams; otherwise says where they part, without printing megabytes.
testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected);

// `stream` with the bytes [from, from + length) taken out: what is left of a stream when one
// reply's worth of it was lost.
Bytes without(const Bytes& stream, std::size_t from, std::size_t length);

// The tapline binary under test.
std::string built_tapline();

// A tapline of its own, writing to a file, for tests that run several on one line.
class Tap {
 public:
  // `device` is any path to the controller's line; extra arguments follow the port. With a
  // launcher, that command runs tapline (given as its last arguments): it must exec it, so that
  // signals reach tapline. A `program` replaces the built tapline (a copy of it elsewhere).
  Tap(const std::string& device, int port, const std::vector<std::string>& extra_args = {},
      const std::vector<std::string>& launcher = {}, const std::string& program = {});

  testsupport::Child& process() { return *process_; }
  Bytes output() const;
  std::size_t output_size() const;

 private:
  testsupport::TempDir dir_;
  std::string output_path_;
  std::unique_ptr<testsupport::Child> process_;
};

// Bytes a second that each tapline wrote over the same window.
std::vector<double> rates_over(std::initializer_list<const Tap*> taps, std::chrono::seconds window);

// Holds the turn on a line, as a tapline in the middle of a pass would: on a descriptor of the
// device, opened by the path given (so a pty hung up after this is no longer held).
class TurnHolder {
 public:
  explicit TurnHolder(const std::string& device);
  bool holds() const { return locks_.is_open(); }

 private:
  tapline::DeviceLocks locks_;
};

// Where tapline's standard output goes. A held pipe is not read until release_pipe(), so that
// tapline blocks writing once the pipe is full.
enum class Sink { file, pipe, held_pipe };

class Session {
 public:
  // Starts the controller; options.link is set to a path in a temporary directory. Over TCP
  // (options.tcp) link() is the gateway's tcp://ADDR:PORT instead.
  explicit Session(tapsim::Options options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  tapsim::Controller& controller() { return *controller_; }
  const std::string& link() const { return link_; }

  // Starts tapline on the link for the given port; extra arguments follow the port (the rate).
  // A session runs one tapline at a time; starting another ends the previous one.
  void start_tapline(int port, Sink sink = Sink::file,
                     const std::vector<std::string>& extra_args = {});
  // The same with standard output on a descriptor the test chose (such as /dev/full).
  void start_tapline_writing_to(int port, int out_fd);

  testsupport::Child& tapline() { return *tapline_; }
  void release_pipe();

  // What this tapline has written so far.
  Bytes output() const;
  std::size_t output_size() const;

  // The wait status once tapline has ended (and all it wrote to a pipe has been taken in);
  // nothing while it still runs after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  // Waits until the controller has handed out at least `min_bytes` in good data replies on
  // `port` and all of them have reached tapline's output.
  bool wait_delivered(int port, std::size_t min_bytes, std::chrono::milliseconds timeout);
  // Waits until tapline has taken all it can from the port: at most one odd byte left waiting,
  // and everything handed out in good replies written.
  bool wait_drained(int port, std::chrono::milliseconds timeout);
  // The same for a tapline of the test's own on this session's controller.
  bool wait_drained(int port, const Tap& tap, std::chrono::milliseconds timeout);
  // Waits until tapline has been polling with nothing to read for a while: the last `polls`
  // requests on the line are count reads that found fewer than 2 bytes, and everything handed
  // out has been written (`written_before` by an earlier tapline of this session). Whatever a
  // fault set going has played out by then.
  bool wait_settled(int port, std::chrono::milliseconds timeout, std::size_t written_before = 0);

 private:
  void launch(int port, int out_fd, Sink sink, const std::vector<std::string>& extra_args);
  void end_tapline();
  void collect_pipe();

  testsupport::TempDir dir_;
  std::string link_;
  std::unique_ptr<tapsim::Controller> controller_;

  std::unique_ptr<testsupport::Child> tapline_;
  std::optional<int> exit_status_;
  std::string output_path_;  // empty unless stdout goes to a file
  int starts_ = 0;

  mutable std::mutex pipe_mutex_;
  std::condition_variable pipe_released_;
  bool pipe_open_for_reading_ = false;
  Bytes pipe_data_;
  std::thread pipe_reader_;
};

}  // namespace e2e
