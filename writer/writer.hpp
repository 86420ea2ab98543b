// The writer's loop: standard input into the log folder until the input ends.
#pragma once

#include "settings.hpp"

namespace tapwriter {

// The status when standard input cannot be read (closed, a folder, a read that failed).
constexpr int unreadable_input = 66;  // EX_NOINPUT

// Makes the folder if it is missing and holds it (status 78 if another writer does), puts
// right what a crash left half done, then writes everything read from `input` into the
// folder, rotating, compressing and pruning as the settings say. Returns at the end of the
// input, once everything is written and synced: 0, or unreadable_input if a read failed. While a
// write fails it holds what it has, reads no more and tries again every second, for as long as it
// takes.
int run(const Settings& settings, int input);

}  // namespace tapwriter
