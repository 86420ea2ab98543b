/*
 * Starts tapline as a child process against a simulated controller and lets a test wait until the
 * bytes the controller handed out have reached tapline's output. A Session owns the controller and
 * at most one tapline at a time, and start_tapline ends the previous one before launching the
 * next. Output goes to a file or through a pipe that a reader thread empties into memory under
 * pipe_mutex_. The wait functions poll, comparing the controller's account of a port with the size
 * of that output. A Tap is a separate tapline with its own output file, for tests that need
 * another device path, launcher or program.
 */
#include "session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "wire.hpp"

namespace e2e {

// The same seed gives the same bytes on every run, since the standard fixes this generator's
// sequence; each byte is the low eight bits of one draw.
Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  Bytes bytes(size);
  std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(generator()); });
  return bytes;
}

Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  // Given both ends, mismatch stops at the shorter sequence. For {1, 2} against {1, 2, 3} it stops
  // at 2, which is the actual size but not the expected one, so the result is a failure saying
  // "equal up to byte 2".
  const auto [differs, ignored] =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(differs - actual.begin());
  if (at == actual.size() && at == expected.size()) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  failure << actual.size() << " bytes where " << expected.size() << " were expected; ";
  if (at < actual.size() && at < expected.size()) {
    failure << "first difference at byte " << at << ": " << unsigned{actual[at]} << " instead of "
            << unsigned{expected[at]};
  } else {
    failure << "equal up to byte " << at;
  }
  return failure;
}

// Cuts length bytes out, starting at from: {1, 2, 3, 4, 5} without 2 bytes from 1 is {1, 4, 5}.
// from + length must not exceed the stream's size.
Bytes without(const Bytes& stream, std::size_t from, std::size_t length) {
  Bytes rest(stream.begin(), std::next(stream.begin(), static_cast<std::ptrdiff_t>(from)));
  rest.insert(rest.end(), std::next(stream.begin(), static_cast<std::ptrdiff_t>(from + length)),
              stream.end());
  return rest;
}

namespace {

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t file_size(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A file that cannot be examined counts as empty, so polling callers just try again.
  return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

std::string built_tapline() {
  return TAPLINE_BIN;
}

Tap::Tap(const std::string& device, int port, const std::vector<std::string>& extra_args,
         const std::vector<std::string>& launcher, const std::string& program)
    : output_path_(dir_.path() + "/output") {
  // The launcher's words come first, so that it is what gets executed, with the program and its
  // arguments following as its own arguments.
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(),
              {program.empty() ? built_tapline() : program, device, std::to_string(port)});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const int fd = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd == -1) throw std::system_error(errno, std::generic_category(), "open output file");
  try {
    // The descriptor stays ours whether or not the child starts, hence a close on both paths.
    process_ = std::make_unique<testsupport::Child>(argv, fd);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

Bytes Tap::output() const {
  return read_file(output_path_);
}

std::size_t Tap::output_size() const {
  return file_size(output_path_);
}

std::vector<double> rates_over(std::initializer_list<const Tap*> taps,
                               std::chrono::seconds window) {
  // All taps share one sleep, so their rates cover nearly the same period. A tap growing from 1000
  // to 7000 bytes over 3 s gives 2000 bytes per second; the window must not be zero.
  std::vector<std::size_t> before(taps.size());
  std::transform(taps.begin(), taps.end(), before.begin(),
                 [](const Tap* tap) { return tap->output_size(); });
  std::this_thread::sleep_for(window);
  std::vector<double> rates(taps.size());
  std::transform(taps.begin(), taps.end(), before.begin(), rates.begin(),
                 [&](const Tap* tap, std::size_t from) {
                   return static_cast<double>(tap->output_size() - from) /
                          static_cast<double>(window.count());
                 });
  return rates;
}

TurnHolder::TurnHolder(const std::string& device) : locks_(device) {
  // If the locks did not open, construction still succeeds, but no turn is taken.
  if (locks_.is_open()) locks_.take_turn();
}

namespace {

tapsim::Options on_link(tapsim::Options options, const std::string& link) {
  if (options.tcp.empty()) options.link = link;  // a gateway is reached at its address
  return options;
}

}  // namespace

Session::Session(tapsim::Options options)
    : link_(dir_.path() + "/controller"),
      controller_(std::make_unique<tapsim::Controller>(on_link(std::move(options), link_))) {
  // With a TCP port there is no link to open, so launch must pass tapline the controller's own
  // device path instead.
  if (controller_->tcp_port() != 0) link_ = controller_->device_path();
  controller_->start();
}

Session::~Session() {
  // Tapline goes first, while the controller is still there; seeing its exit also joins the reader
  // thread, which must not be joinable when it is destroyed.
  end_tapline();
  controller_->stop();
}

void Session::start_tapline(int port, Sink sink, const std::vector<std::string>& extra_args) {
  end_tapline();
  if (sink != Sink::file) {
    launch(port, -1, sink, extra_args);
    return;
  }
  output_path_ = dir_.path() + "/output-" + std::to_string(++starts_);
  const int fd = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd == -1) throw std::system_error(errno, std::generic_category(), "open output file");
  try {
    launch(port, fd, sink, extra_args);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

// The caller keeps out_fd. With no output path and no reader thread, output() stays empty here, so
// the caller has to count what was written itself.
void Session::start_tapline_writing_to(int port, int out_fd) {
  end_tapline();
  output_path_.clear();
  launch(port, out_fd, Sink::file, {});
}

void Session::launch(int port, int out_fd, Sink sink, const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{TAPLINE_BIN, link_, std::to_string(port)};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // wait_exit returns a stored status without looking at the process, so the previous run's must
  // be forgotten.
  exit_status_.reset();
  {
    const std::lock_guard lock(pipe_mutex_);
    pipe_data_.clear();
    pipe_open_for_reading_ = sink == Sink::pipe;
  }
  tapline_ = std::make_unique<testsupport::Child>(argv, out_fd);
  // Started last because the reader uses tapline_ at once. For a sink other than Sink::pipe it
  // waits, reading nothing, until release_pipe.
  if (sink != Sink::file) pipe_reader_ = std::thread([this] { collect_pipe(); });
}

void Session::collect_pipe() {
  {
    std::unique_lock lock(pipe_mutex_);
    pipe_released_.wait(lock, [this] { return pipe_open_for_reading_; });
  }
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    // Read without the mutex, so output() is not held up while the pipe is silent.
    const ssize_t n = read(tapline_->stdout_pipe(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // tapline has ended and its end of the pipe is closed
    const std::lock_guard lock(pipe_mutex_);
    pipe_data_.insert(pipe_data_.end(), buffer.begin(), std::next(buffer.begin(), n));
  }
}

void Session::release_pipe() {
  {
    const std::lock_guard lock(pipe_mutex_);
    pipe_open_for_reading_ = true;
  }
  pipe_released_.notify_all();
}

Bytes Session::output() const {
  if (output_path_.empty()) {
    const std::lock_guard lock(pipe_mutex_);
    return pipe_data_;
  }
  return read_file(output_path_);
}

std::size_t Session::output_size() const {
  if (output_path_.empty()) {
    const std::lock_guard lock(pipe_mutex_);
    return pipe_data_.size();
  }
  return file_size(output_path_);
}

// Stores the status once seen, so later calls return it at once. On a timeout it returns nothing
// and leaves the reader running.
std::optional<int> Session::wait_exit(std::chrono::milliseconds timeout) {
  if (!exit_status_ && tapline_) exit_status_ = tapline_->wait_for(timeout);
  if (exit_status_ && pipe_reader_.joinable()) {
    release_pipe();  // take in what is left, up to the end of the pipe
    pipe_reader_.join();
  }
  return exit_status_;
}

// Does not block, but if tapline has ended it also collects the rest of the pipe through
// wait_exit.
bool Session::running() {
  return tapline_ && !wait_exit(std::chrono::milliseconds(0));
}

void Session::end_tapline() {
  if (!tapline_) return;
  if (running()) {
    tapline_->signal(SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

bool Session::wait_delivered(int port, std::size_t min_bytes, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // The account is sampled before the output size, so bytes delivered in between cannot make
        // this round fail.
        const std::size_t handed_out = controller_->account(port).delivered.size();
        return handed_out >= min_bytes && output_size() >= handed_out;
      },
      timeout);
}

// Settled means the last 20 exchanges were all successful count reads of this port with fewer than
// two bytes waiting, so one leftover byte is accepted. written_before adds bytes missing from the
// current output: with 500 delivered and 200 written by an earlier tapline, this one must have
// written 300.
bool Session::wait_settled(int port, std::chrono::milliseconds timeout,
                           std::size_t written_before) {
  constexpr std::size_t polls = 20;
  return eventually(
      [&] {
        const auto recent = exchanges(controller_->trace());
        // Stepping back 20 from the end needs at least that many exchanges.
        if (recent.size() < polls) return false;
        const bool idle =
            std::all_of(std::prev(recent.end(), polls), recent.end(), [&](const Exchange& e) {
              const auto waiting = e.count();  // nothing when the read failed
              return e.kind == RequestKind::count && e.port == port && waiting && *waiting < 2;
            });
        return idle &&
               written_before + output_size() >= controller_->account(port).delivered.size();
      },
      timeout, std::chrono::milliseconds(10));
}

namespace {

// Looks at no exchanges, so it is already true for a port that was fed nothing; feed the port
// before waiting.
bool drained_into(const tapsim::Controller& controller, int port,
                  const std::function<std::size_t()>& written, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const tapsim::PortAccount account = controller.account(port);
        return account.waiting < 2 && written() >= account.delivered.size();
      },
      timeout, std::chrono::milliseconds(20));
}

}  // namespace

bool Session::wait_drained(int port, std::chrono::milliseconds timeout) {
  return drained_into(
      *controller_, port, [this] { return output_size(); }, timeout);
}

bool Session::wait_drained(int port, const Tap& tap, std::chrono::milliseconds timeout) {
  return drained_into(
      *controller_, port, [&tap] { return tap.output_size(); }, timeout);
}

}  // namespace e2e
