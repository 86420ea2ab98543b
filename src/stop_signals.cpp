#include "stop_signals.hpp"

#include <unistd.h>

#include <csignal>

namespace tapline {
namespace {

volatile std::sig_atomic_t pending_signal = 0;

void die_by(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
  // cppcheck-suppress unreachableCode ; raise() returns if the signal is blocked or ignored
  _exit(128 + signal_number);
}

void on_stop_signal(int signal_number) {
  // A second signal means the user will not wait, e.g. while the library retries a dead line.
  if (pending_signal != 0) die_by(signal_number);
  pending_signal = signal_number;
}

}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the library resumes its waits, so no exchange is cut short
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void stop_if_signalled() {
  if (pending_signal != 0) die_by(pending_signal);
}

}  // namespace tapline
