#include "stop_signals.hpp"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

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
  // One handler at a time, so two signals close together are still first and second.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;  // the library resumes its waits, so no exchange is cut short
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // whoever started us asked for it ignored
    sigaction(signal_number, &action, nullptr);
  }
}

void stop_if_signalled() {
  if (pending_signal != 0) die_by(pending_signal);
}

}  // namespace tapline
