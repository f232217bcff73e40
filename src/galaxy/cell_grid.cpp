#include "galaxy/cell_grid.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "galaxy/cell_kernel_avx2.h"
#include "model/disk_profile.h"
#include "galaxy/plain_rings.h"
#include "galaxy/worker_pool.h"

namespace tirvanox::detail {

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;
constexpr ext kMirrorImages = 4;

// Passes of a counted loop from 1 in steps of 1 up to limit.
std::uint64_t passes_from_one(double limit) {
  if (std::isnan(limit) || limit >= kTwoTo53) return kEndless;
  if (!(limit >= 1)) return 0;
  return static_cast<std::uint64_t>(std::floor(limit));
}

// Rings are built in batches of this many on the workers.
constexpr std::uint64_t kRingsPerBatch = 64;
// The additions one grid's volume or mass sums may take one by one at a
// sweep start (where no poll comes; a fraction of a second): past them, the
// rings' sums are left to the kernel, which forms the same sums as it goes.
constexpr std::uint64_t kPreparedSteps = std::uint64_t{1} << 25;
// A smaller grid is built on the calling thread: waking the workers would
// cost more than the work.
constexpr std::uint64_t kMinSharedColumns = std::uint64_t{1} << 15;
// The masses of every sweep start (of every calibration pass, too) are
// formed on the workers in batches of this many rings where there are more
// than kMinSharedMassRings (some 40 ns a ring: the fine grid's two thousand
// rings take a tenth of a millisecond on one thread).
constexpr std::uint64_t kMassRingsPerBatch = 128;
constexpr std::uint64_t kMinSharedMassRings = 1024;

// True when the operations since the last call raised a fault flag; clears them.
bool faulted() {
  if (!faults_pending()) return false;
  clear_faults();
  return true;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

double repeated_sum(double term, std::uint64_t count, double sum) {
  std::uint64_t steps_left = UINT64_MAX;
  repeated_sum_within(term, count, sum, steps_left);
  return sum;
}

bool repeated_sum_within(double term, std::uint64_t count, double& sum_io, std::uint64_t& steps_left) {
  double sum = sum_io;
  const auto step = [term](double s) { return static_cast<double>(kMirrorImages * term + s); };
  const auto bits = [](double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  constexpr std::uint64_t kFractionBits = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t kMaxExponent = 0x7ff;
  while (count >= 8) {
    if (steps_left < 3) return false;
    steps_left -= 3;
    const double s1 = step(sum);
    const double s2 = step(s1);
    const double s3 = step(s2);
    count -= 3;
    const double increment = s3 - s2;
    const std::uint64_t before = bits(sum);
    const std::uint64_t after = bits(s3);
    const std::uint64_t exponent = (after >> 52) & kMaxExponent;
    // Both sums normal and finite, of one sign and in one binade, three
    // equal steps apart.
    const bool jump = ((before ^ after) >> 52) == 0 && exponent >= 1 && exponent < kMaxExponent && increment != 0 &&
                      s1 - sum == increment && s2 - s1 == increment;
    sum = s3;
    if (!jump) continue;
    // In units of the binade's last place, 2^(exponent - 1075): the sum's
    // magnitude lies in [2^52, 2^53); each step moves it by the same whole
    // number.
    const std::uint64_t unit_bits = exponent > 52 ? (exponent - 52) << 52 : std::uint64_t{1} << (exponent - 1);
    const double unit = std::bit_cast<double>(unit_bits);
    const auto magnitude = static_cast<std::int64_t>((after & kFractionBits) | (std::uint64_t{1} << 52));
    auto outward = static_cast<std::int64_t>(increment / unit);
    if (std::signbit(s3)) outward = -outward;
    const std::int64_t room =
        outward > 0 ? (std::int64_t{1} << 53) - 1 - magnitude : magnitude - (std::int64_t{1} << 52);
    const std::int64_t per_step = outward > 0 ? outward : -outward;
    std::int64_t steps = room / per_step - 2;
    if (steps <= 0) continue;
    if (static_cast<std::uint64_t>(steps) > count) steps = static_cast<std::int64_t>(count);
    const double jumped = static_cast<double>(magnitude + steps * outward) * unit;
    sum = std::signbit(s3) ? -jumped : jumped;
    count -= static_cast<std::uint64_t>(steps);
  }
  if (steps_left < count) return false;
  steps_left -= count;
  for (; count > 0; --count) sum = step(sum);
  sum_io = sum;
  return true;
}

double running_sum(const double* four_terms, double same_term, std::size_t count, double sum,
                   CellArithmetic arithmetic) {
  if (four_terms == nullptr) return repeated_sum(same_term, count, sum);
  if (arithmetic == CellArithmetic::best && avx2::available()) return avx2::chain_sum(four_terms, count, sum);
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<double>(static_cast<ext>(four_terms[i]) + sum);
  return sum;
}

GridShape grid_shape(const GridInputs& grid, GridKind kind) {
  GridShape shape;
  shape.kind = kind;
  shape.ring_limit =
      kind == GridKind::disk ? grid.grid_quantities.disk_ring_count : grid.grid_quantities.bulge_ring_count;
  shape.rings = passes_from_one(shape.ring_limit);
  shape.layers = passes_from_one(grid.parameters.vertical_divisions);

  std::uint32_t angles = 0;
  {
    const PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
    double alpha = 0;
    counted_loop(alpha, 0, last_angle_deg(grid), grid.parameters.angle_step_deg,
                 [&] { return ++angles <= kMaxAngles; });
  }
  shape.angles = angles;
  shape.regular =
      angles <= kMaxAngles && (angles == 0 || (shape.layers >= 1 && shape.layers < (std::uint64_t{1} << 40)));
  return shape;
}

bool CellGrid::same_geometry(const GridInputs& grid) const {
  if (!built_) return false;
  const GridInputs& s = source_;
  const double pairs[][2] = {
      {s.grid_quantities.disk_ring_count, grid.grid_quantities.disk_ring_count},
      {s.grid_quantities.bulge_ring_count, grid.grid_quantities.bulge_ring_count},
      {s.grid_quantities.ring_width_km, grid.grid_quantities.ring_width_km},
      {s.parameters.angle_step_deg, grid.parameters.angle_step_deg},
      {s.parameters.vertical_divisions, grid.parameters.vertical_divisions},
      {s.lengths.bulge_radius_km, grid.lengths.bulge_radius_km},
      {s.lengths.galaxy_radius_km, grid.lengths.galaxy_radius_km},
      {s.lengths.max_distance_km, grid.lengths.max_distance_km},
      {s.lengths.disk_half_thickness_km, grid.lengths.disk_half_thickness_km},
      {s.parameters.disk_shape, grid.parameters.disk_shape},
      {s.parameters.disk_type, grid.parameters.disk_type},
  };
  for (const auto& pair : pairs) {
    if (!same_bits(pair[0], pair[1])) return false;
  }
  return true;
}

bool CellGrid::prepared_for(const GridInputs& grid) const {
  return same_geometry(grid) &&
         same_bits(source_.grid_quantities.reference_density, grid.grid_quantities.reference_density) &&
         same_bits(source_.parameters.disk_density_correction, grid.parameters.disk_density_correction);
}

void CellGrid::prepare(const GridInputs& grid, WorkerPool& pool, bool with_mass_sums) {
  const PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
  const bool rebuild = !same_geometry(grid);
  source_ = grid;
  if (rebuild) {
    built_ = false;
    disk_.shape = grid_shape(grid, GridKind::disk);
    bulge_.shape = grid_shape(grid, GridKind::bulge);

    const std::uint32_t angles = disk_.shape.regular ? disk_.shape.angles : 0;
    angles_.cos_theta.assign(angles, 0);
    angles_.sin_theta.assign(angles, 0);
    double alpha = 0;
    std::uint32_t a = 0;
    counted_loop(alpha, 0, last_angle_deg(grid), grid.parameters.angle_step_deg, [&] {
      if (a >= angles) return false;
      const ext theta = angle_theta(grid, alpha);
      angles_.cos_theta[a] = std::cos(theta);
      angles_.sin_theta[a] = std::sin(theta);
      ++a;
      return true;
    });
    angles_.clean = !faulted();
    if (!angles_.clean) disk_.shape.regular = bulge_.shape.regular = false;

    build_geometry(pool);
    volume_sums(disk_);
    volume_sums(bulge_);
    built_ = true;
    ++generation_;
  }
  set_every_mass(pool);
  for (Grid* g : {&disk_, &bulge_}) {
    if (with_mass_sums && !mass_sums(*g, false)) mass_sums(*g, true);
  }
}

void CellGrid::set_every_mass(WorkerPool& pool) {
  // A flag raised by one ring's masses is rare, and a flag test costs as
  // much as a ring's masses: all rings are formed first, and only a flag
  // raised on the way has a grid's formed again ring by ring, each tested
  // on its own.
  if (pool.size() == 0 || disk_.cached + bulge_.cached < kMinSharedMassRings) {
    for (Grid* g : {&disk_, &bulge_}) {
      if (!set_all_masses(*g, false)) set_all_masses(*g, true);
    }
    return;
  }
  // The batches of both grids in one job; each thread tests its own flags
  // once a batch.
  const auto batches_of = [](const Grid& g) { return (g.cached + kMassRingsPerBatch - 1) / kMassRingsPerBatch; };
  const std::uint64_t disk_batches = batches_of(disk_);
  std::atomic<bool> raised[2] = {false, false};
  pool.parallel_for(disk_batches + batches_of(bulge_), [&](std::size_t batch) {
    const PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
    const bool disk = batch < disk_batches;
    Grid& g = disk ? disk_ : bulge_;
    const std::uint64_t first = (disk ? batch : batch - disk_batches) * kMassRingsPerBatch;
    const std::uint64_t last = std::min(g.cached, first + kMassRingsPerBatch);
    for (std::uint64_t i = first; i < last; ++i) set_masses(g.shape.kind, g.rings[i], false);
    if (faulted()) raised[disk ? 0 : 1].store(true, std::memory_order_relaxed);
  });
  if (raised[0].load()) set_all_masses(disk_, true);
  if (raised[1].load()) set_all_masses(bulge_, true);
}

bool CellGrid::set_all_masses(Grid& g, bool ring_by_ring) const {
  if (!ring_by_ring && faults_pending()) return false;
  for (std::uint64_t i = 0; i < g.cached; ++i) set_masses(g.shape.kind, g.rings[i], ring_by_ring);
  return ring_by_ring || !faulted();
}

void CellGrid::size_geometry(Grid& g, std::size_t budget) {
  const std::uint32_t stride = padded_columns(g.shape.angles);
  const std::size_t ring_bytes = sizeof(RingValues) + std::size_t{stride} * 3 * sizeof(double);
  const std::uint64_t affordable = budget / ring_bytes;
  g.cached = g.shape.regular ? std::min<std::uint64_t>(g.shape.rings, affordable) : 0;
  g.rings.resize(g.cached);
  g.x_km.resize(g.cached * stride);
  g.yy_high.resize(g.cached * stride);
  g.yy_low.resize(g.cached * stride);
}

void CellGrid::build_geometry(WorkerPool& pool) {
  size_geometry(disk_, budget_bytes_ / 2);
  size_geometry(bulge_, budget_bytes_ > bytes() ? budget_bytes_ - bytes() : 0);
  // Both grids' rings in batches, the disk's first, in one job: a second
  // job would wake the workers again, and the bulge's batches alone would
  // leave most of them idle.
  const auto batches_of = [](const Grid& g) { return (g.cached + kRingsPerBatch - 1) / kRingsPerBatch; };
  const std::uint64_t disk_batches = batches_of(disk_);
  const std::uint64_t batches = disk_batches + batches_of(bulge_);
  const auto build_batch = [&](std::size_t batch) {
    const PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
    Grid& g = batch < disk_batches ? disk_ : bulge_;
    const std::uint32_t stride = padded_columns(g.shape.angles);
    const std::uint64_t first = (batch < disk_batches ? batch : batch - disk_batches) * kRingsPerBatch;
    const std::uint64_t last = std::min(g.cached, first + kRingsPerBatch);
    for (std::uint64_t i = first; i < last; ++i) {
      const std::size_t column = i * stride;
      build_ring(g.shape.kind, static_cast<double>(i + 1), g.rings[i], g.x_km.data() + column,
                 g.yy_high.data() + column, g.yy_low.data() + column);
    }
  };
  const std::uint64_t columns = disk_.cached * disk_.shape.angles + bulge_.cached * bulge_.shape.angles;
  if (columns < kMinSharedColumns) {
    for (std::uint64_t batch = 0; batch < batches; ++batch) build_batch(batch);
  } else {
    pool.parallel_for(batches, build_batch);
  }
}

void CellGrid::build_ring(GridKind kind, double ring, RingValues& v, double* x_km, double* yy_high,
                          double* yy_low) const {
  const GridInputs& grid = source_;
  const std::uint32_t angles = this->grid(kind).shape.angles;
  v = RingValues{};
  v.ring = ring;
  v.radius_km = ring_radius_km(grid, ring);
  bool thin = false;
  if (kind == GridKind::disk) {
    v.height_km = disk_profile(grid.parameters, grid.lengths, v.radius_km);
    thin = angles > 0 && !(v.height_km > 0);
  }
  if (angles > 0 && !thin) {
    if (kind == GridKind::bulge) v.height_km = bulge_half_height_km(grid, v.radius_km);
    v.column_volume_km3 = column_volume_km3(grid, v.height_km, v.radius_km);
    v.weight = kind == GridKind::disk ? disk_weight(grid, ring) : bulge_weight(grid, ring);
    v.layer_km = layer_thickness_km(grid, v.height_km);
    v.cell_volume_km3 = cell_volume_km3(grid, v.column_volume_km3);
    for (std::uint32_t a = 0; x_km != nullptr && a < angles; ++a) {
      x_km[a] = static_cast<double>(angles_.cos_theta[a] * v.radius_km);
      const double y_km = static_cast<double>(angles_.sin_theta[a] * v.radius_km);
      const ext yy = static_cast<ext>(y_km) * y_km;
      yy_high[a] = static_cast<double>(yy);
      yy_low[a] = static_cast<double>(yy - yy_high[a]);
    }
  }
  if (x_km != nullptr) {
    // The padding (a thin ring's columns are never read).
    const bool formed = angles > 0 && !thin;
    for (std::uint32_t a = angles; a < padded_columns(angles); ++a) {
      x_km[a] = formed ? x_km[angles - 1] : 0;
      yy_high[a] = formed ? yy_high[angles - 1] : 1;
      yy_low[a] = formed ? yy_low[angles - 1] : 0;
    }
  }
  v.plain_geometry = faulted() || thin;
}

void CellGrid::set_masses(GridKind kind, RingValues& v, bool test_flags) const {
  v.sums_known = false;
  v.plain = v.plain_geometry;
  v.column_mass_kg = v.cell_mass_kg = 0;
  // Without angle steps the plain ring forms no masses at all.
  if (v.plain || grid(kind).shape.angles == 0) return;
  const GridInputs& grid = source_;
  if (kind == GridKind::disk) {
    v.column_mass_kg = disk_mass_kg(grid, v.column_volume_km3, v.weight);
    v.cell_mass_kg = disk_mass_kg(grid, v.cell_volume_km3, v.weight);
  } else {
    v.cell_mass_kg = bulge_cell_mass_kg(grid, v.cell_volume_km3, v.weight);
  }
  if (test_flags && faulted()) v.plain = true;
}

// Ring by ring, the grid's volume sum (once per grid) after the ring, up to
// the first ring the plain way must take. A fault on the way sends that ring
// the plain way: the plain ring meets it at its checkpoint.
void CellGrid::volume_sums(Grid& g) const {
  const bool disk = g.shape.kind == GridKind::disk;
  const std::uint64_t adds_per_ring = disk ? g.shape.angles : g.shape.cells_per_ring();
  std::uint64_t steps_left = kPreparedSteps;
  double sum = 0;
  std::uint64_t known = 0;
  for (; known < g.cached; ++known) {
    RingValues& v = g.rings[known];
    if (v.plain_geometry) break;
    // Beyond the steps a start may take, the kernel forms the sums as it
    // goes (the same steps, interrupted as it is).
    if (!repeated_sum_within(disk ? v.column_volume_km3 : v.cell_volume_km3, adds_per_ring, sum, steps_left)) {
      clear_faults();
      break;
    }
    if (faulted()) {
      v.plain_geometry = true;
      break;
    }
    v.volume_after = sum;
  }
  for (std::uint64_t i = 0; i < known; ++i) g.rings[i].volume_known = true;
}

// The same for the mass sum, at every sweep start. Without ring_by_ring the
// flags are tested once at the end: false when one was raised (or already
// set), and then no sum counts as known.
bool CellGrid::mass_sums(Grid& g, bool ring_by_ring) const {
  if (!ring_by_ring && faults_pending()) return false;
  const bool disk = g.shape.kind == GridKind::disk;
  const std::uint64_t adds_per_ring = disk ? g.shape.angles : g.shape.cells_per_ring();
  std::uint64_t steps_left = kPreparedSteps;
  double sum = 0;
  std::uint64_t i = 0;
  for (; i < g.cached; ++i) {
    RingValues& v = g.rings[i];
    if (v.plain || !v.volume_known) break;
    if (!repeated_sum_within(disk ? v.column_mass_kg : v.cell_mass_kg, adds_per_ring, sum, steps_left)) {
      if (ring_by_ring) clear_faults();
      break;
    }
    if (ring_by_ring && faulted()) {
      v.plain = true;
      break;
    }
    v.mass_after = sum;
    v.sums_known = true;
  }
  if (ring_by_ring || !faulted()) return true;
  for (std::uint64_t j = 0; j < i; ++j) g.rings[j].sums_known = false;
  return false;
}

RingView CellGrid::ring(GridKind kind, double ring, RingScratch& scratch) const {
  const Grid& g = grid(kind);
  const double index = ring - 1;
  if (index >= 0 && index < static_cast<double>(g.cached)) {
    const auto i = static_cast<std::uint64_t>(index);
    const std::size_t column = i * padded_columns(g.shape.angles);
    return RingView{kind, &g.rings[i], g.x_km.data() + column, g.yy_high.data() + column, g.yy_low.data() + column};
  }
  const std::uint32_t stride = padded_columns(g.shape.angles);
  scratch.x_km.resize(stride);
  scratch.yy_high.resize(stride);
  scratch.yy_low.resize(stride);
  build_ring(kind, ring, scratch.values, scratch.x_km.data(), scratch.yy_high.data(), scratch.yy_low.data());
  set_masses(kind, scratch.values, true);
  return RingView{kind, &scratch.values, scratch.x_km.data(), scratch.yy_high.data(), scratch.yy_low.data()};
}

RingView CellGrid::ring_values(GridKind kind, double ring, RingScratch& scratch) const {
  const Grid& g = grid(kind);
  const double index = ring - 1;
  if (index >= 0 && index < static_cast<double>(g.cached)) return this->ring(kind, ring, scratch);
  build_ring(kind, ring, scratch.values, nullptr, nullptr, nullptr);
  set_masses(kind, scratch.values, true);
  return RingView{kind, &scratch.values, nullptr, nullptr, nullptr};
}

std::size_t CellGrid::bytes() const {
  std::size_t total = 0;
  for (const Grid* g : {&disk_, &bulge_}) {
    total += g->rings.size() * sizeof(RingValues) +
             (g->x_km.size() + g->yy_high.size() + g->yy_low.size()) * sizeof(double);
  }
  return total;
}

}  // namespace tirvanox::detail
