#include "base/task_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/testing/wait.h"

namespace kolm {
namespace {

using testing::WaitUntil;

TEST(TaskGroupTest, WaitReturnsOnceEveryTaskHasRun) {
  TaskGroup group;
  std::atomic<int> done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(group.Start([&done] { ++done; }).ok());
  group.Wait();
  EXPECT_EQ(done.load(), kTasks);
  // The group stays open after a wait.
  ASSERT_TRUE(group.Start([&done] { ++done; }).ok());
  group.Wait();
  EXPECT_EQ(done.load(), kTasks + 1);
}

TEST(TaskGroupTest, WaitIncludesTasksStartedByTasks) {
  TaskGroup group;
  std::atomic<int> depth{0};
  std::atomic<bool> start_failed{false};
  // Each task starts the next and ends before it: the count never falls to zero in between.
  std::function<void()> step = [&] {
    if (++depth == 50) return;
    if (!group.Start(step).ok()) start_failed = true;
  };
  ASSERT_TRUE(group.Start(step).ok());
  group.Wait();
  EXPECT_EQ(depth.load(), 50);
  EXPECT_FALSE(start_failed.load());
}

// A group with one task that runs until release is set.
class HeldTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group
                    .Start([released = released, this] {
                      released.wait();
                      finished = true;
                    })
                    .ok());
  }

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // Last, so it waits for its task before what the task touches goes.
  TaskGroup group;
};

TEST_F(HeldTaskTest, WaitBlocksWhileATaskRuns) {
  std::atomic<bool> waited{false};
  std::atomic<bool> finished_when_waited{false};
  std::thread waiter([&] {
    group.Wait();
    finished_when_waited = finished.load();
    waited = true;
  });
  release.set_value();
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(finished_when_waited.load());
}

TEST_F(HeldTaskTest, StopWaitsAndRefusesLaterStarts) {
  std::atomic<bool> finished_when_stopped{false};
  std::thread stopper([&] {
    group.Stop();
    finished_when_stopped = finished.load();
  });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_when_stopped.load());

  std::atomic<bool> ran{false};
  Status late = group.Start([&ran] { ran = true; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code(), ErrorCode::kUnavailable);
  group.Wait();
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroupTest, ATaskStartingATaskAfterStopIsRefused) {
  TaskGroup group;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::promise<Status> inner;
  std::atomic<bool> inner_ran{false};
  ASSERT_TRUE(group
                  .Start([&, going] {
                    going.wait();
                    // Stop has begun once starts are refused.
                    while (group.Start([] {}).ok()) std::this_thread::yield();
                    inner.set_value(group.Start([&inner_ran] { inner_ran = true; }));
                  })
                  .ok());
  std::thread stopper([&] { group.Stop(); });
  go.set_value();
  stopper.join();
  Status refused = inner.get_future().get();
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(inner_ran.load());
}

TEST(TaskGroupTest, AThrowingTaskIsDroppedAndTheGroupGoesOn) {
  TaskGroup group;
  ASSERT_TRUE(group.Start([] { throw std::runtime_error("kaputt"); }).ok());
  ASSERT_TRUE(group.Start([] { throw 7; }).ok());
  group.Wait();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start([&ran] { ran = true; }).ok());
  group.Wait();
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroupTest, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread releaser;
  {
    TaskGroup group;
    ASSERT_TRUE(group
                    .Start([released, &finished] {
                      released.wait();
                      finished = true;
                    })
                    .ok());
    releaser = std::thread([&release] { release.set_value(); });
  }
  EXPECT_TRUE(finished.load());
  releaser.join();
}

// The owner of a group may be kept alive by its own tasks only; the last of them then ends it
// on the task's thread.
TEST(TaskGroupTest, ATaskMayHoldTheLastReferenceToTheGroupsOwner) {
  struct Owner {
    TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(owner->tasks.Start([owner, released] { released.wait(); }).ok());
  owner.reset();
  release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

// A thread that cannot be made is an error of the start, and the group is not left waiting for
// it. Run in a child with its address space capped at what it already uses, so that no thread
// stack fits; sanitizers need room of their own there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(TaskGroupDeathTest, AThreadThatCannotBeMadeIsAnError) {
  auto in_child = [] {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    TaskGroup group;
    std::atomic<bool> ran{false};
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (1 << 20);
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    Status st = group.Start([&ran] { ran = true; });
    // A count left raised would keep the wait from ever returning.
    ::alarm(static_cast<unsigned>(testing::kStepLimit.count() / 1000));
    group.Wait();
    if (st.ok()) std::_Exit(1);
    std::_Exit(st.error().code() == ErrorCode::kUnavailable && !ran ? 0 : 2);
  };
  EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace kolm
