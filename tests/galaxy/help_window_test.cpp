#include "galaxy/help_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tirvanox::detail {
namespace {

constexpr std::uint64_t kCells = 3;

// The value a ring's cell c stands for.
double cell_value(std::uint64_t ring, std::uint64_t c) { return static_cast<double>(ring * kCells + c); }

// An owner going through the rings in order and helpers taking rings ahead
// of it, as the sweep does (the owner, at a ring still being formed, takes
// one ahead itself): every ring is taken once, the owner finds every
// helper's pulls and runs in the ring's slot, and no helper ever runs more
// than the window ahead of the owner. One room serves the windows one after
// another.
TEST(HelpWindow, OwnerAndHelpersTakeEveryRingOnceWithinTheWindow) {
  constexpr std::uint64_t kRings = 20000;
  for (const std::size_t slots : {std::size_t{2}, std::size_t{7}, std::size_t{32}}) {
    HelpRoom room(slots, kCells);
    for (int use = 0; use < 2; ++use) {
      HelpWindow window;
      window.reset(kRings);
      window.lend(room);
      std::vector<std::atomic<int>> taken(kRings);
      std::atomic<std::uint64_t> owner_at{0};
      std::atomic<bool> too_far{false};
      std::atomic<bool> owner_done{false};
      long wrong_pulls = 0;
      // A helper's part: ring j formed into its slot.
      const auto form = [&](std::uint64_t j, double* pulls, avx2::BinadeSteps* steps) {
        if (j >= owner_at.load() + slots + 1) too_far.store(true);
        taken[j].fetch_add(1);
        for (std::uint64_t c = 0; c < kCells; ++c) pulls[c] = cell_value(j, c);
        steps->binade = static_cast<long long>(j);
        window.publish(j, HelpedRing::clean);
      };
      const auto owner = [&] {
        for (std::uint64_t j = 0; j < kRings; ++j) {
          owner_at.store(j);
          if (window.owner_takes(j)) {
            taken[j].fetch_add(1);
          } else {
            HelpedRing result = HelpedRing::pending;
            const double* pulls = nullptr;
            const avx2::BinadeSteps* steps = nullptr;
            while (!window.helped(j, result, pulls, steps)) {
              std::uint64_t ahead = 0;
              double* ahead_pulls = nullptr;
              avx2::BinadeSteps* ahead_steps = nullptr;
              if (window.helper_takes(ahead, ahead_pulls, ahead_steps)) {
                ASSERT_GT(ahead, j);
                form(ahead, ahead_pulls, ahead_steps);
              } else {
                std::this_thread::yield();
              }
            }
            EXPECT_EQ(result, HelpedRing::clean);
            for (std::uint64_t c = 0; c < kCells; ++c) wrong_pulls += pulls[c] != cell_value(j, c);
            wrong_pulls += steps->binade != static_cast<long long>(j);
          }
          window.done(j);
        }
        window.close();
        owner_done.store(true);
      };
      const auto helper = [&] {
        while (!owner_done.load()) {
          std::uint64_t j = 0;
          double* pulls = nullptr;
          avx2::BinadeSteps* steps = nullptr;
          if (!window.helper_takes(j, pulls, steps)) {
            std::this_thread::yield();
            continue;
          }
          form(j, pulls, steps);
        }
      };
      std::vector<std::thread> threads;
      threads.emplace_back(owner);
      for (int h = 0; h < 3; ++h) threads.emplace_back(helper);
      for (auto& t : threads) t.join();
      long wrong = 0;
      for (auto& t : taken) wrong += t.load() != 1;
      EXPECT_EQ(wrong, 0) << slots << " slots";
      EXPECT_EQ(wrong_pulls, 0);
      EXPECT_FALSE(too_far.load());
      EXPECT_EQ(window.untaken(), 0u);
    }
  }
}

// The owner ending early (a handed-back ring, an Esc) closes the window: no
// helper takes a ring afterwards, and the rings in flight are waited for.
TEST(HelpWindow, CloseWaitsForTheRingsInFlightAndEndsTheTaking) {
  HelpRoom room(4, kCells);
  HelpWindow window;
  window.reset(100);
  window.lend(room);
  ASSERT_TRUE(window.owner_takes(0));
  window.done(0);
  std::uint64_t j = 0;
  double* pulls = nullptr;
  avx2::BinadeSteps* steps = nullptr;
  const avx2::BinadeSteps* found_steps = nullptr;
  // Ring 1 taken by a helper reaches the owner with its pulls.
  ASSERT_TRUE(window.helper_takes(j, pulls, steps));
  EXPECT_EQ(j, 1u);
  for (std::uint64_t c = 0; c < kCells; ++c) pulls[c] = cell_value(1, c);
  window.publish(1, HelpedRing::faulted);
  EXPECT_FALSE(window.owner_takes(1));
  HelpedRing result = HelpedRing::pending;
  const double* found = nullptr;
  ASSERT_TRUE(window.helped(1, result, found, found_steps));
  EXPECT_EQ(result, HelpedRing::faulted);
  EXPECT_EQ(found[kCells - 1], cell_value(1, kCells - 1));
  window.done(1);
  // The window holds four rings: a helper may be three ahead, no further.
  for (std::uint64_t k = 2; k < 6; ++k) {
    ASSERT_TRUE(window.helper_takes(j, pulls, steps));
    EXPECT_EQ(j, k);
  }
  EXPECT_FALSE(window.helper_takes(j, pulls, steps));
  for (std::uint64_t k = 2; k < 5; ++k) window.publish(k, HelpedRing::clean);
  // A ring taken and not published yet is not there for the owner.
  EXPECT_FALSE(window.helped(5, result, found, found_steps));
  std::atomic<bool> closed{false};
  std::thread owner([&] {
    window.close();
    closed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());  // ring 5 is still being formed
  window.publish(5, HelpedRing::clean);
  owner.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(window.helper_takes(j, pulls, steps));
  EXPECT_FALSE(window.owner_takes(6));

  // The room lent to the next distance's window: what the last one left in
  // its slots (ring 5 in slot 1, published) is not taken for this one's ring 5.
  HelpWindow next;
  next.reset(100);
  next.lend(room);
  for (std::uint64_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(next.owner_takes(k));
    next.done(k);
  }
  ASSERT_TRUE(next.helper_takes(j, pulls, steps));
  EXPECT_EQ(j, 4u);
  ASSERT_TRUE(next.helper_takes(j, pulls, steps));
  EXPECT_EQ(j, 5u);
  EXPECT_FALSE(next.owner_takes(5));
  EXPECT_FALSE(next.helped(5, result, found, found_steps));
  next.publish(5, HelpedRing::plain);
  ASSERT_TRUE(next.helped(5, result, found, found_steps));
  EXPECT_EQ(result, HelpedRing::plain);
  next.publish(4, HelpedRing::clean);
  next.close();
}

}  // namespace
}  // namespace tirvanox::detail
