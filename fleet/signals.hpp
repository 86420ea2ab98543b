// The fleet programs' signals: SIGINT and SIGTERM end them at the loop's next turn (within its
// bound wait), SIGUSR1 asks for a status line. The handlers only take note; they interrupt the
// wait for the network, so one signal is enough.
#pragma once

namespace fleet {

void install_signal_handlers();
bool stop_requested();
// How many SIGUSR1 came since the last call.
int take_status_requests();

}  // namespace fleet
