/*
 * Polls a condition on the calling thread, sleeping between checks, until it holds or time runs
 * out.
 */
#include "eventually.hpp"

#include <thread>

namespace testsupport {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Comes after the condition, so even a zero timeout checks it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace testsupport
