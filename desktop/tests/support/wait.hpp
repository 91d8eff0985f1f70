#pragma once
// The one way the tests wait for work on other threads or processes: poll a
// condition until it holds, with a deadline generous enough for a loaded
// two-core machine, and fail showing what was last seen. A fixed sleep is
// never a wait: it is too short on a busy machine and wastes time on an idle
// one.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// The deadline of a wait that is expected to end well before it.
inline constexpr std::chrono::milliseconds kGenerousWait{30000};

// Polls `holds` (every few milliseconds) until it returns true or `deadline`
// has passed. On failure the result tells what `seen` described at the last
// poll, and how long the wait lasted.
::testing::AssertionResult wait_until(const std::function<bool()>& holds, const std::function<std::string()>& seen,
                                      std::chrono::milliseconds deadline = kGenerousWait);

// The same where the condition says enough by itself.
::testing::AssertionResult wait_until(const std::function<bool()>& holds,
                                      std::chrono::milliseconds deadline = kGenerousWait);

}  // namespace testsupport
