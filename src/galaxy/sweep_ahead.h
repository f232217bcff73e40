// A full sweep computed ahead: every distance of the sweep is a task that one
// worker (its owner) computes ring by ring from the front, as the program
// thread would, while the program thread commits the distances in order. When
// no distance is left to begin, idle workers (helpers) take disk rings of the
// unfinished ones from the back, and the owner, on meeting them, adds their
// pulls in the written order. A worker hands its distance back at a plain
// ring or a raised fault flag; the program thread goes on from there
// (ProgramRings).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "galaxy/engine_common.h"
#include "galaxy/program_rings.h"
#include "galaxy/unwritten.h"

namespace tirvanox::detail {

// The disk rings of a distance not taken yet, [front, back) as ring indices
// (ring value - 1): the owner takes them from the front, helpers from the
// back. Both halves of one atomic word (RingSpan::Shared), so that a ring is
// taken by exactly one of them.
struct RingSpan {
  // Ring indices must stay below this for the span to hold them.
  static constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) - 1;

  std::uint64_t front = 0;
  std::uint64_t back = 0;

  bool empty() const { return back <= front; }
  std::uint64_t left() const { return empty() ? 0 : back - front; }
  RingSpan without_front() const { return RingSpan{front + 1, back}; }
  RingSpan without_back() const { return RingSpan{front, back - 1}; }

  class Shared {
   public:
    RingSpan load(std::memory_order order = std::memory_order_seq_cst) const { return unpack(word_.load(order)); }
    void store(RingSpan span) { word_.store(pack(span)); }
    // As std::atomic::compare_exchange_weak; expected is updated on failure.
    bool replace(RingSpan& expected, RingSpan desired, std::memory_order order) {
      std::uint64_t word = pack(expected);
      const bool replaced = word_.compare_exchange_weak(word, pack(desired), order);
      if (!replaced) expected = unpack(word);
      return replaced;
    }

   private:
    static std::uint64_t pack(RingSpan span) { return (span.front << 32) | span.back; }
    static RingSpan unpack(std::uint64_t word) { return RingSpan{word >> 32, word & kLimit}; }
    std::atomic<std::uint64_t> word_{0};
  };
};

// Whether helpers may take rings of a distance: none has made their room
// yet, one is making it, it is made, or never (not helpable, or no room).
enum class HelpStage : std::uint8_t { none_yet, being_made, open, never };

// How far a helper got with a disk ring it took over.
enum class HelpedRing : std::uint8_t { pending, clean, faulted, plain, abandoned };

enum class TaskStatus : std::uint8_t { waiting, done, stopped, failed, cancelled };

struct DistanceTask {
  double distance_km = 0;
  bool with_bulge = false;
  // Rings begun: the polls the program thread makes before it takes the result.
  std::atomic<std::uint64_t> polls{0};
  std::atomic<TaskStatus> status{TaskStatus::waiting};
  DiskSums disk;
  BulgeSums bulge;
  StopPoint stop;
  // Helpable (help is not `never` from the start): the disk rings still to
  // take. The first helper makes room for the pulls of the rings from
  // helper_first on.
  bool helpable = false;
  RingSpan::Shared span;
  std::atomic<HelpStage> help{HelpStage::never};
  std::uint64_t helper_first = 0;
  Unwritten<double> helper_pulls;
  std::unique_ptr<std::atomic<HelpedRing>[]> helper_state;
};

class SweepAhead {
 public:
  SweepAhead(EngineCommon& common, ProgramRings& rings) : common_(common), rings_(rings) {}

  // The full sweep for these parameters was begun and nothing of it has been
  // taken yet.
  bool running_for(const ModelState& state) const;
  // The sweep's distances as tasks, and the workers started on them.
  void start(const ModelState& state);
  // Nothing of the sweep is kept (the workers were stopped).
  void clear();

  // The next distance computed ahead, taken off; null when none is left.
  DistanceTask* take_next();
  // Makes the task's polls as the worker reaches its rings, then takes its
  // sums, or goes on from where the worker handed it back.
  IntegrationResult commit(Console& console, ModelState& state, DistanceTask& task);

 private:
  // ---- on the workers ----
  void run_tasks();
  TaskStatus compute(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, DistanceTask& task);
  template <class Sums>
  RunEnd grid_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, GridKind kind,
                    DistanceTask& task, Sums& sums);
  template <class Sums>
  RunEnd one_ring(RingKernel& kernel, RingObserver& observer, GridKind kind, double ring, const RingView& view,
                  DistanceTask& task, Sums& sums);
  RunEnd shared_disk_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, DistanceTask& task);
  // Every disk ring is cached and the ring indices fit a span.
  bool helpable() const;
  // Helps the unfinished distance with the most rings left; false when none
  // is worth it.
  bool help_a_distance(RingKernel& kernel, RingScratch& scratch);
  // The room for a task's helpers, made by the first of them; false when
  // the task is not open for help (yet).
  bool open_for_help(DistanceTask& task);

  IntegrationResult escaped();

  EngineCommon& common_;
  ProgramRings& rings_;
  std::vector<std::unique_ptr<DistanceTask>> tasks_;
  double step_km_ = 0;
  double end_km_ = 0;
  double bulge_km_ = 0;
  std::atomic<std::size_t> next_task_{0};
  std::size_t next_commit_ = 0;
};

}  // namespace tirvanox::detail
