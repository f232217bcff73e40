#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "console/arith.h"
#include "galaxy/cell_grid.h"
#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/cell_kernel_avx512.h"
#include "galaxy/plain_rings.h"

namespace tirvanox::detail {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The plain ring's cell (cell_pull): pull of a cell with z*z, dx and y*y given.
double x87_pull(ext zz, double dx, ext yy, double cell_mass_kg) {
  return cell_pull(zz, static_cast<ext>(dx) * dx, yy, dx, cell_mass_kg);
}

struct Column {
  double x_km;
  ext yy;
};

// A ring of columns at one distance: the vector cells against the x87 cells,
// every cell the vector arithmetic takes (it reports the others).
struct RingCase {
  std::vector<Column> columns;
  std::vector<double> z_km;
  double distance_km;
  double cell_mass_kg;
};

// Counts the cells checked and the cells the vector arithmetic handed back.
struct Tally {
  long cells = 0;
  long handed_back = 0;
  long wrong = 0;
};

// The vector arithmetic of one width.
struct PullKernel {
  const char* name;
  bool (*available)();
  void (*prepare_columns)(const double*, const double*, std::uint32_t, double, double, double, double*, double*,
                          double*, std::uint8_t*);
  std::size_t (*cell_pulls)(const avx2::CellBlock&, double*, std::uint32_t*);
};
const PullKernel kKernels[] = {
    {"avx2", avx2::available, avx2::prepare_columns, avx2::cell_pulls},
    {"avx512", avx512::available, avx512::prepare_columns, avx512::cell_pulls},
};

void PrintTo(const PullKernel& kernel, std::ostream* os) { *os << kernel.name; }

void check_ring(const PullKernel& kernel, const RingCase& ring, Tally& tally) {
  const auto columns = static_cast<std::uint32_t>(ring.columns.size());
  const std::uint32_t padded = ((columns + 3) & ~3u) + 4;
  std::vector<double> x(padded), yy_high(padded), yy_low(padded);
  for (std::uint32_t a = 0; a < padded; ++a) {
    const Column& c = ring.columns[a < columns ? a : columns - 1];
    x[a] = c.x_km;
    yy_high[a] = static_cast<double>(c.yy);
    yy_low[a] = static_cast<double>(c.yy - yy_high[a]);
  }
  const std::size_t layers = ring.z_km.size();
  std::vector<ext> zz(layers);
  std::vector<double> zz_high(layers), zz_low(layers);
  for (std::size_t k = 0; k < layers; ++k) {
    zz[k] = static_cast<ext>(ring.z_km[k]) * ring.z_km[k];
    zz_high[k] = static_cast<double>(zz[k]);
    zz_low[k] = static_cast<double>(zz[k] - zz_high[k]);
  }
  std::vector<double> dx(padded), dxdx_high(padded), dxdx_low(padded);
  std::vector<std::uint8_t> hazard(padded);
  kernel.prepare_columns(x.data(), yy_high.data(), padded, ring.distance_km, zz_high.front(), zz_high.back(),
                         dx.data(), dxdx_high.data(), dxdx_low.data(), hazard.data());
  avx2::CellBlock block;
  block.zz_high = zz_high.data();
  block.zz_low = zz_low.data();
  block.layers = layers;
  block.dx_km = dx.data();
  block.dxdx_high = dxdx_high.data();
  block.dxdx_low = dxdx_low.data();
  block.yy_high = yy_high.data();
  block.yy_low = yy_low.data();
  block.column_hazard = hazard.data();
  block.columns = columns;
  block.cell_mass_kg = ring.cell_mass_kg;
  std::vector<double> out(columns * layers);
  std::vector<std::uint32_t> handed(columns * layers);
  const bool in_range = avx2::ring_in_range(ring.cell_mass_kg, zz_high.front(), zz_high.back());
  const std::size_t count = in_range ? kernel.cell_pulls(block, out.data(), handed.data()) : out.size();
  std::vector<bool> is_handed(out.size(), !in_range);
  for (std::size_t i = 0; i < (in_range ? count : 0); ++i) is_handed[handed[i]] = true;
  for (std::uint32_t a = 0; a < columns; ++a) {
    const double plain_dx = static_cast<double>(static_cast<ext>(ring.distance_km) - ring.columns[a].x_km);
    if (!hazard[a]) {
      EXPECT_TRUE(same_bits(dx[a], plain_dx)) << "dx of column " << a;
    }
    for (std::size_t k = 0; k < layers; ++k) {
      const std::size_t cell = a * layers + k;
      ++tally.cells;
      if (is_handed[cell]) {
        ++tally.handed_back;
        continue;
      }
      // The kernel gives 4 x the pull: the cell and its three mirror images.
      const double expected = 4 * x87_pull(zz[k], plain_dx, ring.columns[a].yy, ring.cell_mass_kg);
      if (!same_bits(out[cell], expected)) {
        if (++tally.wrong <= 5) ADD_FAILURE() << "cell " << a << "," << k << ": " << out[cell] << " for " << expected;
      }
    }
  }
}

ext square(double v) { return static_cast<ext>(v) * v; }

class RandomCases {
 protected:
  std::mt19937_64 random{20261222};
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }
  int whole(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
};

class CellKernelTest : public ::testing::Test, protected RandomCases {
 protected:
  void SetUp() override {
    if (!avx2::available()) GTEST_SKIP() << "no AVX2 with FMA here";
  }
};

// The cells' pulls, with each vector width the processor has.
class CellPullsTest : public ::testing::TestWithParam<PullKernel>, protected RandomCases {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "no " << GetParam().name << " here";
  }
  void check_ring(const RingCase& ring, Tally& tally) { detail::check_ring(GetParam(), ring, tally); }
};
INSTANTIATE_TEST_SUITE_P(Widths, CellPullsTest, ::testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

// Rings as the galaxy grids make them: radii up to 1e18 km, thicknesses to
// 1e17, masses over many decades, the star anywhere, columns on either side.
TEST_P(CellPullsTest, RealisticRingsAgreeBitForBitWithTheX87) {
  Tally tally;
  for (int r = 0; r < 400; ++r) {
    RingCase ring;
    const double radius = std::pow(10.0, uniform(13, 18));
    const int columns = whole(1, 61);
    for (int a = 0; a < columns; ++a) {
      const double theta = (a + 0.5) * 3.141592653589 / columns;
      ring.columns.push_back(Column{std::cos(theta) * radius, square(std::sin(theta) * radius)});
    }
    const double layer = std::pow(10.0, uniform(13, 17));
    for (int k = 1, layers = whole(1, 23); k <= layers; ++k) ring.z_km.push_back((k - 0.5) * layer);
    ring.distance_km = std::pow(10.0, uniform(15, 18));
    ring.cell_mass_kg = std::pow(10.0, uniform(20, 45));
    check_ring(ring, tally);
  }
  EXPECT_EQ(tally.wrong, 0);
  // The 80-bit arithmetic takes about 0.3% of the cells.
  EXPECT_LT(tally.handed_back, tally.cells / 100) << tally.cells;
}

// Values with chosen numbers of significant bits make exact ties: squares of
// 32-bit values have 64 bits, so their sums tie at the 64th bit half the
// time; few-bit values tie in the final double roundings; powers of two sit
// on the binade edges.
TEST_P(CellPullsTest, TiesAndPowersOfTwoAgreeBitForBitWithTheX87) {
  Tally tally;
  const auto with_bits = [&](int bits, int exponent) {
    const auto low = std::uint64_t{1} << (bits - 1);
    const auto value = std::uniform_int_distribution<std::uint64_t>(low, 2 * low - 1)(random);
    return std::ldexp(static_cast<double>(value), exponent - bits);
  };
  const auto some_bits = [&] { return whole(0, 2) == 0 ? 32 : whole(2, 40); };
  for (int r = 0; r < 3000; ++r) {
    RingCase ring;
    const int scale = whole(40, 60);
    const int columns = whole(1, 9);
    for (int a = 0; a < columns; ++a) {
      const double y =
          r % 3 == 0 ? std::ldexp(1.0, scale + whole(-3, 3)) : with_bits(some_bits(), scale + whole(-4, 4));
      ring.columns.push_back(Column{with_bits(whole(2, 53), scale + whole(-2, 2)), square(y)});
    }
    for (int k = 0, layers = whole(1, 9); k < layers; ++k) {
      ring.z_km.push_back(r % 5 == 0 ? std::ldexp(1.0, scale + whole(-6, 2))
                                     : with_bits(some_bits(), scale + whole(-6, 2)));
    }
    // dx = distance - x keeps the distance's bits when x is far smaller.
    ring.distance_km = r % 4 == 0 ? std::ldexp(1.0, scale + 1) : with_bits(some_bits(), scale + whole(-1, 3));
    ring.cell_mass_kg = r % 7 == 0 ? std::ldexp(1.0, 100) : with_bits(whole(1, 53), whole(60, 140));
    check_ring(ring, tally);
  }
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.cells - tally.handed_back, tally.cells / 2);
}

// Cells whose distance lies within a few units in the last place of a power
// of two, from below and from above: the rounding of a value just below a
// power of two belongs to the binade below.
TEST_P(CellPullsTest, DistancesAtAPowerOfTwoAgreeBitForBitWithTheX87) {
  Tally tally;
  int powers_of_two = 0;
  for (int r = 0; r < 300; ++r) {
    const int k = whole(45, 60);
    const double power = std::ldexp(1.0, k);
    const double y = power * uniform(0.1, 0.5);
    const double z = power * uniform(0.1, 0.5);
    // dx^2 + y^2 + z^2 close to 4^k; the columns' dx a few units apart.
    const double dx = std::sqrt(static_cast<double>(square(power) - square(y) - square(z)));
    RingCase ring;
    ring.distance_km = power * 4;
    ring.z_km = {z};
    for (int j = -3; j <= 3; ++j) {
      const double x = ring.distance_km - (dx + j * std::ldexp(dx, -52));
      ring.columns.push_back(Column{x, square(y)});
      const double plain_dx = static_cast<double>(static_cast<ext>(ring.distance_km) - x);
      int exponent = 0;
      const double distance = static_cast<double>(std::sqrt((square(z) + square(plain_dx)) + square(y)));
      if (std::frexp(distance, &exponent) == 0.5) ++powers_of_two;
    }
    ring.cell_mass_kg = std::ldexp(uniform(1, 2), whole(100, 140));
    check_ring(ring, tally);
  }
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.cells - tally.handed_back, tally.cells / 2);
  EXPECT_GT(powers_of_two, 50);
}

// Out of the safe ranges, or with the star on a column, everything goes to
// the x87; nothing wrong comes back.
TEST_P(CellPullsTest, ValuesOutOfRangeAreHandedBack) {
  Tally tally;
  const double cases[][3] = {
      // distance - x, cell mass, z
      {0, 1e35, 1e15},      // the star on the column: dx = 0
      {1e17, 0, 1e15},      // a ring without mass
      {1e17, 1e-40, 1e15},  // a mass far below the range
      {1e17, 1e35, 1e-80},  // z*z far below the range
      {1e-10, 1e35, 1e15},  // dx*dx far below the others
  };
  for (const auto& c : cases) {
    RingCase ring{{Column{2e17 - c[0], square(3e16)}}, {c[2], 2 * c[2]}, 2e17, c[1]};
    check_ring(ring, tally);
  }
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GE(tally.handed_back, 9);
}

// The running sum of the disk pull: 4 x term + sum rounded to 64 bits, then
// to double, at every step.
TEST_F(CellKernelTest, ChainSumAgreesWithTheX87Steps) {
  for (int t = 0; t < 5000; ++t) {
    std::vector<double> terms(static_cast<std::size_t>(whole(0, 1500)));
    const int kind = t % 10;
    // Kinds 5 to 7 start far above their terms, so that whole blocks stay in
    // the start's binade and are added at once.
    const int binade = whole(-40, 60);
    for (double& term : terms) {
      switch (kind) {
        case 0:
          term = uniform(-1e4, 1e5);
          break;
        // Few bits: the steps tie at 64 bits and again at 53.
        case 1:
          term = std::ldexp(std::round(uniform(-64, 64)), whole(-20, 20));
          break;
        case 2:
          term = std::ldexp(1.0, whole(-60, 60)) * (whole(0, 1) ? 1 : -1);
          break;
        // Sums that cancel to zero and grow again.
        case 3:
          term = (whole(0, 1) ? 1 : -1) * std::ldexp(1.0, 10);
          break;
        case 4:
          term = uniform(0, 1) * std::ldexp(1.0, whole(-100, 100));
          break;
        // Terms of both signs some 2^-25 of the sum: many steps round.
        case 5:
          term = std::ldexp(uniform(-1, 1), binade - 25);
          break;
        // 4 x term a multiple of half the sum's unit in the last place (or of
        // half its 64-bit step): steps that tie, decided by the sum's last bit.
        case 6:
          term = std::ldexp(std::round(uniform(-40, 40)), binade - (whole(0, 1) ? 55 : 66));
          break;
        // Among small terms a few negative ones just beyond the limit of the
        // blocks taken at once, half a 64-bit step off a 53-bit midpoint of
        // the sum's binade, and a few far beyond it.
        // Large terms, 2^-15 to 2^-4 of the sum (near the grid's centre);
        // among them 4 x term half a 64-bit step off one (rounded at 64 bits
        // by its own last bit), and 4 x term within a few half 64-bit steps
        // of a 53-bit midpoint.
        case 8:
          term = std::ldexp(uniform(-1, 1), binade - whole(6, 15));
          break;
        case 9: {
          const double sign = whole(0, 1) ? 1 : -1;
          if (whole(0, 1)) {
            // An odd whole number of 52 or 53 bits, in half 64-bit steps.
            const double odd = static_cast<double>(whole(1 << 19, (1 << 21) - 1)) * 0x1p32 +
                               static_cast<double>(whole(0, (1 << 30) - 1)) * 4 + 2 * whole(0, 1) + 1;
            term = sign * std::ldexp(odd, binade - 66);
          } else {
            const double midpoint = std::ldexp(static_cast<double>(whole(1 << 28, (1 << 30) - 1)) * 2 + 1, binade - 55);
            term = sign * (midpoint + std::ldexp(whole(-3, 3), binade - 66));
          }
          break;
        }
        case 7:
          term = std::ldexp(uniform(-1, 1), binade - 25);
          if (whole(0, 40) == 0) {
            const double steps = 0x1.4p52 + 0x1p11 + (whole(0, 1) ? 1 : -1);  // half 64-bit steps
            term = -std::ldexp(steps, binade - 66);
          }
          if (whole(0, 200) == 0) term *= 1e6;
          break;
      }
    }
    double start = t % 3 == 0 ? 0.0 : uniform(-1e6, 1e6);
    // Just inside the binade, low or high end, either sign.
    if (kind >= 5 && kind <= 7) {
      start = std::ldexp(whole(0, 1) ? 1 + uniform(0, 1e-5) : 2 - uniform(0, 1e-5), binade) * (whole(0, 1) ? 1 : -1);
    } else if (kind >= 8) {
      start = std::ldexp(uniform(1, 2), binade) * (whole(0, 1) ? 1 : -1);
    }
    double expected = start;
    for (double term : terms) expected = static_cast<double>(4 * static_cast<ext>(term) + expected);
    std::vector<double> four_terms;
    for (double term : terms) four_terms.push_back(4 * term);  // exact
    const double actual = avx2::chain_sum(four_terms.data(), four_terms.size(), start);
    ASSERT_TRUE(same_bits(actual, expected)) << "case " << t << ": " << actual << " for " << expected;
    // The same with runs formed ahead for a binade: the start's, a
    // neighbour's (a wrong guess), or none.
    const double guess_from = t % 4 == 0 ? start * 2 : t % 4 == 1 ? 0.0 : start;
    avx2::BinadeSteps steps;
    avx2::binade_steps(four_terms.data(), four_terms.size(), avx2::sum_binade(guess_from), steps);
    const double ahead = avx2::add_binade_steps(steps, four_terms.data(), four_terms.size(), start);
    ASSERT_TRUE(same_bits(ahead, expected)) << "case " << t << " ahead: " << ahead << " for " << expected;
  }
}

// The bulge's whole-number terms totalled four at a time: the same totals
// as nearbyint term by term (halves round to even), and a term out of range
// anywhere (not below 2^30, or not a number) refused without a flag.
TEST_F(CellKernelTest, WholeTermTotalsAgreeWithTheTermsOneByOne) {
  for (int t = 0; t < 400; ++t) {
    std::vector<double> terms(static_cast<std::size_t>(whole(0, 41)));
    for (double& term : terms) {
      term = t % 2 == 0 ? uniform(-0x1p30, 0x1p30) * 0.999 : whole(-1000, 1000) * 0.5;
    }
    long long expected_total = 0;
    long long expected_magnitude = 0;
    for (double term : terms) {
      const auto whole_term = static_cast<long long>(std::nearbyint(term));
      expected_total += whole_term;
      expected_magnitude += whole_term < 0 ? -whole_term : whole_term;
    }
    long long total = -1;
    long long magnitude = -1;
    ASSERT_TRUE(avx2::whole_term_totals(terms.data(), terms.size(), total, magnitude));
    EXPECT_EQ(total, expected_total) << "case " << t;
    EXPECT_EQ(magnitude, expected_magnitude) << "case " << t;
    if (terms.empty()) continue;
    for (const double bad : {0x1p30, -0x1p31, std::nan(""), HUGE_VAL}) {
      std::vector<double> refused = terms;
      refused[static_cast<std::size_t>(whole(0, static_cast<int>(terms.size()) - 1))] = bad;
      std::feclearexcept(FE_ALL_EXCEPT);
      EXPECT_FALSE(avx2::whole_term_totals(refused.data(), refused.size(), total, magnitude));
      EXPECT_FALSE(faults_pending());
    }
  }
}

// The same term added many times, with the runs inside one binade taken at once.
TEST(RepeatedSum, AgreesWithTheStepsOneByOne) {
  std::mt19937_64 random(7);
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  const auto whole = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int t = 0; t < 20000; ++t) {
    // Near the bottom of the range the sums' last place is a subnormal unit.
    double term = std::ldexp(uniform(0.5, 1), t % 10 == 0 ? whole(-1074, -1015) : whole(-60, 160));
    if (t % 3 == 0) term = -term;
    // Few bits in the term: increments that tie and alternate.
    if (t % 7 == 0) term = std::ldexp(std::round(std::ldexp(term, 8 - std::ilogb(term))), std::ilogb(term) - 8);
    const double start = t % 5 == 0 ? 0.0 : std::ldexp(uniform(-1, 1), std::ilogb(term) + whole(-5, 30));
    const auto count = static_cast<std::uint64_t>(whole(0, 5000));
    double expected = start;
    for (std::uint64_t i = 0; i < count; ++i) expected = static_cast<double>(4 * static_cast<ext>(term) + expected);
    const double actual = repeated_sum(term, count, start);
    ASSERT_TRUE(same_bits(actual, expected)) << "case " << t << ": " << actual << " for " << expected;
  }
  // A long run through many binades, and one into the overflow.
  double expected = 0;
  for (int i = 0; i < 3000000; ++i) expected = static_cast<double>(4 * static_cast<ext>(1.234e40) + expected);
  EXPECT_TRUE(same_bits(repeated_sum(1.234e40, 3000000, 0), expected));
  clear_faults();
  EXPECT_TRUE(std::isinf(repeated_sum(1e307, 100, 0)));
  EXPECT_TRUE(faults_pending());
  clear_faults();
}

}  // namespace
}  // namespace tirvanox::detail
