// The program thread's own ring loop: the rings of one grid at one distance in
// the written order, each after its poll, by the kernel where the cache allows
// and the plain way (plain_rings.h) wherever the written order shows.
//
// The written order shows at a plain ring, a raised fault flag or an odd
// grid. This loop is the whole integration when no worker computes it, the
// rest of a distance a worker handed back, and, with the ring taken from
// elsewhere, the shared-out pass.
#pragma once

#include <cstdint>

#include "galaxy/engine_common.h"
#include "galaxy/integration.h"

namespace tirvanox::detail {

class ProgramRings {
 public:
  explicit ProgramRings(EngineCommon& common) : common_(common) {}

  // Rings of one grid from first_ring on, polls included; skip_polls polls
  // were already made. take(view, sums, observer) adds a ring's cells after
  // its poll and returns false when interrupted. Without columns the view of
  // a ring beyond the cache has only its values (CellGrid::ring_values): for
  // a take that adds pulls formed elsewhere, and that sends a ring whose full
  // view is plain the plain way itself (by raising a fault flag).
  template <class Sums, class Take>
  RunEnd run(Console& console, ModelState& state, GridKind kind, double distance_km, Sums& sums, double first_ring,
             std::uint64_t& skip_polls, Take&& take, bool columns = true);

  // A whole distance (from where `from` says, with the sums reached there)
  // by the program thread's kernel: the sums stored in the state.
  IntegrationResult distance(Console& console, ModelState& state, double distance_km, bool with_bulge, DiskSums disk,
                             BulgeSums bulge, StopPoint from, std::uint64_t& skip_polls);

 private:
  EngineCommon& common_;
};

template <class Sums, class Take>
RunEnd ProgramRings::run(Console& console, ModelState& state, GridKind kind, double distance_km, Sums& sums,
                         double first_ring, std::uint64_t& skip_polls, Take&& take, bool columns) {
  const GridShape& shape = common_.cache.shape(kind);
  const double ring_limit =
      kind == GridKind::disk ? state.grid_quantities.disk_ring_count : state.grid_quantities.bulge_ring_count;
  const GridInputs grid = state.grid_inputs();
  ConsoleRingObserver observer(console, state.loop, state.parameters);
  const auto polled = [&] {
    if (skip_polls > 0) {
      --skip_polls;
      return true;
    }
    return !escape_read(console, state.loop);
  };
  for (double ring = first_ring; !(ring > ring_limit); ring = next_ring(ring)) {
    bool plain = common_.plain || !shape.regular || faults_pending();
    RingView view;
    if (!plain) {
      view = columns ? common_.cache.ring(kind, ring, common_.scratch)
                     : common_.cache.ring_values(kind, ring, common_.scratch);
      plain = view.values->plain;
    }
    if (plain) {
      const double radius_km = ring_radius_km(grid, ring);
      if (!polled()) return RunEnd::escaped;
      if (!plain_ring(grid, ring, radius_km, distance_km, sums, observer)) return RunEnd::escaped;
      continue;
    }
    if (!polled()) return RunEnd::escaped;
    const Sums before = sums;
    if (!take(view, sums, observer)) return RunEnd::escaped;
    if (faults_pending()) {
      // The written order decides what the fault is and where it shows.
      sums = before;
      clear_faults();
      const double radius_km = ring_radius_km(grid, ring);
      if (!plain_ring(grid, ring, radius_km, distance_km, sums, observer)) return RunEnd::escaped;
    }
  }
  return RunEnd::completed;
}

}  // namespace tirvanox::detail
