// The per-distance work of one ring on the cached grid: every cell's pull,
// formed with exactly the operations and roundings of the plain ring, and the
// sums built from them in the written order.
//
// One RingKernel per thread; it owns the scratch room it needs. Faults are not
// checked here: the caller tests the flags after the ring and evaluates a
// faulty ring the plain way.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model_state.h"
#include "galaxy/cell_grid.h"
#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/plain_rings.h"

namespace tirvanox::detail {

class RingKernel {
 public:
  // The arithmetic comes from the grid (CellGrid::arithmetic). memo_bytes:
  // room for what each ring's preparation forms apart from the distance
  // (RingMemo), for a thread that takes the same rings at many distances
  // (0: none).
  explicit RingKernel(const CellGrid& grid, std::size_t memo_bytes = 0);
  // The room a thread that takes every ring of many distances keeps.
  static constexpr std::size_t kMemoBytes = std::size_t{1} << 20;

  // The ring's cells, columns and mass inside added to sums, as the plain
  // ring after its poll does. False when the observer interrupted. A bulge
  // term beyond the fast path's range raises the invalid flag, so that the
  // caller's flag test sends the ring the plain way.
  bool disk_ring(const RingView& ring, double distance_km, DiskSums& sums, RingObserver& observer);
  bool bulge_ring(const RingView& ring, double distance_km, BulgeSums& sums, RingObserver& observer);

  // Only the ring's cells' pulls, each times 4 (the cell and its three mirror
  // images: what the sums add), in the written order, into out
  // (cells_per_ring values): for the rings that other threads form while the
  // program thread adds them up. A pull the fast path cannot take this way
  // raises the invalid flag.
  void ring_pulls(const RingView& ring, double distance_km, double* out);

  // The additions of the disk ring, given its 4 x pulls; and the bulge's
  // (each rounded to a whole term first, with the same range rule).
  void add_disk_pulls(const RingView& ring, double distance_km, const double* four_pulls, DiskSums& sums) const;
  void add_bulge_pulls(const RingView& ring, double distance_km, const double* four_pulls, BulgeSums& sums) const;
  // add_disk_pulls, with the pulls' run formed ahead for the binade the sum
  // was expected to start the ring in (avx2::binade_steps) taken at once
  // where it applies.
  void add_disk_steps(const RingView& ring, double distance_km, const double* four_pulls,
                      const avx2::BinadeSteps& steps, DiskSums& sums) const;
  // The bulge's terms are whole numbers, and so is every sum of them: while
  // the sum's magnitude plus the terms' magnitudes stays below 2^53, every
  // partial sum is exact, and the terms' total added at once gives the same
  // sum (total_is_exact). bulge_total forms a ring's total and the total of
  // its terms' magnitudes; a term out of the fast range raises the invalid
  // flag.
  void bulge_total(const double* four_pulls, std::int64_t& total, std::int64_t& magnitude) const;
  static bool total_is_exact(double sum, std::int64_t magnitude);
  void add_bulge_total(const RingView& ring, double distance_km, std::int64_t total, BulgeSums& sums) const;

 private:
  void prepare_ring(const RingView& ring, double distance_km);
  // Points the ring's layer table at the memo (forming its entry on the
  // ring's first visit): false where the memo does not take the ring.
  bool memo_ring(const RingView& ring);
  void layer_table(const RingView& ring, std::uint64_t first_layer, std::uint64_t layers);
  void block(const RingView& ring, std::uint32_t first_angle, std::uint32_t angles, std::uint64_t first_layer,
             std::uint64_t layers, double* out);
  double x87_cell(const RingView& ring, std::uint32_t angle, std::uint64_t layer) const;
  template <class Consume>
  bool for_each_block(const RingView& ring, RingObserver& observer, Consume&& consume);
  double add_pulls(const double* pulls, std::size_t count, double sum) const;
  double add_terms(const double* pulls, std::size_t count, double sum) const;
  void add_masses(const RingView& ring, DiskSums& sums) const;
  void add_masses(const RingView& ring, BulgeSums& sums) const;
  // After the ring's pulls: its masses and the mass inside.
  template <class Sums>
  void end_ring(const RingView& ring, double distance_km, Sums& sums) const;
  void whole_terms(const double* four_pulls, std::size_t count, std::int64_t& total, std::int64_t& magnitude) const;

  const CellGrid& grid_;
  const GridShape* shape_ = nullptr;
  bool vector_ = false;
  // The vector arithmetic eight lanes wide (avx512::available), else four.
  bool wide_ = false;
  // Per ring and distance.
  double distance_km_ = 0;
  bool ring_vector_ = false;  // the vector arithmetic takes this ring
  std::vector<double> dx_km_;
  std::vector<ext> dxdx_, yy_;                // 80-bit arithmetic
  std::vector<double> dxdx_high_, dxdx_low_;  // vector arithmetic
  std::vector<std::uint8_t> column_hazard_;
  // The layers' z*z (for layers zz_first_ onward).
  std::vector<ext> zz_;
  std::vector<double> zz_high_, zz_low_;
  std::uint64_t zz_first_ = 0;
  // What the cells of the ring being taken read: the padded columns (the
  // cell grid's) and the layer table, in the vectors above or in the memo.
  const double* x_columns_ = nullptr;
  const double* yy_high_columns_ = nullptr;
  const double* yy_low_columns_ = nullptr;
  const ext* zz_layers_ = nullptr;
  const double* zz_high_layers_ = nullptr;
  const double* zz_low_layers_ = nullptr;
  // The distance-independent values of each ring taken on the vector path
  // (its layers' z*z) for grids whose rings have at most kMemoLayers layers,
  // for as many rings from the first as memo_bytes_ holds, kept while the
  // grid's geometry stays (CellGrid::generation): at every later distance,
  // and in the later runs of a sweep on the same grid, a ring only points
  // at them. A ring whose values raised a fault flag is not kept.
  struct RingMemo {
    std::uint64_t generation = 0;  // of the grid the entries were formed on; 0: none
    std::uint64_t layers = 0;
    std::uint64_t rings = 0;
    std::vector<std::uint8_t> kept;
    std::vector<ext> zz;  // per ring: layers
    std::vector<double> zz_high, zz_low;
  };
  std::size_t memo_bytes_ = 0;
  RingMemo memo_[2];  // disk, bulge
  std::vector<double> pulls_;
  std::vector<std::uint32_t> hazards_;
  long countdown_ = kCellsBetweenChecks;
};

}  // namespace tirvanox::detail
