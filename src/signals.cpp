#include "signals.hpp"

#include <unistd.h>

#include <csignal>
#include <ctime>
#include <initializer_list>

#include "metrics.hpp"
#include "output.hpp"

namespace tapline {
namespace {

// From the first stop signal, the exchange under way may finish and what it took may be
// written; past this, the signal wins even over a blocked output or a turn that never comes.
constexpr long stop_deadline_ms = 2500;

volatile std::sig_atomic_t pending_stop = 0;
// Only the handler writes this, and only the loop writes answered_requests: no count is lost.
volatile std::sig_atomic_t status_requests = 0;
int answered_requests = 0;
timer_t stop_deadline{};
bool have_deadline = false;

void die_by(int signal_number) {
  metrics::remove_unfinished_file();  // ending in the middle of a write leaves no stray file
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
  // A second signal means the user will not wait.
  if (pending_stop != 0) die_by(signal_number);
  pending_stop = signal_number;
  if (have_deadline) {
    itimerspec deadline{};
    deadline.it_value.tv_sec = stop_deadline_ms / 1000;
    deadline.it_value.tv_nsec = stop_deadline_ms % 1000 * 1000000;
    timer_settime(stop_deadline, 0, &deadline, nullptr);
  }
}

void on_stop_deadline(int /*signal_number*/) {
  if (pending_stop != 0) die_by(pending_stop);
}

void on_status_request(int /*signal_number*/) {
  status_requests = status_requests + 1;
}

void handle(int signal_number, void (*handler)(int), bool keep_if_ignored = true) {
  struct sigaction action {};
  action.sa_handler = handler;
  // One handler at a time, so two stop signals close together are still first and second.
  sigemptyset(&action.sa_mask);
  for (const int blocked : {SIGINT, SIGTERM, SIGUSR1, SIGALRM}) sigaddset(&action.sa_mask, blocked);
  action.sa_flags = SA_RESTART;  // the library resumes its waits, so no exchange is cut short
  struct sigaction previous {};
  sigaction(signal_number, nullptr, &previous);
  // Whoever started us may have asked for it ignored (as `&` does for SIGINT in a script).
  if (keep_if_ignored && previous.sa_handler == SIG_IGN) return;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  sigevent expiry{};
  expiry.sigev_notify = SIGEV_SIGNAL;
  expiry.sigev_signo = SIGALRM;
  have_deadline = timer_create(CLOCK_MONOTONIC, &expiry, &stop_deadline) == 0;
  handle(SIGALRM, on_stop_deadline, false);
  handle(SIGINT, on_stop_signal);
  handle(SIGTERM, on_stop_signal);
  handle(SIGUSR1, on_status_request);
}

void stop_if_signalled() {
  if (pending_stop == 0) return;
  sync_output();
  die_by(pending_stop);
}

bool stop_requested() {
  return pending_stop != 0;
}

int take_status_requests() {
  const int requested = status_requests;
  const int new_requests = requested - answered_requests;
  answered_requests = requested;
  return new_requests;
}

}  // namespace tapline
