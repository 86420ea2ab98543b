// SIGINT and SIGTERM end tapline between exchanges, never inside one: the controller
// forgets the bytes of a data reply as soon as it sends it.
#pragma once

namespace tapline {

// Records the first SIGINT or SIGTERM; a second one ends the process at once.
void install_stop_signals();

// If a stop signal was recorded, end the process by that same signal. Call it only when
// every byte taken from the controller has been written out.
void stop_if_signalled();

}  // namespace tapline
