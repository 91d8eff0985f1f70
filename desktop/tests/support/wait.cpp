#include "support/wait.hpp"

#include <algorithm>
#include <thread>

namespace testsupport {

::testing::AssertionResult wait_until(const std::function<bool()>& holds, const std::function<std::string()>& seen,
                                      std::chrono::milliseconds deadline) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto end = start + deadline;
  // Short polls first (most waits end within milliseconds), then longer ones
  // so that a long wait does not take the CPU from the work it waits for.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The condition is checked once more after the deadline, so that a slow
    // last poll cannot turn a success into a failure.
    const bool last = clock::now() >= end;
    if (holds()) return ::testing::AssertionSuccess();
    if (last) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
  auto failure = ::testing::AssertionFailure() << "the condition did not hold within " << waited.count() << " ms";
  if (seen) failure << "; last seen: " << seen();
  return failure;
}

::testing::AssertionResult wait_until(const std::function<bool()>& holds, std::chrono::milliseconds deadline) {
  return wait_until(holds, nullptr, deadline);
}

}  // namespace testsupport
