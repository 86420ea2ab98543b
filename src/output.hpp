// tapline's output: each pass's bytes written and flushed at once. When standard output is a
// regular file, it is also synced, at most once a second while data flows and at the end, so a
// power cut loses about a second of the stream at most. A pipe or a terminal is never synced.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tapline {

// Writes a pass's registers (the earlier byte of each pair in the high-order half) and flushes
// them; ends the process with status 255 if that fails.
void write_pass(const std::uint16_t* registers, int count, std::FILE* out);

// Syncs what was written, if a second has passed since the last sync. Call it every pass.
void sync_output_if_due();

// Syncs what was written, before the process ends.
void sync_output();

}  // namespace tapline
