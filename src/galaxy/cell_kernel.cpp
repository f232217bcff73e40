#include "galaxy/cell_kernel.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace tirvanox::detail {

namespace {

constexpr ext kMirrorImages = 4;
// Cells formed between two passes over their sums.
constexpr std::uint64_t kBlockCells = 4096;
// A bulge term the fast path takes: clearly inside the 32-bit range.
constexpr double kTermLimit = 0x1p30;
// With fewer bulge cells per distance than this, every partial sum of the
// whole-number terms is a whole number below 2^53: exact in any grouping.
constexpr std::uint64_t kExactBulgeCells = std::uint64_t{1} << 23;

// The disk pull's running sum: 4 x pull + sum, rounded to double each time.
double chain_pulls(const double* pulls, std::size_t count, double sum) {
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<double>(kMirrorImages * pulls[i] + sum);
  return sum;
}

// The bulge's whole-number term of a pull; a term out of the fast range
// raises the invalid flag (the plain ring then reports it at its cell).
double bulge_term(double pull) {
  const double four_pull = 4 * pull;  // exact
  if (!(std::fabs(four_pull) < kTermLimit)) {
    std::feraiseexcept(FE_INVALID);
    return 0;
  }
  return std::nearbyint(four_pull);
}

}  // namespace

RingKernel::RingKernel(const CellGrid& grid) : grid_(grid) { pulls_.resize(kBlockCells); }

bool RingKernel::exact_bulge_sum() const {
  const GridShape& bulge = grid_.shape(GridKind::bulge);
  return bulge.rings != kEndless && bulge.cells_per_ring() > 0 &&
         bulge.rings < kExactBulgeCells / bulge.cells_per_ring();
}

const char* RingKernel::implementation() { return "x87"; }

void RingKernel::prepare_ring(const RingView& ring, double distance_km) {
  shape_ = &grid_.shape(ring.kind);
  const std::uint32_t angles = shape_->angles;
  dx_km_.resize(angles);
  dxdx_.resize(angles);
  yy_.resize(angles);
  for (std::uint32_t a = 0; a < angles; ++a) {
    const double dx = static_cast<double>(static_cast<ext>(distance_km) - ring.x_km[a]);
    dx_km_[a] = dx;
    dxdx_[a] = static_cast<ext>(dx) * dx;
    yy_[a] = static_cast<ext>(ring.yy_high[a]) + ring.yy_low[a];
  }
  if (shape_->layers <= kBlockCells) layer_table(ring, 0, shape_->layers);
}

void RingKernel::layer_table(const RingView& ring, std::uint64_t first_layer, std::uint64_t layers) {
  zz_.resize(layers);
  zz_first_ = first_layer;
  for (std::uint64_t k = 0; k < layers; ++k) {
    const double z_km = layer_height_km(static_cast<double>(first_layer + k + 1), ring.values->layer_km);
    zz_[k] = static_cast<ext>(z_km) * z_km;
  }
}

void RingKernel::x87_block(RingKernel& kernel, const RingView& ring, std::uint32_t first_angle, std::uint32_t angles,
                           std::uint64_t first_layer, std::uint64_t layers, double* out) {
  const ext cell_mass = ring.values->cell_mass_kg;
  const ext* zz = kernel.zz_.data() + (first_layer - kernel.zz_first_);
  for (std::uint32_t a = first_angle; a < first_angle + angles; ++a) {
    const double dx = kernel.dx_km_[a];
    const ext dxdx = kernel.dxdx_[a];
    const ext yy = kernel.yy_[a];
    for (std::uint64_t k = 0; k < layers; ++k) {
      const double cell_distance_km = static_cast<double>(std::sqrt((zz[k] + dxdx) + yy));
      const double mass_per_square =
          static_cast<double>(cell_mass / (static_cast<ext>(cell_distance_km) * cell_distance_km));
      *out++ = static_cast<double>((static_cast<ext>(mass_per_square) * dx) / cell_distance_km);
    }
  }
}

template <class Consume>
bool RingKernel::for_each_block(const RingView& ring, RingObserver& observer, Consume&& consume) {
  const std::uint32_t angles = shape_->angles;
  const std::uint64_t layers = shape_->layers;
  const auto due = [&](std::uint64_t cells) {
    countdown_ -= static_cast<long>(cells);
    if (countdown_ > 0) return false;
    countdown_ = kCellsBetweenChecks;
    return true;
  };
  if (layers <= kBlockCells) {
    const auto columns_per_block = static_cast<std::uint32_t>(kBlockCells / layers);
    for (std::uint32_t a = 0; a < angles; a += columns_per_block) {
      const std::uint32_t columns = std::min(columns_per_block, angles - a);
      if (due(columns * layers) && observer.interrupted()) return false;
      block_(*this, ring, a, columns, 0, layers, pulls_.data());
      consume(pulls_.data(), columns * layers);
    }
    return true;
  }
  for (std::uint32_t a = 0; a < angles; ++a) {
    for (std::uint64_t k = 0; k < layers; k += kBlockCells) {
      const std::uint64_t count = std::min(kBlockCells, layers - k);
      if (due(count) && observer.interrupted()) return false;
      layer_table(ring, k, count);
      block_(*this, ring, a, 1, k, count, pulls_.data());
      consume(pulls_.data(), count);
    }
  }
  return true;
}

void RingKernel::add_masses(const RingView& ring, DiskSums& sums) const {
  const RingValues& v = *ring.values;
  if (v.sums_known) {
    sums.volume = v.volume_after;
    sums.mass = v.mass_after;
    return;
  }
  for (std::uint32_t a = 0; a < grid_.shape(GridKind::disk).angles; ++a) {
    sums.volume = static_cast<double>(kMirrorImages * v.column_volume_km3 + sums.volume);
    sums.mass = static_cast<double>(kMirrorImages * v.column_mass_kg + sums.mass);
  }
}

void RingKernel::add_masses(const RingView& ring, BulgeSums& sums) const {
  const RingValues& v = *ring.values;
  if (v.sums_known) {
    sums.mass = v.mass_after;
    sums.volume = v.volume_after;
    return;
  }
  const std::uint64_t cells = grid_.shape(GridKind::bulge).cells_per_ring();
  for (std::uint64_t c = 0; c < cells; ++c) {
    sums.mass = static_cast<double>(kMirrorImages * v.cell_mass_kg + sums.mass);
    sums.volume = static_cast<double>(kMirrorImages * v.cell_volume_km3 + sums.volume);
  }
}

bool RingKernel::disk_ring(const RingView& ring, double distance_km, DiskSums& sums, RingObserver& observer) {
  prepare_ring(ring, distance_km);
  double pull = sums.pull;
  const bool whole = for_each_block(
      ring, observer, [&](const double* pulls, std::size_t count) { pull = chain_pulls(pulls, count, pull); });
  sums.pull = pull;
  if (!whole) return false;
  add_masses(ring, sums);
  if (ring.values->radius_km < distance_km) sums.inside = sums.mass;
  return true;
}

bool RingKernel::bulge_ring(const RingView& ring, double distance_km, BulgeSums& sums, RingObserver& observer) {
  prepare_ring(ring, distance_km);
  const bool exact = exact_bulge_sum();
  double pull = sums.pull;
  const bool whole = for_each_block(ring, observer, [&](const double* pulls, std::size_t count) {
    if (exact) {
      std::int64_t total = 0;
      for (std::size_t i = 0; i < count; ++i) total += static_cast<std::int64_t>(bulge_term(pulls[i]));
      pull = static_cast<double>(static_cast<ext>(pull) + static_cast<ext>(total));
    } else {
      for (std::size_t i = 0; i < count; ++i) pull = static_cast<double>(static_cast<ext>(bulge_term(pulls[i])) + pull);
    }
  });
  sums.pull = pull;
  if (!whole) return false;
  add_masses(ring, sums);
  if (ring.values->radius_km < distance_km) sums.inside = sums.mass;
  return true;
}

void RingKernel::ring_pulls(const RingView& ring, double distance_km, double* out) {
  prepare_ring(ring, distance_km);
  const std::uint32_t angles = shape_->angles;
  const std::uint64_t layers = shape_->layers;
  if (layers <= kBlockCells) {
    block_(*this, ring, 0, angles, 0, layers, out);
    return;
  }
  for (std::uint32_t a = 0; a < angles; ++a) {
    for (std::uint64_t k = 0; k < layers; k += kBlockCells) {
      const std::uint64_t count = std::min(kBlockCells, layers - k);
      layer_table(ring, k, count);
      block_(*this, ring, a, 1, k, count, out);
      out += count;
    }
  }
}

void RingKernel::add_disk_pulls(const RingView& ring, double distance_km, const double* pulls, DiskSums& sums) const {
  sums.pull = chain_pulls(pulls, grid_.shape(GridKind::disk).cells_per_ring(), sums.pull);
  add_masses(ring, sums);
  if (ring.values->radius_km < distance_km) sums.inside = sums.mass;
}

void RingKernel::add_bulge_pulls(const RingView& ring, double distance_km, const double* pulls, BulgeSums& sums) const {
  const std::uint64_t cells = grid_.shape(GridKind::bulge).cells_per_ring();
  if (exact_bulge_sum()) {
    std::int64_t total = 0;
    for (std::uint64_t i = 0; i < cells; ++i) total += static_cast<std::int64_t>(bulge_term(pulls[i]));
    sums.pull = static_cast<double>(static_cast<ext>(sums.pull) + static_cast<ext>(total));
  } else {
    for (std::uint64_t i = 0; i < cells; ++i) {
      sums.pull = static_cast<double>(static_cast<ext>(bulge_term(pulls[i])) + sums.pull);
    }
  }
  add_masses(ring, sums);
  if (ring.values->radius_km < distance_km) sums.inside = sums.mass;
}

}  // namespace tirvanox::detail
