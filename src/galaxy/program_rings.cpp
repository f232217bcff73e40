/*
 * Runs one distance on the calling thread, disk rings before bulge rings, starting at any given
 * ring with the sums reached there and passing each ring to the shared loop with the kernel as its
 * evaluator.
 */
#include "galaxy/program_rings.h"

namespace tirvanox::detail {

IntegrationResult ProgramRings::distance(Console& console, ModelState& state, double distance_km, bool with_bulge,
                                         DiskSums disk, BulgeSums bulge, StopPoint from, std::uint64_t& skip_polls) {
  const auto rings = [&](GridKind kind, auto& sums, double first_ring) {
    return run(console, state, kind, distance_km, sums, first_ring, skip_polls,
               [&](const RingView& view, auto& ring_sums, RingObserver& observer) {
                 return fast_ring(common_.kernel, view, distance_km, ring_sums, observer);
               });
  };
  if (from.kind == GridKind::disk) {
    const RunEnd end = rings(GridKind::disk, disk, from.ring);
    // Stored before the end is examined, so an escaped run still leaves its partial sums in the
    // state.
    store_sums(state.sums, disk);
    if (end != RunEnd::completed) return IntegrationResult::escaped;
    if (!with_bulge) return IntegrationResult::completed;
    // The bulge sums passed in count only when starting inside the bulge; after the disk they
    // begin at zero.
    bulge = BulgeSums{};
    from = StopPoint{GridKind::bulge, 1, false};
  }
  const RunEnd end = rings(GridKind::bulge, bulge, from.ring);
  store_sums(state.sums, bulge);
  return end == RunEnd::completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

}  // namespace tirvanox::detail
