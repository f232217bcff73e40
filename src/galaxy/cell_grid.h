// What the integration computes once per grid instead of once per distance:
// the loop counts, each column's values that do not depend on the star's
// distance, the running volume sums, and at each sweep start the masses.
//
// Per ring and angle step: radius, thickness, volumes, weight, layer
// thickness, x and y*y of the column; at every sweep start the masses and the
// running mass sums, which follow the reference density. Each value is formed
// exactly as the plain ring forms it and kept in the precision the plain ring
// keeps it in (z*z, which depends on the ring and the layer only, is formed
// per ring by the kernel). The per-distance work is cell_kernel.h; who runs
// it, integration_engine.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/model_state.h"
#include "galaxy/unwritten.h"

namespace tirvanox {

class WorkerPool;

namespace detail {

enum class GridKind { disk, bulge };

// The arithmetic of the fast evaluation: the best the processor offers (the
// exact AVX2 emulation of the 80-bit steps) or the 80-bit steps themselves.
// Both give the same bits.
enum class CellArithmetic { best, x87 };

// sum = 4 * term + sum over count terms given as 4 x term (exact), or count
// times same_term when four_terms is null, every step rounded to the 64-bit
// significand and then to double.
double running_sum(const double* four_terms, double same_term, std::size_t count, double sum,
                   CellArithmetic arithmetic);

// The same for one term added count times, without taking every step: a run
// of steps within one binade that adds the same amount each time is taken
// at once.
double repeated_sum(double term, std::uint64_t count, double sum);
// The same within steps_left additions taken one by one (those it takes are
// counted off): false, sum unchanged, when they would not do.
bool repeated_sum_within(double term, std::uint64_t count, double& sum, std::uint64_t& steps_left);

// Passes of a loop that never ends (its counter stops growing at 2^53).
inline constexpr std::uint64_t kEndless = UINT64_MAX;

// How often each loop of one grid runs, counted the way the counted loops count.
struct GridShape {
  GridKind kind = GridKind::disk;
  double ring_limit = 0;     // disk_ring_count or bulge_ring_count
  std::uint64_t rings = 0;   // or kEndless
  std::uint32_t angles = 0;  // at most kMaxAngles when regular
  std::uint64_t layers = 0;  // cells per column
  // Finite angle and layer loops of sane size: the fast evaluation applies.
  // Otherwise every ring is evaluated the plain way.
  bool regular = false;
  std::uint64_t cells_per_ring() const { return static_cast<std::uint64_t>(angles) * layers; }
};

inline constexpr std::uint32_t kMaxAngles = 1u << 12;

// One ring's values that do not depend on the distance.
struct RingValues {
  double ring = 0;  // the loop value i
  double radius_km = 0;
  double height_km = 0;  // disk: half-thickness; bulge: half-height of the sphere
  double column_volume_km3 = 0;
  double cell_volume_km3 = 0;
  double weight = 0;
  double layer_km = 0;
  // Follow the reference density (set at every sweep start).
  double column_mass_kg = 0;
  double cell_mass_kg = 0;
  // The grid's volume and mass sums after this ring: the volume known once
  // per grid, both known (sums_known) after the sweep start's masses.
  double volume_after = 0;
  double mass_after = 0;
  bool volume_known = false;
  bool sums_known = false;
  // Forming the distance-independent values raised a fault flag (or the disk
  // has no thickness here).
  bool plain_geometry = false;
  // This ring must be evaluated the plain way: plain_geometry, or forming its
  // masses or running sums raised a fault flag. The plain ring then ends
  // the program (or an Esc comes first), so no later ring is ever reached.
  bool plain = false;
};

// A ring's values with its columns: x, and y*y split into a double and the
// exact rest (y*y = yy_high + yy_low; the extended value is their sum).
// Columns, where given, are readable up to padded_columns(angles), the
// columns past the last padded by copies of it (of x 0, y*y 1 and 0 without
// columns), as the vector arithmetic reads them in place.
struct RingView {
  GridKind kind = GridKind::disk;
  const RingValues* values = nullptr;
  const double* x_km = nullptr;
  const double* yy_high = nullptr;
  const double* yy_low = nullptr;
};

// Room for whole vectors of four columns from any column on.
inline std::uint32_t padded_columns(std::uint32_t angles) { return ((angles + 3) & ~3u) + 4; }

// Room for one ring computed on the spot (beyond the cached rings).
struct RingScratch {
  RingValues values;
  std::vector<double> x_km, yy_high, yy_low;
};

class CellGrid {
 public:
  // Brings both grids up to the grid inputs at a sweep start: the distance-
  // independent values when the grid changed (once per run), the masses
  // always, and the running mass sums with mass_sums (worth it when many
  // distances will use them; without them the kernel forms each ring's sums
  // as it goes). Leaves the caller's fault flags as they were.
  void prepare(const GridInputs& grid, WorkerPool& pool, bool mass_sums = true);

  // Whether the cache holds the grid and the masses of these inputs.
  bool prepared_for(const GridInputs& grid) const;

  const GridShape& shape(GridKind kind) const { return grid(kind).shape; }
  // The ring with loop value `ring` (1, 2, ...): from the cache, or computed
  // into scratch. The fault flags must be clear; they are left clear.
  RingView ring(GridKind kind, double ring, RingScratch& scratch) const;
  // The same without the columns for a ring beyond the cache (their pointers
  // null there): for a thread that only adds up pulls formed elsewhere. A
  // fault in forming the columns alone does not show here: such a ring is
  // plain only in the full view.
  RingView ring_values(GridKind kind, double ring, RingScratch& scratch) const;
  std::uint64_t cached_rings(GridKind kind) const { return grid(kind).cached; }
  // Bytes the cache holds.
  std::size_t bytes() const;

  // The cache budget in bytes for both grids together; beyond it rings are
  // computed on the spot. For tests.
  void set_budget(std::size_t bytes) { budget_bytes_ = bytes; }
  void set_arithmetic(CellArithmetic arithmetic) { arithmetic_ = arithmetic; }
  CellArithmetic arithmetic() const { return arithmetic_; }

  // The inputs the values were formed from (a copy made at prepare).
  const GridInputs& source() const { return source_; }
  // Changes whenever prepare forms the distance-independent values anew
  // (never 0 once prepared): what a kernel keeps of them is valid while it
  // stays.
  std::uint64_t generation() const { return generation_; }

 private:
  struct Grid {
    GridShape shape;
    std::uint64_t cached = 0;
    Unwritten<RingValues> rings;  // cached, written by build_ring
    Unwritten<double> x_km, yy_high, yy_low;  // cached * padded_columns(angles) each
  };
  struct Angles {
    std::vector<ext> cos_theta, sin_theta;
    bool clean = false;
  };

  const Grid& grid(GridKind kind) const { return kind == GridKind::disk ? disk_ : bulge_; }
  Grid& grid(GridKind kind) { return kind == GridKind::disk ? disk_ : bulge_; }
  // The grid's room for the rings the budget affords.
  void size_geometry(Grid& g, std::size_t budget);
  // Both grids' distance-independent values, in one job on the pool.
  void build_geometry(WorkerPool& pool);
  // Without x_km (null) the ring's values only.
  void build_ring(GridKind kind, double ring, RingValues& values, double* x_km, double* yy_high, double* yy_low) const;
  // A ring's masses; test_flags: a flag raised here makes the ring plain.
  void set_masses(GridKind kind, RingValues& values, bool test_flags) const;
  // Every cached ring's masses, flags tested once (false when one was
  // raised or already set) or ring by ring.
  bool set_all_masses(Grid& g, bool ring_by_ring) const;
  // Both grids' cached rings' masses, on the pool for a large grid.
  void set_every_mass(WorkerPool& pool);
  void volume_sums(Grid& g) const;
  bool mass_sums(Grid& g, bool ring_by_ring) const;
  bool same_geometry(const GridInputs& grid) const;

  GridInputs source_;
  bool built_ = false;
  std::uint64_t generation_ = 0;
  Angles angles_;
  Grid disk_;
  Grid bulge_;
  std::size_t budget_bytes_ = std::size_t{64} << 20;
  CellArithmetic arithmetic_ = CellArithmetic::best;
};

// The shape of a grid for the inputs (angle loop counted with a cap).
GridShape grid_shape(const GridInputs& grid, GridKind kind);

}  // namespace detail
}  // namespace tirvanox
