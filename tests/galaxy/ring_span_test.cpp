/*
 * Tests a span of ring numbers, front included and back excluded, that threads shrink from both
 * ends through one shared atomic value. A thread loads the span, proposes a shorter one and owns
 * the ring only if the replacement succeeds. The tests go from storing and loading, through a
 * failed replacement, to an owner and three helpers competing for the same rings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "galaxy/sweep_ahead.h"

namespace tirvanox::detail {
namespace {

TEST(RingSpan, HoldsBothEndsUpToTheLimit) {
  RingSpan::Shared shared;
  const RingSpan spans[] = {{0, 0}, {0, 7}, {3, 3}, {RingSpan::kLimit - 1, RingSpan::kLimit}};
  for (const RingSpan span : spans) {
    shared.store(span);
    EXPECT_EQ(shared.load().front, span.front);
    EXPECT_EQ(shared.load().back, span.back);
  }
  EXPECT_TRUE((RingSpan{3, 3}.empty()));
  EXPECT_TRUE((RingSpan{4, 3}.empty()));
  // A front past the back must give 0 rings left, not a negative difference wrapped to a huge
  // unsigned number.
  EXPECT_EQ((RingSpan{4, 3}.left()), 0u);
  EXPECT_EQ((RingSpan{2, 9}.left()), 7u);
}

TEST(RingSpan, ReplaceFailsOnAStaleSpanAndReportsTheCurrentOne) {
  RingSpan::Shared shared;
  shared.store(RingSpan{0, 10});
  RingSpan stale{0, 10};
  ASSERT_TRUE(shared.replace(stale, stale.without_back(), std::memory_order_acq_rel));
  // The successful call left stale at {0, 10}, so this one fails and writes the current {0, 9}
  // into it. The retry loops below rely on that refresh.
  EXPECT_FALSE(shared.replace(stale, stale.without_front(), std::memory_order_acq_rel));
  EXPECT_EQ(stale.front, 0u);
  EXPECT_EQ(stale.back, 9u);
}

// An owner taking rings from the front and helpers from the back, as the
// sweep does: every ring is taken exactly once, and the owner meets the
// helpers where the span ends.
TEST(RingSpan, OwnerAndHelpersTakeEveryRingOnce) {
  constexpr std::uint64_t kRings = 200000;
  for (int round = 0; round < 5; ++round) {
    RingSpan::Shared shared;
    shared.store(RingSpan{0, kRings});
    std::vector<std::atomic<int>> taken(kRings);
    std::atomic<std::uint64_t> met{0};
    const auto owner = [&] {
      RingSpan span = shared.load(std::memory_order_acquire);
      while (!span.empty()) {
        if (!shared.replace(span, span.without_front(), std::memory_order_acq_rel)) continue;
        taken[span.front].fetch_add(1);
        span = span.without_front();
      }
      met = span.back;
    };
    // A helper's ring is the new back, so it steps first and then marks: from {0, 10} it takes
    // ring 9, while the owner takes the old front, ring 0.
    const auto helper = [&] {
      RingSpan span = shared.load(std::memory_order_acquire);
      while (!span.empty()) {
        if (!shared.replace(span, span.without_back(), std::memory_order_acq_rel)) continue;
        span = span.without_back();
        taken[span.back].fetch_add(1);
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(owner);
    for (int h = 0; h < 3; ++h) threads.emplace_back(helper);
    for (auto& t : threads) t.join();
    std::uint64_t wrong = 0;
    // Counts rings that were missed as well as rings taken twice.
    for (auto& t : taken) wrong += t.load() != 1;
    EXPECT_EQ(wrong, 0u);
    const RingSpan end = shared.load();
    EXPECT_TRUE(end.empty());
    EXPECT_EQ(met.load(), end.back);
  }
}

}  // namespace
}  // namespace tirvanox::detail
