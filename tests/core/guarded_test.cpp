/*
 * Exercises a value reached through a lock handle, together with its broken mark. The mark is set
 * by the holder or by an exception that leaves the scope while a handle is held; after that lock
 * and lock_or refuse, and lock_even_if_broken still admits. The inner scopes release a handle
 * before the next lock is taken.
 */
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/guarded.hpp"

namespace qor {
namespace {

TEST(Guarded, LocksAndKeepsChanges) {
  // The constructor arguments go to the vector, so (2, 5) means two fives.
  Guarded<std::vector<int>> g(2, 5);
  {
    auto h = g.lock();
    ASSERT_TRUE(h);
    (*h)->push_back(7);
  }
  auto h = g.lock_or("store is unavailable");
  ASSERT_TRUE(h);
  EXPECT_EQ(**h, (std::vector<int>{5, 5, 7}));
  EXPECT_FALSE(g.is_broken());
}

TEST(Guarded, BrokenByHolderStaysBroken) {
  Guarded<int> g(1);
  {
    auto h = g.lock();
    ASSERT_TRUE(h);
    **h = 2;
    h->mark_broken();
  }
  EXPECT_TRUE(g.is_broken());
  EXPECT_FALSE(g.lock());
  auto r = g.lock_or("broker catalog lock is poisoned");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "broker catalog lock is poisoned");
  // Cleanup paths still get in, and the mark survives them.
  *g.lock_even_if_broken() = 3;
  EXPECT_TRUE(g.is_broken());
  EXPECT_EQ(*g.lock_even_if_broken(), 3);
}

TEST(Guarded, ExceptionWhileHeldBreaksIt) {
  Guarded<int> g(0);
  try {
    auto h = g.lock();
    ASSERT_TRUE(h);
    **h = 1;
    throw std::runtime_error("midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_broken());

  // A handle taken inside a destructor during unwinding, and released normally, does not.
  Guarded<int> other(0);
  // The destructor runs with an exception already in flight. No new one starts while its handle is
  // held, so merely finding an uncaught exception at release must not count as a break.
  struct UsesLockWhileUnwinding {
    Guarded<int>& g;
    ~UsesLockWhileUnwinding() {
      auto h = g.lock();
      if (h) **h += 1;
    }
  };
  try {
    UsesLockWhileUnwinding u{other};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(other.is_broken());
  EXPECT_EQ(*other.lock_even_if_broken(), 1);
}

TEST(Guarded, SerialisesThreads) {
  Guarded<long> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&g] {
      for (int i = 0; i < 10000; ++i) {
        auto h = g.lock();
        if (h) **h += 1;
      }
    });
  }
  // The threads must finish before the total is read; a lost update or a refused lock would leave
  // it under 4 x 10000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(*g.lock_even_if_broken(), 40000);
}

}  // namespace
}  // namespace qor
