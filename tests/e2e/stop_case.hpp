// One stop signal ends tapline whatever it is doing. The tests of that rule bring tapline into
// each state they name, signal it there and time its end; this is what they share.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "process.hpp"
#include "session.hpp"

namespace e2e {

// "SIGINT", "SIGTERM", or the number.
std::string signal_name(int signal);

// A state to stop tapline in (each test's own enum of them) and the signal to stop it with.
template <typename State>
struct StopCase {
  const char* name;  // the state and the signal, as the test's name
  State state;
  int signal;
};

template <typename State>
void PrintTo(const StopCase<State>& c, std::ostream* os) {
  *os << c.name << " (" << signal_name(c.signal) << ")";
}

template <typename State>
using StopTest = testing::TestWithParam<StopCase<State>>;

// The test name generator: the case's own name.
struct StopCaseName {
  template <typename State>
  std::string operator()(const testing::TestParamInfo<StopCase<State>>& info) const {
    return info.param.name;
  }
};

// Sends the signal and waits (at most 10 s) for the end; fails unless the process ended by that
// signal. `took` is the time from the signal to the end, in seconds.
testing::AssertionResult stops_by(testsupport::Child& process, int signal, double& took);
// The same for the session's tapline: its wait also takes in what it wrote to a pipe.
testing::AssertionResult stops_by(Session& session, int signal, double& took);

// Whether the time from the signal to the end is within `bound` seconds; says it either way, so
// that a run shows how close each state comes to its bound.
testing::AssertionResult ended_within(const char* name, double took, double bound);

}  // namespace e2e
