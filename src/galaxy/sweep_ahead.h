// A full sweep computed ahead: every distance is a task one worker (its owner)
// computes ring by ring from the front, while the program thread commits the
// distances in order; idle workers help the unfinished ones.
//
// When no distance is left to begin, idle workers (helpers) take disk rings
// of the unfinished ones just ahead of their owners (help_window.h), and each
// owner adds the helpers' pulls in the written order; an owner that reaches
// a ring still being formed takes one ahead meanwhile. The helpers' rooms are
// bounded by one budget for the whole sweep, whatever the grid and the
// threads, and go from a finished distance to the next. A worker hands its
// distance back at a plain ring or a raised fault flag; the program thread
// goes on from there (ProgramRings).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "galaxy/engine_common.h"
#include "galaxy/help_window.h"
#include "galaxy/program_rings.h"

namespace tirvanox::detail {

// Whether helpers may take rings of a distance: none has made their room
// yet, one is making it, it is made, or closed (not helpable, no room, or
// the owner is past its disk rings).
enum class HelpStage : std::uint8_t { none_yet, being_made, open, closed };

enum class TaskStatus : std::uint8_t { waiting, done, stopped, failed, cancelled };

// Helpers look at every unfinished task, and the program thread at the one
// it commits: what the owner writes at every ring is on lines of its own.
struct DistanceTask {
  double distance_km = 0;
  bool with_bulge = false;
  std::atomic<TaskStatus> status{TaskStatus::waiting};
  StopPoint stop;
  // Helpable: the disk rings are shared with helpers through the window,
  // whose room the first helper finds or makes (within the sweep's budget).
  bool helpable = false;
  std::atomic<HelpStage> help{HelpStage::closed};
  HelpRoom* room = nullptr;
  // The owner's, at every ring. Rings begun: the polls the program thread
  // makes before it takes the result.
  alignas(kCacheLine) std::atomic<std::uint64_t> polls{0};
  DiskSums disk;
  BulgeSums bulge;
  // The owner's disk pull sum after its last ring, for the helpers' runs.
  std::atomic<double> pull_seen{0};
  alignas(kCacheLine) HelpWindow window;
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
  // Workers to help and a finite disk grid with cells.
  bool helpable() const;
  // Helps an unfinished distance: one whose window has a free slot, or else
  // opens one. none_now: all full (or the budget taken); none_left: no
  // distance is worth it any more.
  enum class Help { helped, none_now, none_left };
  Help help_a_distance(RingKernel& kernel, RingScratch& scratch);
  // Disk ring j of the task formed into the slot a helper took: its pulls
  // and their runs, or why not.
  HelpedRing form_ring(RingKernel& kernel, RingScratch& scratch, DistanceTask& task, std::uint64_t j, double* pulls,
                       avx2::BinadeSteps* steps);
  // The room for a task's helpers, one a finished distance gave back or one
  // made within the budget, by the first of them; false when the task is not
  // open for help (yet, or at all).
  bool open_for_help(DistanceTask& task);
  // A room given back (null when none is), or a new one within the budget
  // (null when the budget has no room for one); may throw std::bad_alloc.
  HelpRoom* spare_room();
  HelpRoom* new_room(std::uint64_t untaken);
  // The owner past its disk rings (whatever the end): no helper takes a ring
  // any more, those in flight are waited for, the room goes back.
  void close_help(DistanceTask& task);

  IntegrationResult escaped();

  EngineCommon& common_;
  ProgramRings& rings_;
  std::vector<std::unique_ptr<DistanceTask>> tasks_;
  double step_km_ = 0;
  double end_km_ = 0;
  double bulge_km_ = 0;
  std::atomic<std::size_t> next_task_{0};
  std::size_t next_commit_ = 0;
  // The helpers' rooms, made as they were first needed and kept to the
  // sweep's end (their bytes within the budget); those no window has.
  std::mutex rooms_mutex_;
  std::vector<std::unique_ptr<HelpRoom>> rooms_;
  std::vector<HelpRoom*> spare_rooms_;
  std::size_t room_bytes_ = 0;
};

}  // namespace tirvanox::detail
