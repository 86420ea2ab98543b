// The loop that drains one controller port to an output stream, for ever, taking turns on the
// line with any other tapline there and opening the line again whenever it is lost.
#pragma once

#include <modbus.h>
#include <sys/types.h>

#include <cstdio>

#include "command_line.hpp"
#include "line_lock.hpp"
#include "status.hpp"

namespace tapline {

struct Link {
  modbus_t* ctx = nullptr;  // connected, or with no descriptor after the line was lost
  LineName name;
  PortRegisters registers;
  LineLock lock;  // of the line ctx is open on, with the port claimed
};

enum class Claim { claimed, port_taken, lock_failed };

struct ClaimResult {
  Claim claim = Claim::lock_failed;
  dev_t line = 0;  // the device's numbers
  int error = 0;   // errno for lock_failed
};

// Claims the port on the line ctx is connected to; on success the line's lock is in link.lock.
ClaimResult claim_port(Link& link);

// Returns only by ending the process: on a stop signal, or when writing out fails.
[[noreturn]] void poll_forever(Link link, std::FILE* out);

}  // namespace tapline
