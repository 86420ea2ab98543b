// tapline's signals. SIGINT and SIGTERM end it between exchanges, never inside one: the
// controller forgets the bytes of a data reply as soon as it sends it. SIGUSR1 asks for a status
// line. The handlers only take note; the loop acts at its next safe point.
#pragma once

namespace tapline {

// Records the first SIGINT or SIGTERM and starts the stop deadline; a second one, or the
// deadline running out, ends the process at once by that signal. Records each SIGUSR1.
void install_signal_handlers();

// If a stop signal was recorded, end the process by that same signal. Call it only when
// every byte taken from the controller has been written out.
void stop_if_signalled();

// Whether stop_if_signalled() will end the process: the moment for last words.
bool stop_requested();

// How many SIGUSR1 came since the last call.
int take_status_requests();

}  // namespace tapline
