// tapline-sim: a simulated controller for tapline on a pseudo-terminal (or a serial device), or
// behind a simulated Modbus TCP gateway.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "cli.hpp"
#include "controller.hpp"

namespace {

// Exit status for a bad command line, an unreadable feed file or an option the controller rejects.
// Other failures while it is being set up exit with 1.
constexpr int bad_input = 2;

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "tapline-sim: %s\n", message.c_str());
  return status;
}

// Opens a feed file; -1 and a message if it cannot be read.
int open_feed(const std::string& path, const char* option, std::string& error) {
  // Standard input is handed on as descriptor 0, which close_feeds later leaves open.
  if (path == "-") return STDIN_FILENO;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    error = std::string(option) + " " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat info {};
  // Opening a directory read-only succeeds and the failure would come at the first read, so it is
  // turned down here, before the controller exists.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    error = std::string(option) + " " + path + ": " + std::strerror(EISDIR);
    return -1;
  }
  return fd;
}

// One byte may be left on a port, since a register carries two: with 5 bytes fed and 4 read, that
// port counts as drained.
bool drained(const tapsim::Controller& controller) {
  return controller.feeds_finished() && controller.idle() && controller.account(0).waiting < 2 &&
         controller.account(1).waiting < 2;
}

// Goes to stderr, so that a program reading the device path from stdout does not get it mixed in.
void print_summary(const tapsim::Controller& controller) {
  for (int port = 0; port < 2; ++port) {
    const tapsim::PortAccount a = controller.account(port);
    std::fprintf(stderr,
                 "port %d: delivered %llu, faulted %llu, overflow %llu, waiting %zu "
                 "(arrived %llu; count reads %llu, data reads %llu)\n",
                 port, static_cast<unsigned long long>(a.delivered_bytes),
                 static_cast<unsigned long long>(a.faulted_bytes),
                 static_cast<unsigned long long>(a.overflow_bytes), a.waiting,
                 static_cast<unsigned long long>(a.arrived_bytes),
                 static_cast<unsigned long long>(a.count_requests),
                 static_cast<unsigned long long>(a.data_requests));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const tapsim::cli::Plan plan = tapsim::cli::parse(argc, argv, TAPLINE_SIM_VERSION);
  switch (plan.action) {
    case tapsim::cli::Plan::Action::help:
    case tapsim::cli::Plan::Action::version:
      std::fputs(plan.text.c_str(), stdout);
      return 0;
    case tapsim::cli::Plan::Action::error:
      return fail(plan.text, bad_input);
    case tapsim::cli::Plan::Action::run:
      break;
  }

  std::array<int, 2> feeds{-1, -1};
  // Skips both -1 (no feed) and descriptor 0, and resets each slot so that a second call closes
  // nothing twice.
  const auto close_feeds = [&feeds] {
    for (int& fd : feeds) {
      if (fd > STDIN_FILENO) close(fd);
      fd = -1;
    }
  };
  static constexpr std::array<const char*, 2> feed_options{"--port0", "--port1"};
  for (std::size_t port = 0; port < 2; ++port) {
    if (plan.feeds.at(port).empty()) continue;
    std::string error;
    feeds.at(port) = open_feed(plan.feeds.at(port), feed_options.at(port), error);
    if (feeds.at(port) == -1) {
      // If the second feed fails, the first one is already open.
      close_feeds();
      return fail(error, bad_input);
    }
  }

  // SIGINT and SIGTERM (and over TCP SIGHUP, which restarts the gateway) are taken by
  // sigtimedwait below; every thread inherits the mask.
  const bool over_tcp = !plan.options.tcp.empty();
  sigset_t taken_signals;
  sigemptyset(&taken_signals);
  sigaddset(&taken_signals, SIGINT);
  sigaddset(&taken_signals, SIGTERM);
  if (over_tcp) sigaddset(&taken_signals, SIGHUP);
  // Must come before the controller is made: a thread started with these signals unblocked could
  // take one, and its default action would end the process without a summary.
  pthread_sigmask(SIG_BLOCK, &taken_signals, nullptr);
  // Writing to a peer that has gone then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  std::optional<tapsim::Controller> controller;
  try {
    controller.emplace(plan.options);
  } catch (const tapsim::OptionError& error) {
    close_feeds();
    return fail(tapsim::cli::explain(error), bad_input);
  } catch (const std::exception& error) {
    close_feeds();
    return fail(error.what(), 1);
  }
  controller->start();
  for (int port = 0; port < 2; ++port) {
    // Zero is a valid feed here, namely standard input.
    if (feeds.at(static_cast<std::size_t>(port)) >= 0) {
      controller->feed_from(port, feeds.at(static_cast<std::size_t>(port)), plan.rate);
    }
  }
  std::printf("%s\n", controller->device_path().c_str());
  // Stdout is fully buffered on a pipe, so without the flush a waiting script would not see the
  // path while the loop below runs.
  std::fflush(stdout);

  const timespec tick{0, 100'000'000};
  int lingering = 0;  // ticks drained in a row: let the client take the last reply first
  for (;;) {
    // Returns the signal's number, or -1 when the tick passes without one, which falls through to
    // the drained check.
    const int taken = sigtimedwait(&taken_signals, nullptr, &tick);
    if (taken == SIGHUP) {
      controller->restart_gateway();
      continue;
    }
    if (taken > 0) break;
    if (plan.exit_when_drained) {
      // One busy tick starts the count again: drained, drained, busy, then three more drained
      // ticks are needed before leaving.
      lingering = drained(*controller) ? lingering + 1 : 0;
      if (lingering >= 3) break;
    }
  }
  // Stopping first lets the summary show final figures; the feed descriptors are closed last, once
  // the controller is done with them.
  controller->stop();
  print_summary(*controller);
  close_feeds();
  return 0;
}
