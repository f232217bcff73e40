#include "galaxy/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tirvanox {
namespace {

using namespace std::chrono_literals;

// Every index once, whatever the pool and the count; the first failure comes
// back to the caller after all the rest were done.
TEST(WorkerPool, ParallelForRunsEveryIndexOnce) {
  for (const unsigned workers : {0u, 1u, 3u, 16u}) {
    WorkerPool pool(workers);
    EXPECT_EQ(pool.size(), workers);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
      std::vector<std::atomic<int>> runs(count);
      pool.parallel_for(count, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << workers << " workers, index " << i;
    }
    std::atomic<int> done{0};
    EXPECT_THROW(pool.parallel_for(100,
                                   [&](std::size_t i) {
                                     if (i == 37) throw std::runtime_error("37");
                                     done.fetch_add(1);
                                   }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 99) << workers << " workers";
  }
}

// A job launched before any thread is made is joined by every worker as it
// comes, each once, each with its own index.
TEST(WorkerPool, WorkersMadeLaterJoinAnOpenJob) {
  constexpr unsigned kWorkers = 12;
  WorkerPool pool(kWorkers);
  std::mutex mutex;
  std::multiset<unsigned> indices;
  std::atomic<unsigned> entered{0};
  pool.launch([&](unsigned index) {
    {
      std::lock_guard lock(mutex);
      indices.insert(index);
    }
    entered.fetch_add(1);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (entered.load() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5ms);
  pool.wait();
  std::multiset<unsigned> expected;
  for (unsigned i = 0; i < kWorkers; ++i) expected.insert(i);
  EXPECT_EQ(indices, expected);
}

// Once wait() has returned, no worker enters that job any more: the job's
// captures may go at once.
TEST(WorkerPool, NoWorkerEntersAJobAfterItWasWaitedFor) {
  WorkerPool pool(8);
  auto entries = std::make_shared<std::atomic<long>>(0);
  long seen_at_waits = 0;
  for (int round = 0; round < 300; ++round) {
    pool.launch([entries](unsigned) { entries->fetch_add(1); });
    if (round % 3 == 0) std::this_thread::yield();
    pool.wait();
    seen_at_waits = entries->load();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entries->load(), seen_at_waits);
}

// Workers and the calling thread alike compute with the creator's rounding
// and start without fault flags; the caller's own environment comes back.
TEST(WorkerPool, JobsRunInTheCreatorsEnvironment) {
  const int saved = std::fegetround();
  std::fesetround(FE_DOWNWARD);
  WorkerPool pool(4);
  std::fesetround(FE_TONEAREST);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_INEXACT);
  std::atomic<int> wrong{0};
  pool.parallel_for(2000, [&](std::size_t) {
    if (std::fegetround() != FE_DOWNWARD || std::fetestexcept(FE_ALL_EXCEPT) != 0) wrong.fetch_add(1);
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(saved);
}

// Each worker starts on a core of its own, then runs on every core the
// process may run on, as the thread that made the pool does.
TEST(WorkerPool, WorkersRunOnEveryCoreOnceStarted) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  constexpr unsigned kWorkers = 6;
  WorkerPool pool(kWorkers);
  std::atomic<unsigned> entered{0};
  std::atomic<unsigned> narrowed{0};
  pool.launch([&](unsigned) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || !CPU_EQUAL(&mask, &own)) narrowed.fetch_add(1);
    entered.fetch_add(1);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (entered.load() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  pool.wait();
  EXPECT_EQ(entered.load(), kWorkers);
  EXPECT_EQ(narrowed.load(), 0u);
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A pool may go while its threads are still being made, or with a job never
// launched; its threads end on their own.
TEST(WorkerPool, ThreadsEndOnTheirOwnWhenThePoolGoes) {
  const std::size_t before = threads_of_this_process();
  for (int i = 0; i < 50; ++i) {
    WorkerPool pool(16);
    if (i % 2 == 0) {
      std::atomic<int> runs{0};
      pool.launch([&](unsigned) { runs.fetch_add(1); });
      pool.wait();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threads_of_this_process() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(threads_of_this_process(), before);
}

}  // namespace
}  // namespace tirvanox
