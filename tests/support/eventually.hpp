// Waiting for a condition in tests without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls until the condition holds; false if the timeout passed first. Conditions that copy a
// large account or output want a longer interval, so that polling does not starve the run.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(2),
                std::chrono::milliseconds interval = std::chrono::milliseconds(2));

}  // namespace testsupport
