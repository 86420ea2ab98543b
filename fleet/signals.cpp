/*
 * Signal handlers here only set a flag or raise a count; ordinary code polls these through
 * stop_requested and take_status_requests.
 */
#include "signals.hpp"

#include <csignal>

namespace fleet {
namespace {

volatile std::sig_atomic_t stop = 0;
volatile std::sig_atomic_t status_requests = 0;
int answered = 0;

void on_stop(int /*signal_number*/) {
  stop = 1;
}
void on_status(int /*signal_number*/) {
  status_requests = status_requests + 1;
}

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait on the network returns at once
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  handle(SIGINT, on_stop);
  handle(SIGTERM, on_stop);
  handle(SIGUSR1, on_status);
  std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
  return stop != 0;
}

int take_status_requests() {
  // Read once, so that a signal landing after this line is left for the next call: with 5 requests
  // and 3 answered, this returns 2.
  const int requests = status_requests;
  const int fresh = requests - answered;
  answered = requests;
  return fresh;
}

}  // namespace fleet
