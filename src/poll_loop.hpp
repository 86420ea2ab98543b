// The loop that drains one controller port to an output stream, for ever, taking turns on the
// line with any other tapline there and opening the line again whenever it is lost.
#pragma once

#include <modbus.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "line_lock.hpp"
#include "status.hpp"

namespace tapline {

struct Link {
  modbus_t* ctx = nullptr;  // connected, or with no descriptor after the line was lost
  LineName name;
  PortRegisters registers;
  LineLock lock;                 // of the line ctx is open on, with the port claimed
  bool told_port_taken = false;  // said once that the port was taken while the line was gone
};

enum class Claim { claimed, port_taken, lock_failed };

struct ClaimResult {
  Claim claim = Claim::lock_failed;
  dev_t line = 0;  // the device's numbers
  int error = 0;   // errno for lock_failed
};

// The device's numbers, which name the line whatever path leads to it; nothing if the path
// is not a character device.
std::optional<dev_t> line_of(const std::string& path);

// Claims the port on the line; on success the line's lock is in link.lock. Claiming comes
// before opening the line, since opening it sets its rate under a tapline already there.
ClaimResult claim_port(Link& link, dev_t line);

// After the line was opened: the claim is on the device that was opened, in case the path
// came to lead elsewhere in between.
ClaimResult confirm_claim(Link& link);

// Returns only by ending the process: on a stop signal, or when writing out fails.
[[noreturn]] void poll_forever(Link link, std::FILE* out);

}  // namespace tapline
