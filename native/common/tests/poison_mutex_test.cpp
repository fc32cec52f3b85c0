#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "quorvi/poison_mutex.h"

namespace {

TEST(PoisonMutex, GuardReleasedWhileUnwindingPoisons) {
  quorvi::PoisonMutex<int> mutex(std::in_place, 1);
  {
    auto guard = mutex.lock();
    EXPECT_FALSE(guard.poisoned());
    *guard = 2;
  }
  EXPECT_FALSE(mutex.is_poisoned());

  std::thread failing([&] {
    try {
      auto guard = mutex.lock();
      *guard = 3;
      throw std::runtime_error("worker failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();

  EXPECT_TRUE(mutex.is_poisoned());
  auto guard = mutex.lock();  // still locks, and says so
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 3);
}

TEST(PoisonMutex, GuardTakenDuringUnwindingDoesNotPoisonOnNormalRelease) {
  // A destructor that runs during unwinding and takes the lock itself must
  // not poison it: only exceptions thrown while the guard is held count.
  quorvi::PoisonMutex<> mutex;
  struct LocksInDestructor {
    quorvi::PoisonMutex<>& m;
    ~LocksInDestructor() { auto g = m.lock(); }
  };
  try {
    LocksInDestructor l{mutex};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, EarlyUnlockThenExceptionDoesNotPoison) {
  quorvi::PoisonMutex<> mutex;
  try {
    auto guard = mutex.lock();
    guard.unlock();
    throw std::runtime_error("after unlock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

}  // namespace
