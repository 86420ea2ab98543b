/*
 * Sends a stop signal, times the wait for the end and judges the raw wait status. Both public
 * stops_by overloads only bind their target's send and wait calls; the helper they share does the
 * rest. The `took` it fills is what callers pass to ended_within, once stops_by has succeeded.
 */
#include "stop_case.hpp"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>

namespace e2e {

namespace {

testing::AssertionResult stops_by(const std::function<void()>& send,
                                  const std::function<std::optional<int>()>& wait, int signal,
                                  double& took) {
  // Taken before send(), so a process that ends at once is still timed in full.
  const auto signalled = std::chrono::steady_clock::now();
  send();
  const std::optional<int> status = wait();
  // Set before the checks: after a timeout it holds the time waited.
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  if (!status) return testing::AssertionFailure() << "tapline did not end";
  // Catching the signal and exiting, even with 128 + signal, fails here; WTERMSIG means something
  // only once WIFSIGNALED holds.
  if (!WIFSIGNALED(*status) || WTERMSIG(*status) != signal) {
    return testing::AssertionFailure()
           << "wait status " << *status << ", not ended by " << signal_name(signal);
  }
  return testing::AssertionSuccess();
}

}  // namespace

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

testing::AssertionResult stops_by(testsupport::Child& process, int signal, double& took) {
  return stops_by([&] { process.signal(signal); },
                  [&] { return process.wait_for(std::chrono::seconds(10)); }, signal, took);
}

testing::AssertionResult stops_by(Session& session, int signal, double& took) {
  return stops_by([&] { session.tapline().signal(signal); },
                  [&] { return session.wait_exit(std::chrono::seconds(10)); }, signal, took);
}

testing::AssertionResult ended_within(const char* name, double took, double bound) {
  std::cout << name << ": ended " << took << " s after the signal\n";
  // Strict: 2.0 against a bound of 2.0 fails.
  if (took < bound) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << name << ": ended " << took << " s after the signal, not within " << bound << " s";
}

}  // namespace e2e
