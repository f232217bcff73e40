/*
 * Turns one ring and one distance into cell pulls, each stored as 4 x its value, and adds them to
 * running sums in cell order. prepare_ring fills column and layer tables held as member state, and
 * block reads them to fill a buffer, so a kernel works on one ring at a time. disk_ring and
 * bulge_ring form and add in one go and can be interrupted; ring_pulls only forms, leaving the
 * addition to the add_ methods, which need no prepared ring. The sums continue from the ring
 * before, so rings have to be added in ascending order.
 */
#include "galaxy/cell_kernel.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <new>

#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/cell_kernel_avx512.h"

namespace tirvanox::detail {

namespace {

// Cells formed between two passes over their sums.
constexpr std::uint64_t kBlockCells = 4096;
// A bulge term the fast path takes: clearly inside the 32-bit range.
constexpr double kTermLimit = 0x1p30;
// The memo's limit of layers per ring (RingKernel::RingMemo).
constexpr std::uint64_t kMemoLayers = 64;

// The bulge's whole-number term of 4 x a pull; a term out of the fast range
// raises the invalid flag (the plain ring then reports it at its cell).
double bulge_term(double four_pull) {
  // Negated so that a NaN, which fails the comparison, is caught as well as an infinity or a value
  // of 2^30 and more.
  if (!(std::fabs(four_pull) < kTermLimit)) {
    std::feraiseexcept(FE_INVALID);
    return 0;
  }
  // Rounds by the current rounding mode without raising the inexact flag; to nearest, 2.5 gives 2
  // and 3.5 gives 4.
  return std::nearbyint(four_pull);
}

// 4 x a pull the 80-bit arithmetic formed: exact below 2^1020; beyond, the
// invalid flag sends the ring the plain way.
double four_times(double pull) {
  if (!(std::fabs(pull) < 0x1p1020)) std::feraiseexcept(FE_INVALID);
  return 4 * pull;
}

}  // namespace

// The buffers start with room for one block; for_each_block and block enlarge them when a block
// turns out bigger.
RingKernel::RingKernel(const CellGrid& grid, std::size_t memo_bytes) : grid_(grid), memo_bytes_(memo_bytes) {
  pulls_.resize(kBlockCells);
  hazards_.resize(kBlockCells);
}

// Adds the rounded terms as integers, so their order does not matter. magnitude sums the absolute
// values and thus bounds every partial sum: terms 5, -3, 4 give total 6 and magnitude 12.
// total_is_exact needs that bound, not the total.
void RingKernel::whole_terms(const double* pulls, std::size_t count, std::int64_t& total,
                             std::int64_t& magnitude) const {
  long long vector_total = 0;
  long long vector_magnitude = 0;
  // When the vector pass returns false its totals are dropped, and the loop below counts all the
  // terms again from zero.
  if (grid_.arithmetic() == CellArithmetic::best && avx2::available() &&
      avx2::whole_term_totals(pulls, count, vector_total, vector_magnitude)) {
    total = vector_total;
    magnitude = vector_magnitude;
    return;
  }
  total = 0;
  magnitude = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto term = static_cast<std::int64_t>(bulge_term(pulls[i]));
    total += term;
    magnitude += term < 0 ? -term : term;
  }
}

// With sum a whole number, |sum| + magnitude below 2^53 means that no partial sum can leave the
// range where doubles hold every integer, so adding the total once equals adding term by term. For
// sum 2^53 - 10, a magnitude of 9 passes and one of 12 does not. A NaN sum fails.
bool RingKernel::total_is_exact(double sum, std::int64_t magnitude) {
  // 2^53 - magnitude is exact: a ring's magnitudes stay below 2^30 x 2^17.
  return std::fabs(sum) < 0x1p53 - static_cast<double>(magnitude);
}

// Points the layer pointers at kept z*z values, which depend on ring and layer but not on the
// distance, so later distances reuse them. False means the pointers were not set and the caller
// must form the layers itself. Reads shape_, so prepare_ring sets that first.
bool RingKernel::memo_ring(const RingView& ring) {
  const std::uint64_t layers = shape_->layers;
  if (memo_bytes_ == 0 || shape_->angles == 0 || layers == 0 || layers > kMemoLayers) return false;
  RingMemo& memo = memo_[ring.kind == GridKind::disk ? 0 : 1];
  // A new generation means the ring geometry was formed anew: every kept row is stale, and the
  // tables are sized again.
  if (memo.generation != grid_.generation()) {
    memo.generation = grid_.generation();
    memo.layers = layers;
    // Both grids' memos share the room.
    const std::size_t ring_bytes = layers * (sizeof(ext) + 2 * sizeof(double)) + 1;
    // With 10 layers and a 16-byte ext a ring takes 10 x 32 + 1 = 321 bytes, so half of a 1 MiB
    // budget holds 1633 rings. An endless ring count keeps none.
    memo.rings = std::min<std::uint64_t>(shape_->rings == kEndless ? 0 : shape_->rings, memo_bytes_ / 2 / ring_bytes);
    try {
      memo.kept.assign(memo.rings, 0);
      memo.zz.resize(memo.rings * layers);
      memo.zz_high.resize(memo.rings * layers);
      memo.zz_low.resize(memo.rings * layers);
    } catch (const std::bad_alloc&) {
      // Without room the rings are prepared as they come.
      memo.rings = 0;
      // The generation is already noted, so the allocation is not tried again until the grid
      // changes; with zero rings the index test below turns each ring away.
      memo.kept.clear();
    }
  }
  // The row offsets below hold only for the layer count the tables were sized with.
  if (memo.layers != layers) return false;
  // Ring values count from 1 and rows from 0: with 10 layers, ring 3 starts at entry 20.
  const double index = ring.values->ring - 1;
  if (!(index >= 0 && index < static_cast<double>(memo.rings))) return false;
  const auto i = static_cast<std::uint64_t>(index);
  ext* zz = memo.zz.data() + i * layers;
  double* zz_high = memo.zz_high.data() + i * layers;
  double* zz_low = memo.zz_low.data() + i * layers;
  if (!memo.kept[i]) {
    // Formed as the vectors' path forms them; kept only when that raised no
    // fault flag, so that leaving it out later leaves no flag out.
    const bool clean_before = !faults_pending();
    for (std::uint64_t k = 0; k < layers; ++k) {
      const double z_km = layer_height_km(static_cast<double>(k + 1), ring.values->layer_km);
      zz[k] = static_cast<ext>(z_km) * z_km;
      // The nearest double and the remainder it leaves, which together give back the extended
      // value.
      zz_high[k] = static_cast<double>(zz[k]);
      zz_low[k] = static_cast<double>(zz[k] - zz_high[k]);
    }
    // A flag already up on entry also leaves the row unmarked, since a new fault could not be told
    // from it. The row still serves this call and is formed again the next time.
    memo.kept[i] = clean_before && !faults_pending();
  } else if (i + 1 < memo.rings) {
    // The next ring's, fetched while this one is computed.
    __builtin_prefetch(zz_high + layers, 0, 3);
    __builtin_prefetch(zz_low + layers, 0, 3);
  }
  zz_layers_ = zz;
  zz_high_layers_ = zz_high;
  zz_low_layers_ = zz_low;
  zz_first_ = 0;
  return true;
}

namespace {

// Asks for the cache lines of count doubles from p on (a prefetch never
// faults, wherever p points).
void prefetch_doubles(const double* p, std::size_t count) {
  // One request per 64-byte line: 12 doubles are asked for at offsets 0 and 8.
  for (std::size_t i = 0; i < count; i += 64 / sizeof(double)) __builtin_prefetch(p + i, 0, 3);
}

}  // namespace

// Sets the state that block and x87_cell read, and must run again for each new ring or distance.
// With vectors, squares are kept as pairs of doubles; otherwise they stay in extended precision.
// Columns of more than kBlockCells layers get no layer table here: the loops over blocks call
// layer_table for each piece.
void RingKernel::prepare_ring(const RingView& ring, double distance_km) {
  shape_ = &grid_.shape(ring.kind);
  vector_ = grid_.arithmetic() == CellArithmetic::best && avx2::available();
  wide_ = vector_ && avx512::available();
  distance_km_ = distance_km;
  const std::uint32_t angles = shape_->angles;
  if (vector_) {
    // Room for whole vectors from any column on: padded by copies.
    const std::uint32_t padded = padded_columns(angles);
    double zz_smallest = 0;
    double zz_largest = 0;
    // The cell grid keeps its columns padded: read in place. Its rings lie
    // one after another: the next one's columns and values are fetched while
    // this one is computed (a sweep reads megabytes of them at every
    // distance, beyond what the core's own caches hold).
    x_columns_ = ring.x_km;
    yy_high_columns_ = ring.yy_high;
    yy_low_columns_ = ring.yy_low;
    __builtin_prefetch(ring.values + 1, 0, 3);
    prefetch_doubles(ring.x_km + padded, padded);
    prefetch_doubles(ring.yy_high + padded, padded);
    prefetch_doubles(ring.yy_low + padded, padded);
    if (memo_ring(ring)) {
      zz_smallest = zz_high_layers_[0];
      zz_largest = zz_high_layers_[shape_->layers - 1];
    } else {
      // z*z grows with the layer: the first and the last layer bound it.
      const auto zz_of = [&](std::uint64_t layer) {
        const double z_km = layer_height_km(static_cast<double>(layer), ring.values->layer_km);
        return static_cast<double>(static_cast<ext>(z_km) * z_km);
      };
      zz_smallest = zz_of(1);
      zz_largest = zz_of(shape_->layers);
      if (shape_->layers <= kBlockCells) layer_table(ring, 0, shape_->layers);
    }
    // When false, block takes the 80-bit way for the whole ring, although the tables were prepared
    // for vectors.
    ring_vector_ = avx2::ring_in_range(ring.values->cell_mass_kg, zz_smallest, zz_largest);
    dx_km_.resize(padded);
    dxdx_high_.resize(padded);
    dxdx_low_.resize(padded);
    column_hazard_.resize(padded);
    const auto prepare = wide_ ? avx512::prepare_columns : avx2::prepare_columns;
    // Runs over the padded count, so that a vector starting at the last column still reads
    // prepared values.
    prepare(x_columns_, yy_high_columns_, padded, distance_km, zz_smallest, zz_largest, dx_km_.data(),
            dxdx_high_.data(), dxdx_low_.data(), column_hazard_.data());
  } else {
    dx_km_.resize(angles);
    dxdx_.resize(angles);
    yy_.resize(angles);
    for (std::uint32_t a = 0; a < angles; ++a) {
      // The difference is rounded to double before it is squared, just as x87_cell does it;
      // squaring the unrounded difference could change the last bits.
      const double dx = static_cast<double>(static_cast<ext>(distance_km) - ring.x_km[a]);
      dx_km_[a] = dx;
      dxdx_[a] = static_cast<ext>(dx) * dx;
      yy_[a] = static_cast<ext>(ring.yy_high[a]) + ring.yy_low[a];
    }
    if (shape_->layers <= kBlockCells) layer_table(ring, 0, shape_->layers);
  }
}

// Tables z*z for a run of layers numbered from 0, while layer_height_km counts from 1: with
// first_layer 4096, entry 0 belongs to layer value 4097. zz_first_ records the start so that
// readers can keep using layer numbers of the whole column.
void RingKernel::layer_table(const RingView& ring, std::uint64_t first_layer, std::uint64_t layers) {
  zz_.resize(layers);
  zz_first_ = first_layer;
  for (std::uint64_t k = 0; k < layers; ++k) {
    const double z_km = layer_height_km(static_cast<double>(first_layer + k + 1), ring.values->layer_km);
    zz_[k] = static_cast<ext>(z_km) * z_km;
  }
  // Taken after the resize, which may have moved the storage.
  zz_layers_ = zz_.data();
  if (!vector_) return;
  // The vector arithmetic wants z*z as two doubles.
  zz_high_.resize(layers);
  zz_low_.resize(layers);
  for (std::uint64_t k = 0; k < layers; ++k) {
    zz_high_[k] = static_cast<double>(zz_[k]);
    zz_low_[k] = static_cast<double>(zz_[k] - zz_high_[k]);
  }
  zz_high_layers_ = zz_high_.data();
  zz_low_layers_ = zz_low_.data();
}

// The cell's pull (cell_pull) from the cached and prepared values.
double RingKernel::x87_cell(const RingView& ring, std::uint32_t angle, std::uint64_t layer) const {
  // In vector mode dxdx_ and yy_ are not filled for this ring, so the extended values are formed
  // again from the ring's own columns.
  const double dx = vector_ ? static_cast<double>(static_cast<ext>(distance_km_) - ring.x_km[angle]) : dx_km_[angle];
  const ext dxdx = vector_ ? static_cast<ext>(dx) * dx : dxdx_[angle];
  const ext yy = vector_ ? static_cast<ext>(ring.yy_high[angle]) + ring.yy_low[angle] : yy_[angle];
  return cell_pull(zz_layers_[layer - zz_first_], dxdx, yy, dx, ring.values->cell_mass_kg);
}

// Fills out column by column, the layers of a column side by side, and needs room for angles x
// layers values. The layer table must already cover the requested layers.
void RingKernel::block(const RingView& ring, std::uint32_t first_angle, std::uint32_t angles, std::uint64_t first_layer,
                       std::uint64_t layers, double* out) {
  if (vector_ && ring_vector_) {
    avx2::CellBlock cells;
    cells.zz_high = zz_high_layers_ + (first_layer - zz_first_);
    cells.zz_low = zz_low_layers_ + (first_layer - zz_first_);
    cells.layers = layers;
    cells.dx_km = dx_km_.data() + first_angle;
    cells.dxdx_high = dxdx_high_.data() + first_angle;
    cells.dxdx_low = dxdx_low_.data() + first_angle;
    cells.yy_high = yy_high_columns_ + first_angle;
    cells.yy_low = yy_low_columns_ + first_angle;
    cells.column_hazard = column_hazard_.data() + first_angle;
    cells.columns = angles;
    cells.cell_mass_kg = ring.values->cell_mass_kg;
    // Any cell may turn out undecided, so there is room for the index of each one.
    if (hazards_.size() < angles * layers) hazards_.resize(angles * layers);
    const std::size_t count =
        wide_ ? avx512::cell_pulls(cells, out, hazards_.data()) : avx2::cell_pulls(cells, out, hazards_.data());
    // The cells the vector arithmetic could not decide, the 80-bit way.
    for (std::size_t i = 0; i < count; ++i) {
      // The index counts cells within the block: with 10 layers, cell 37 is the fourth column's
      // layer 7, both relative to the block's start.
      const std::uint32_t cell = hazards_[i];
      out[cell] = four_times(
          x87_cell(ring, first_angle + static_cast<std::uint32_t>(cell / layers), first_layer + cell % layers));
    }
    return;
  }
  // The 80-bit arithmetic, the column's values taken once.
  if (vector_) {
    for (std::uint32_t a = first_angle; a < first_angle + angles; ++a) {
      for (std::uint64_t k = first_layer; k < first_layer + layers; ++k) *out++ = four_times(x87_cell(ring, a, k));
    }
    return;
  }
  const double cell_mass_kg = ring.values->cell_mass_kg;
  const ext* zz = zz_layers_ + (first_layer - zz_first_);
  for (std::uint32_t a = first_angle; a < first_angle + angles; ++a) {
    const double dx = dx_km_[a];
    const ext dxdx = dxdx_[a];
    const ext yy = yy_[a];
    for (std::uint64_t k = 0; k < layers; ++k) *out++ = four_times(cell_pull(zz[k], dxdx, yy, dx, cell_mass_kg));
  }
}

// Hands the ring's pulls to consume in ascending column and layer order, on which the rounding of
// the sums depends. Returns false once the observer interrupts; the blocks before that have been
// consumed by then.
template <class Consume>
bool RingKernel::for_each_block(const RingView& ring, RingObserver& observer, Consume&& consume) {
  const std::uint32_t angles = shape_->angles;
  const std::uint64_t layers = shape_->layers;
  const auto due = [&](std::uint64_t cells) {
    // The countdown carries over from ring to ring, so many small rings together still reach a
    // check.
    countdown_ -= static_cast<long>(cells);
    if (countdown_ > 0) return false;
    countdown_ = kCellsBetweenChecks;
    return true;
  };
  if (layers <= kBlockCells) {
    // Whole vectors of columns where there are enough.
    const auto columns_per_block = std::max<std::uint32_t>(4, static_cast<std::uint32_t>(kBlockCells / layers) & ~3u);
    // With 10 layers a block has 408 columns, and 1000 angles make blocks of 408, 408 and 184.
    // With 3000 layers the minimum of 4 columns applies: 12000 cells, more than the initial buffer
    // holds.
    if (pulls_.size() < columns_per_block * layers) pulls_.resize(columns_per_block * layers);
    for (std::uint32_t a = 0; a < angles; a += columns_per_block) {
      const std::uint32_t columns = std::min(columns_per_block, angles - a);
      if (due(columns * layers) && observer.interrupted()) return false;
      block(ring, a, columns, 0, layers, pulls_.data());
      consume(pulls_.data(), columns * layers);
    }
    return true;
  }
  // Taller columns go one at a time in pieces: 10000 layers give 4096, 4096 and 1808. The buffer's
  // initial size is enough for these.
  for (std::uint32_t a = 0; a < angles; ++a) {
    for (std::uint64_t k = 0; k < layers; k += kBlockCells) {
      const std::uint64_t count = std::min(kBlockCells, layers - k);
      if (due(count) && observer.interrupted()) return false;
      // Replaces the previous piece's table, so it has to come before block reads layers from k
      // on.
      layer_table(ring, k, count);
      block(ring, a, 1, k, count, pulls_.data());
      consume(pulls_.data(), count);
    }
  }
  return true;
}

// Known sums are totals up to and including this ring, so they replace the running sums instead of
// being added. Otherwise the ring's column value is added once per angle, onto sums that must
// already hold the rings before.
void RingKernel::add_masses(const RingView& ring, DiskSums& sums) const {
  const RingValues& v = *ring.values;
  if (v.sums_known) {
    sums.volume = v.volume_after;
    sums.mass = v.mass_after;
    return;
  }
  // The volume sum after the ring is known once per grid wherever the rings
  // before it formed theirs without a fault.
  const std::uint32_t columns = grid_.shape(GridKind::disk).angles;
  sums.volume = v.volume_known ? v.volume_after
                               : running_sum(nullptr, v.column_volume_km3, columns, sums.volume, grid_.arithmetic());
  sums.mass = running_sum(nullptr, v.column_mass_kg, columns, sums.mass, grid_.arithmetic());
}

void RingKernel::add_masses(const RingView& ring, BulgeSums& sums) const {
  const RingValues& v = *ring.values;
  if (v.sums_known) {
    sums.mass = v.mass_after;
    sums.volume = v.volume_after;
    return;
  }
  // The bulge adds a cell's value once per cell, not per column: 90 angles of 20 layers make 1800
  // rounded additions.
  const std::uint64_t cells = grid_.shape(GridKind::bulge).cells_per_ring();
  sums.mass = running_sum(nullptr, v.cell_mass_kg, cells, sums.mass, grid_.arithmetic());
  sums.volume = v.volume_known ? v.volume_after
                               : running_sum(nullptr, v.cell_volume_km3, cells, sums.volume, grid_.arithmetic());
}

// Masses come first, so that note_mass_inside receives sums that already include this ring.
template <class Sums>
void RingKernel::end_ring(const RingView& ring, double distance_km, Sums& sums) const {
  add_masses(ring, sums);
  note_mass_inside(ring.values->radius_km, distance_km, sums);
}

// Every addition is rounded, so the order of the pulls matters, but cutting a ring into
// consecutive blocks does not change the result.
double RingKernel::add_pulls(const double* pulls, std::size_t count, double sum) const {
  return running_sum(pulls, 0, count, sum, grid_.arithmetic());
}

double RingKernel::add_terms(const double* pulls, std::size_t count, double sum) const {
  std::int64_t total = 0;
  std::int64_t magnitude = 0;
  whole_terms(pulls, count, total, magnitude);
  // Sum 100 with terms 5, -3, 4 goes straight to 106, as it would by way of 105, 102 and 106. Near
  // 2^53 the loop below rounds after every term instead.
  if (total_is_exact(sum, magnitude)) return static_cast<double>(static_cast<ext>(sum) + static_cast<ext>(total));
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<double>(static_cast<ext>(bulge_term(pulls[i])) + sum);
  return sum;
}

bool RingKernel::disk_ring(const RingView& ring, double distance_km, DiskSums& sums, RingObserver& observer) {
  prepare_ring(ring, distance_km);
  double pull = sums.pull;
  const bool whole = for_each_block(
      ring, observer, [&](const double* pulls, std::size_t count) { pull = add_pulls(pulls, count, pull); });
  // Stored even after an interruption: the pull then covers part of the ring, while volume and
  // mass still stand at the ring before.
  sums.pull = pull;
  if (!whole) return false;
  end_ring(ring, distance_km, sums);
  return true;
}

bool RingKernel::bulge_ring(const RingView& ring, double distance_km, BulgeSums& sums, RingObserver& observer) {
  prepare_ring(ring, distance_km);
  double pull = sums.pull;
  // Same course as disk_ring, but each pull counts as a rounded whole-number term.
  const bool whole = for_each_block(
      ring, observer, [&](const double* pulls, std::size_t count) { pull = add_terms(pulls, count, pull); });
  sums.pull = pull;
  if (!whole) return false;
  end_ring(ring, distance_km, sums);
  return true;
}

// Writes all the ring's pulls to out, which needs room for cells_per_ring values, and touches no
// sums. Fault flags belong to the thread that runs this; a different thread that adds the pulls
// later does not see them.
void RingKernel::ring_pulls(const RingView& ring, double distance_km, double* out) {
  prepare_ring(ring, distance_km);
  const std::uint32_t angles = shape_->angles;
  const std::uint64_t layers = shape_->layers;
  if (layers <= kBlockCells) {
    block(ring, 0, angles, 0, layers, out);
    return;
  }
  for (std::uint32_t a = 0; a < angles; ++a) {
    for (std::uint64_t k = 0; k < layers; k += kBlockCells) {
      const std::uint64_t count = std::min(kBlockCells, layers - k);
      layer_table(ring, k, count);
      block(ring, a, 1, k, count, out);
      // Moves on by one piece, so the layout matches that of a single block over the whole ring.
      out += count;
    }
  }
}

// Expects pulls laid out as ring_pulls writes them. The cell count comes from the grid, not from
// shape_, so the kernel need not have prepared this ring.
void RingKernel::add_disk_pulls(const RingView& ring, double distance_km, const double* pulls, DiskSums& sums) const {
  sums.pull = add_pulls(pulls, grid_.shape(GridKind::disk).cells_per_ring(), sums.pull);
  end_ring(ring, distance_km, sums);
}

void RingKernel::add_disk_steps(const RingView& ring, double distance_km, const double* pulls,
                                const avx2::BinadeSteps& steps, DiskSums& sums) const {
  const bool vector = grid_.arithmetic() == CellArithmetic::best && avx2::available();
  const std::uint64_t cells = grid_.shape(GridKind::disk).cells_per_ring();
  // steps is read on the vector path only; otherwise the pulls are added one by one.
  sums.pull = vector ? avx2::add_binade_steps(steps, pulls, cells, sums.pull) : add_pulls(pulls, cells, sums.pull);
  end_ring(ring, distance_km, sums);
}

void RingKernel::add_bulge_pulls(const RingView& ring, double distance_km, const double* pulls, BulgeSums& sums) const {
  sums.pull = add_terms(pulls, grid_.shape(GridKind::bulge).cells_per_ring(), sums.pull);
  end_ring(ring, distance_km, sums);
}

// Needs no running sum, so it can run before the earlier rings have been added. The magnitude is
// for total_is_exact once that sum is known.
void RingKernel::bulge_total(const double* pulls, std::int64_t& total, std::int64_t& magnitude) const {
  whole_terms(pulls, grid_.shape(GridKind::bulge).cells_per_ring(), total, magnitude);
}

// Does no range check itself: the result equals term-by-term addition where total_is_exact holds
// for sums.pull and this ring's magnitude. add_bulge_pulls makes that check and falls back on its
// own.
void RingKernel::add_bulge_total(const RingView& ring, double distance_km, std::int64_t total, BulgeSums& sums) const {
  sums.pull = static_cast<double>(static_cast<ext>(sums.pull) + static_cast<ext>(total));
  end_ring(ring, distance_km, sums);
}

}  // namespace tirvanox::detail
