// The loop that drains one controller port to an output stream, for ever.
#pragma once

#include <modbus.h>

#include <cstdio>

#include "command_line.hpp"

namespace tapline {

// Returns only by ending the process: on a stop signal, or when writing out fails.
[[noreturn]] void poll_forever(modbus_t* ctx, PortRegisters registers, std::FILE* out);

}  // namespace tapline
