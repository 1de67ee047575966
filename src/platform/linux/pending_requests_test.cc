/*
 * Covers answers that arrive during send, after the time-out and from many threads at once. The
 * first test forces the order of events with a promise instead of sleeping; the second lets the
 * threads race and checks that no answer is lost or handed out twice.
 */
#include "platform/linux/pending_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace kolm::platform {
namespace {

using std::chrono::milliseconds;

TEST(PendingRequests, AnswersTimeoutsAndLateResults) {
  PendingRequests table;
  std::vector<int32_t> numbers;
  // Answers inside send, on the calling thread, before Call starts to wait.
  auto now = [&](int32_t n) {
    numbers.push_back(n);
    table.Deliver(n, "sid=1");
    table.Deliver(n, "second value is dropped");
  };
  auto first = table.Call(milliseconds(1000), now, "die Anmeldung hat nicht geantwortet");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "sid=1");

  std::thread late;
  std::promise<void> gave_up;
  auto never = table.Call(
      milliseconds(50),
      [&](int32_t n) {
        numbers.push_back(n);
        late = std::thread([&table, n, ended = gave_up.get_future()]() mutable {
          ended.wait();  // after the caller's time-out, however slow the machine
          table.Deliver(n, "too late");  // nobody waits: dropped
        });
      },
      "die Anmeldung hat nicht geantwortet");
  // Releases the late thread only after Call has returned.
  gave_up.set_value();
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().message(), "die Anmeldung hat nicht geantwortet");
  // Joined before table goes out of scope, because the thread still uses it.
  late.join();
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2}));
  table.Deliver(99, "unknown number");  // no entry, no effect
}

TEST(PendingRequests, ConcurrentCallersGetTheirOwnAnswers) {
  PendingRequests table;
  std::vector<std::thread> callers;
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      auto r = table.Call(
          milliseconds(30000),  // generous: only a lost answer runs into it
          [&table](int32_t n) {
            std::thread([&table, n] { table.Deliver(n, "answer-" + std::to_string(n)); }).detach();
          },
          "timeout");
      // Each thread writes its own element, so got needs no lock.
      got[i] = r.ok() ? r.value() : r.error().message();
    });
  for (auto& t : callers) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  // An answer given to two callers would leave fewer than 16; a time-out text fails the prefix
  // check below.
  EXPECT_EQ(distinct.size(), 16u);
  for (const auto& g : got) EXPECT_EQ(g.rfind("answer-", 0), 0u) << g;
}

}  // namespace
}  // namespace kolm::platform
