#pragma once
// Waiting in tests for what another thread or process does: poll a condition until it holds or a
// deadline passes. The bound only limits how long a failing test hangs; a healthy run takes far
// less, so no test asserts on how long a wait took.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace qz::testing {

// The bound of a wait unless the test gives its own.
inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls `condition` (soon after the call, then less often) until it holds or `limit` has passed.
// Success, or a failure that says how long the condition stayed false:
//   EXPECT_TRUE(WaitUntil([&] { return seen.load() == 3; }));
::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit = kWaitLimit);

}  // namespace qz::testing
