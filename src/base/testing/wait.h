// Waiting in tests for what another thread or process does: poll the condition, never sleep and
// read once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kolm::testing {

// How long one awaited step may take on a loaded two-core machine under a sanitizer. A wait
// ends as soon as its condition holds, so passing runs stay quick.
inline constexpr std::chrono::milliseconds kStepLimit = std::chrono::seconds(30);

// Polls cond until it holds or limit passes. The failure names the limit; the caller streams
// what it saw last, e.g.
//   ASSERT_TRUE(WaitUntil([&] { return State() == "ok"; })) << "state: " << State();
template <class Cond>
::testing::AssertionResult WaitUntil(Cond&& cond, std::chrono::milliseconds limit = kStepLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << "the condition did not hold within " << limit.count()
                                           << " ms";
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kolm::testing
