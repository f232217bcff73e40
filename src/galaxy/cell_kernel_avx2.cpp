#include "galaxy/cell_kernel_avx2.h"

#include "galaxy/cell_kernel_avx512.h"

#include <immintrin.h>

// How the extended arithmetic is reproduced. An extended value X is kept as
// two doubles h + l whose sum is exactly X. The exact result v of an
// operation on such values is found as h + r, h the double nearest v and r
// the rest (exact for sums and products through two-sum and fused
// multiply-add, within a few 2^-100 of h for square roots and quotients after
// one correction step). In h's binade the 64-bit significand has the step
// g = ulp(h) / 2^11, and since h is a multiple of 2^11 g, rounding v to 64 bits
// is rounding r to a multiple of g, ties to even: h + round(r / g) g. Rounding
// that to double is one double addition. The way fails only when r / g lies
// within the error of r of a half-integer, when h is a power of two (v may
// then lie in the binade below) or when a value leaves the range where no
// step under- or overflows; such a lane is reported as a hazard.

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace tirvanox::detail::avx2 {

namespace {

using V = __m256d;
using I = __m256i;

constexpr long long kExponentBits = 0x7FF0000000000000LL;
constexpr long long kFractionBits = 0x000FFFFFFFFFFFFFLL;
constexpr long long exponent_field(int e) { return (1023LL + e) << 52; }
// The inputs of a cell lie in these ranges (else the x87 takes the cell):
// z*z, dx*dx and y*y in 2^-200 .. 2^400, |dx| and the cell mass in
// 2^-100 .. 2^200. Every intermediate then lies in 2^-900 .. 2^800 and every
// rest of a product is a multiple of at least 2^-1000: nothing under- or
// overflows. z*z, dx*dx and y*y of a column must also lie within 2^37 of each
// other: then every partial sum of their additions is exact (see add64).
constexpr long long kSquareLow = exponent_field(-200);
constexpr long long kSquareHigh = exponent_field(400);
constexpr long long kLinearLow = exponent_field(-100);
constexpr long long kLinearHigh = exponent_field(200);
constexpr long long kSquareSpread = 37LL << 52;
// The running sums allow 2^-900 .. 2^900.
constexpr long long kSumLow = exponent_field(-900);
constexpr long long kSumHigh = exponent_field(900);

inline V splat(double x) { return _mm256_set1_pd(x); }
inline I splat64(long long x) { return _mm256_set1_epi64x(x); }
inline V as_double(I x) { return _mm256_castsi256_pd(x); }
inline I as_int(V x) { return _mm256_castpd_si256(x); }
inline V absolute(V x) { return _mm256_andnot_pd(splat(-0.0), x); }

// Lanes (all ones) where the exponent field lies outside [low, high].
inline I out_of_range(I exponent, long long low, long long high) {
  return _mm256_or_si256(_mm256_cmpgt_epi64(splat64(low), exponent), _mm256_cmpgt_epi64(exponent, splat64(high)));
}

// h + r stands for v, h the double nearest v (or within a hair of it) and r
// the rest. v lies in h's binade, except when h is a power of two and v lies
// just below it: then in the binade of the next double toward zero from h.
// So the exponent field of v's binade is that of h, or of the next double
// toward zero when r points toward zero. kSigned: h may be negative.
template <bool kSigned>
inline I binade_of(I bits, V r) {
  const I direction = kSigned ? _mm256_xor_si256(as_int(r), bits) : as_int(r);
  const I toward_zero = _mm256_cmpgt_epi64(_mm256_setzero_si256(), direction);
  return _mm256_and_si256(_mm256_add_epi64(bits, toward_zero), splat64(kExponentBits));
}

// h + r as above, h in the safe range, r exact; returns l with h + l the
// 64-bit rounding of v. C = 1.5 2^(e - 11), e the exponent of v's binade, has
// the 64-bit step g of that binade as its unit in the last place and an even
// last digit, and h is an even multiple of g: so (r + C) - C is r rounded to a
// multiple of g, ties to even, exactly as the 64-bit rounding of v rounds.
template <bool kSigned>
inline V round64(V h, V r) {
  const I exponent = binade_of<kSigned>(as_int(h), r);
  const V magic = as_double(_mm256_sub_epi64(exponent, splat64((11LL << 52) - (1LL << 51))));
  return _mm256_sub_pd(_mm256_add_pd(r, magic), magic);
}

// h + r as above (r within far less than a 64-bit step of the rest); returns
// the double that rounding v to 64 bits and then to double gives. That is h
// itself unless v lies within one 64-bit step of a midpoint between doubles
// (the midpoints of v's binade); those lanes are marked.
template <bool kSigned>
inline V double_round(V h, V r, I& hazard) {
  const I exponent = binade_of<kSigned>(as_int(h), r);
  // Half a unit in the last place of v's binade, less two 64-bit steps:
  // 2^(e - 54) (2 - 2^-9).
  const V limit = as_double(_mm256_sub_epi64(exponent, splat64((54LL << 52) - (0x1FFLL << 43))));
  hazard = _mm256_or_si256(hazard, as_int(_mm256_cmp_pd(absolute(r), limit, _CMP_GE_OQ)));
  return h;
}

// a + b = s + error exactly (any signs).
inline V two_sum_error(V a, V b, V s) {
  const V bb = _mm256_sub_pd(s, a);
  return _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(s, bb)), _mm256_sub_pd(b, bb));
}

inline I exponent_of(V x) { return _mm256_and_si256(as_int(x), splat64(kExponentBits)); }
inline I lesser(I a, I b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b)); }
inline I greater(I a, I b) { return _mm256_blendv_epi8(b, a, _mm256_cmpgt_epi64(a, b)); }

// The 64-bit rounding of (ah + al) + (bh + bl), both positive, as h + l. The
// two-sum of the positive highs: the smaller less what the sum took of it.
// Every partial sum is a multiple of the finer of the two 64-bit steps and at
// most 2 ulp(s), so exact in a double while the exponents of ah and bh lie
// within 2^37 of each other (checked per column): the rest r is exact.
inline V add64(V ah, V al, V bh, V bl, V& h) {
  const V s = _mm256_add_pd(ah, bh);
  const V e = _mm256_sub_pd(_mm256_min_pd(ah, bh), _mm256_sub_pd(s, _mm256_max_pd(ah, bh)));
  const V t = _mm256_add_pd(_mm256_add_pd(e, al), bl);
  h = _mm256_add_pd(s, t);
  const V r = _mm256_add_pd(_mm256_sub_pd(s, h), t);
  return round64<false>(h, r);
}

// q + c as h + r (c small against q).
inline V settle(V q, V c, V& h) {
  h = _mm256_add_pd(q, c);
  return _mm256_add_pd(_mm256_sub_pd(q, h), c);
}

// The lanes of a vector are four columns at one layer. kGroups layers are
// formed side by side: each is one long chain of dependent steps, and only
// several at once keep the arithmetic units busy (2 to 5, as the column's
// layers divide best).

struct Columns {
  V dx, dxdx_high, dxdx_low, yy_high, yy_low;
};

template <int kGroups>
struct Groups {
  V zz_high[kGroups], zz_low[kGroups];
  I hazard[kGroups];
  V pull[kGroups];
};

// The pulls of the groups' cells (the plain ring's cell_pull).
template <int kGroups>
inline void group_pulls(const Columns& c, Groups<kGroups>& g, V mass) {
  V s1[kGroups], l1[kGroups], s2[kGroups], l2[kGroups];
  // (z*z + dx*dx) + y*y
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) l1[i] = add64(g.zz_high[i], g.zz_low[i], c.dxdx_high, c.dxdx_low, s1[i]);
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) l2[i] = add64(s1[i], l1[i], c.yy_high, c.yy_low, s2[i]);
  // The square root, then the cell distance as a double.
  V inverse[kGroups], distance[kGroups];
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) {
    const V q0 = _mm256_sqrt_pd(s2[i]);
    inverse[i] = _mm256_div_pd(splat(1.0), q0);
    // s2 - q0^2 is exact for the nearest q0 (the fused multiply-add forms it
    // exactly), the 64-bit rest l2 added.
    const V rho = _mm256_add_pd(_mm256_fnmadd_pd(q0, q0, s2[i]), l2[i]);
    V h3;
    const V r3 = settle(q0, _mm256_mul_pd(_mm256_mul_pd(rho, inverse[i]), splat(0.5)), h3);
    distance[i] = double_round<false>(h3, r3, g.hazard[i]);
  }
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) {
    // Its square in the extended format.
    const V d = distance[i];
    const V d2 = _mm256_mul_pd(d, d);
    const V d2_low = round64<false>(d2, _mm256_fmsub_pd(d, d, d2));
    // 1 / distance to about a unit of the last place, and its square.
    const V inverse_distance = _mm256_fmadd_pd(inverse[i], _mm256_fnmadd_pd(d, inverse[i], splat(1.0)), inverse[i]);
    const V inverse_d2 = _mm256_mul_pd(inverse_distance, inverse_distance);
    // mass / distance^2, stored as a double.
    const V q5 = _mm256_mul_pd(mass, inverse_d2);
    const V rho5 = _mm256_fnmadd_pd(q5, d2_low, _mm256_fnmadd_pd(q5, d2, mass));
    V h5;
    const V r5 = settle(q5, _mm256_mul_pd(rho5, inverse_d2), h5);
    const V per_square = double_round<false>(h5, r5, g.hazard[i]);
    // (m/d^2 * dx) in the extended format.
    const V t6 = _mm256_mul_pd(per_square, c.dx);
    const V t6_low = round64<true>(t6, _mm256_fmsub_pd(per_square, c.dx, t6));
    // ... / distance, stored as a double.
    const V q7 = _mm256_mul_pd(t6, inverse_distance);
    const V rho7 = _mm256_add_pd(_mm256_fnmadd_pd(q7, d, t6), t6_low);
    V h7;
    const V r7 = settle(q7, _mm256_mul_pd(rho7, inverse_distance), h7);
    // The four mirror images' pull: exact, the pull lies far below overflow.
    g.pull[i] = _mm256_mul_pd(double_round<true>(h7, r7, g.hazard[i]), splat(4.0));
  }
}

}  // namespace

void prepare_columns(const double* x_km, const double* yy_high, std::uint32_t count, double distance_km,
                     double zz_smallest, double zz_largest, double* dx_km, double* dxdx_high, double* dxdx_low,
                     std::uint8_t* hazard) {
  const V d = splat(distance_km);
  const I zz_low_exponent = exponent_of(splat(zz_smallest));
  const I zz_high_exponent = exponent_of(splat(zz_largest));
  for (std::uint32_t a = 0; a < count; a += 4) {
    const V x = _mm256_loadu_pd(x_km + a);
    I risky = _mm256_setzero_si256();
    // distance - x, rounded to 64 bits and then to double.
    const V minus_x = _mm256_sub_pd(_mm256_setzero_pd(), x);
    const V s = _mm256_add_pd(d, minus_x);
    const I s_exponent = exponent_of(s);
    risky = _mm256_or_si256(risky, out_of_range(s_exponent, kLinearLow, kLinearHigh));
    const V dx = _mm256_add_pd(s, round64<true>(s, two_sum_error(d, minus_x, s)));
    // dx * dx in the extended format.
    const V square = _mm256_mul_pd(dx, dx);
    const V square_low = round64<false>(square, _mm256_fmsub_pd(dx, dx, square));
    const I dx_exponent = exponent_of(dx);
    const I square_exponent = exponent_of(square);
    const I yy_exponent = exponent_of(_mm256_loadu_pd(yy_high + a));
    risky = _mm256_or_si256(risky, out_of_range(dx_exponent, kLinearLow, kLinearHigh));
    risky = _mm256_or_si256(risky, out_of_range(square_exponent, kSquareLow, kSquareHigh));
    risky = _mm256_or_si256(risky, out_of_range(yy_exponent, kSquareLow, kSquareHigh));
    // The window of the column's squares: z*z of every layer, dx*dx, y*y.
    const I lowest = lesser(lesser(zz_low_exponent, square_exponent), yy_exponent);
    const I highest = greater(greater(zz_high_exponent, square_exponent), yy_exponent);
    risky = _mm256_or_si256(risky, _mm256_cmpgt_epi64(_mm256_sub_epi64(highest, lowest), splat64(kSquareSpread)));
    _mm256_storeu_pd(dx_km + a, dx);
    _mm256_storeu_pd(dxdx_high + a, square);
    _mm256_storeu_pd(dxdx_low + a, square_low);
    const int lanes = _mm256_movemask_pd(as_double(risky));
    for (int lane = 0; lane < 4; ++lane) hazard[a + lane] = static_cast<std::uint8_t>((lanes >> lane) & 1);
  }
}

bool ring_in_range(double cell_mass_kg, double zz_smallest, double zz_largest) {
  const auto exponent = [](double x) {
    long long bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits & kExponentBits;
  };
  const long long mass = exponent(cell_mass_kg);
  return cell_mass_kg > 0 && mass >= kLinearLow && mass <= kLinearHigh && zz_smallest > 0 &&
         exponent(zz_smallest) >= kSquareLow && exponent(zz_largest) <= kSquareHigh;
}

namespace {

template <int kGroups>
std::size_t grouped_cell_pulls(const CellBlock& block, double* out, std::uint32_t* hazards) {
  const V mass = splat(block.cell_mass_kg);
  const std::uint64_t layers = block.layers;
  std::size_t hazard_count = 0;
  Groups<kGroups> g;
  for (std::uint32_t a = 0; a < block.columns; a += 4) {
    const std::uint32_t valid = block.columns - a < 4 ? block.columns - a : 4;
    const Columns c{_mm256_loadu_pd(block.dx_km + a), _mm256_loadu_pd(block.dxdx_high + a),
                    _mm256_loadu_pd(block.dxdx_low + a), _mm256_loadu_pd(block.yy_high + a),
                    _mm256_loadu_pd(block.yy_low + a)};
    std::uint32_t column_hazards;
    __builtin_memcpy(&column_hazards, block.column_hazard + a, sizeof column_hazards);
    const I column_hazard = _mm256_cmpgt_epi64(
        _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(column_hazards))), _mm256_setzero_si256());
    double* column_out = out + static_cast<std::size_t>(a) * layers;
    for (std::uint64_t k = 0; k < layers; k += kGroups) {
      const int filled = layers - k < kGroups ? static_cast<int>(layers - k) : kGroups;
#pragma GCC unroll 5
      for (int i = 0; i < kGroups; ++i) {
        // Groups beyond the last layer repeat the first one.
        const std::uint64_t layer = k + (i < filled ? i : 0);
        g.zz_high[i] = splat(block.zz_high[layer]);
        g.zz_low[i] = splat(block.zz_low[layer]);
        g.hazard[i] = column_hazard;
      }
      group_pulls(c, g, mass);
      for (int i = 0; i < filled; ++i) {
        // Lane j belongs to column a + j: out[(a + j) * layers + k + i].
        double* cell = column_out + k + static_cast<std::uint64_t>(i);
        const __m128d low = _mm256_castpd256_pd128(g.pull[i]);
        const __m128d high = _mm256_extractf128_pd(g.pull[i], 1);
        _mm_storel_pd(cell, low);
        if (valid > 1) _mm_storeh_pd(cell + layers, low);
        if (valid > 2) _mm_storel_pd(cell + 2 * layers, high);
        if (valid > 3) _mm_storeh_pd(cell + 3 * layers, high);
        const int lanes = _mm256_movemask_pd(as_double(g.hazard[i])) & ((1 << valid) - 1);
        if (lanes != 0) {
          for (std::uint32_t lane = 0; lane < valid; ++lane) {
            if ((lanes >> lane) & 1) {
              hazards[hazard_count++] =
                  static_cast<std::uint32_t>((a + lane) * layers + k + static_cast<std::uint64_t>(i));
            }
          }
        }
      }
    }
  }
  return hazard_count;
}

}  // namespace

std::size_t cell_pulls(const CellBlock& block, double* out, std::uint32_t* hazards) {
  switch (layer_groups(block.layers)) {
    case 5:
      return grouped_cell_pulls<5>(block, out, hazards);
    case 4:
      return grouped_cell_pulls<4>(block, out, hazards);
    case 3:
      return grouped_cell_pulls<3>(block, out, hazards);
    default:
      return grouped_cell_pulls<2>(block, out, hazards);
  }
}

namespace {

// One step of the running sum in the 80-bit arithmetic (4 x term is exact).
inline double extended_step(double four_term, double sum) {
  return static_cast<double>(static_cast<long double>(four_term) + static_cast<long double>(sum));
}

// Marks the lanes of four steps of the double chain that the 80-bit
// arithmetic takes elsewhere: a the added amounts (4 x term, exact), b the
// sums before the steps, h the double chain's sums after them.
inline int wrong_steps(V a, V b, V h) {
  // 4 term + sum = v = h + e exactly; its 64-bit rounding is h + l.
  const V e = two_sum_error(b, a, h);
  // A sum of exactly zero is +0 (or -0 + -0) in both arithmetics.
  const I zero = _mm256_cmpeq_epi64(as_int(absolute(h)), _mm256_setzero_si256());
  const I hazard = out_of_range(exponent_of(h), kSumLow, kSumHigh);
  const I exponent = binade_of<true>(as_int(h), e);
  const V magic = as_double(_mm256_sub_epi64(exponent, splat64((11LL << 52) - (1LL << 51))));
  const V l = _mm256_sub_pd(_mm256_add_pd(e, magic), magic);
  // Rounded to double, h + l stays h while |l| is below half the spacing of
  // the doubles on l's side of h (v's binade); a tie may go either way.
  const V half_spacing = as_double(_mm256_sub_epi64(exponent, splat64(53LL << 52)));
  const I moves = as_int(_mm256_cmp_pd(absolute(l), half_spacing, _CMP_GE_OQ));
  return _mm256_movemask_pd(as_double(_mm256_andnot_si256(zero, _mm256_or_si256(hazard, moves))));
}

// While the running sum stays in the binade [2^e, 2^(e+1)) of its start s0
// (either sign), every sum is a multiple of u = 2^(e-52) and the step from s
// to the 64-bit rounding of s + a and on to double adds an amount that does
// not depend on s: s is an even multiple of the 64-bit step g = 2^(e-63), so
// the first rounding adds a rounded to a multiple of g (ties to even), and
// the second adds that rounded to a multiple of u, unless it lies exactly
// half way (then the parity of s decides: such a step is the chain's). The
// increments d are multiples of u, and with S = sum |d| below 2^(e-1) every
// partial sum of them, in any grouping, is exact: so the steps are s0 + sum d,
// formed four lanes at a time. The chain's sums stay in the binade when
// |s0| - S and |s0| + S keep two u inside it (every 64-bit value and every
// sum lies within u of a sum). The two roundings need not be formed apart:
// d, a rounded to a multiple of u at once, is the step's amount whenever
// |a - d| < u/2 - g/2, as a's rounding to a multiple of g (within g/2 of a)
// is then nearer d than any other multiple of u; a step with a nearer a
// midpoint of u (a tie among them) is left to the 80-bit arithmetic. The
// magic-number rounding to a multiple of u holds for |a| < 2^(e-2), the
// limit a term is taken up to (terms that large leave the binade within a
// few steps anyway). Near the grid's centre a ring's terms are a few
// thousandths of the sum: those rings are runs too.
struct BinadeRun {
  std::size_t steps = 0;  // that can be taken at once
  double increment = 0;   // what they add to the sum (exactly)
  double spread = 0;      // the sum of the increments' magnitudes
  bool refused = false;   // the step after them is left to the 80-bit arithmetic
};

// The steps from the start up to the first refused one, for a sum in the
// binade with exponent field `exponent` (within kSumLow .. kSumHigh).
inline BinadeRun increments_in_binade(const double* four_terms, std::size_t n, long long exponent) {
  if (avx512::available()) {
    const avx512::BinadeIncrements wide = avx512::increments_in_binade(four_terms, n, exponent);
    return BinadeRun{wide.steps, wide.increment, wide.spread, wide.refused};
  }
  const V u_magic = as_double(splat64(exponent + (1LL << 51)));     // 1.5 2^e
  const V term_limit = as_double(splat64(exponent - (2LL << 52)));  // 2^(e-2)
  // u/2 - g/2 = (2^11 - 1) 2^(e-64), exact.
  const V near_tie = _mm256_mul_pd(as_double(splat64(exponent - (64LL << 52))), splat(2047));
  V total = _mm256_setzero_pd();
  V spread = _mm256_setzero_pd();
  // The increments of a, and the lanes refused (not below the limit, not a
  // number, or a tie).
  const auto increments = [&](V a, int& refused) {
    const V big = _mm256_cmp_pd(absolute(a), term_limit, _CMP_NLT_UQ);
    const V d = _mm256_sub_pd(_mm256_add_pd(a, u_magic), u_magic);
    // a - d is exact (a's bits below u, or a less u for |a| < u).
    const V tie = _mm256_cmp_pd(absolute(_mm256_sub_pd(a, d)), near_tie, _CMP_GE_OQ);
    refused = _mm256_movemask_pd(_mm256_or_pd(big, tie));
    return d;
  };
  BinadeRun run;
  std::size_t i = 0;
  for (; i < n; i += 4) {
    const std::size_t valid = n - i < 4 ? n - i : 4;
    const I lanes = _mm256_cmpgt_epi64(splat64(static_cast<long long>(valid)), _mm256_set_epi64x(3, 2, 1, 0));
    const V a = valid == 4 ? _mm256_loadu_pd(four_terms + i) : _mm256_maskload_pd(four_terms + i, lanes);
    int refused = 0;
    V d = increments(a, refused);
    refused &= (1 << valid) - 1;
    if (refused != 0) {
      // The lanes before the first refused one still count.
      const int first = __builtin_ctz(static_cast<unsigned>(refused));
      d = _mm256_and_pd(d, as_double(_mm256_cmpgt_epi64(splat64(first), _mm256_set_epi64x(3, 2, 1, 0))));
      total = _mm256_add_pd(total, d);
      spread = _mm256_add_pd(spread, absolute(d));
      run.steps = i + static_cast<std::size_t>(first);
      run.refused = true;
      break;
    }
    total = _mm256_add_pd(total, d);
    spread = _mm256_add_pd(spread, absolute(d));
  }
  if (!run.refused) run.steps = n;
  alignas(32) double lane_total[4], lane_spread[4];
  _mm256_store_pd(lane_total, total);
  _mm256_store_pd(lane_spread, spread);
  run.spread = (lane_spread[0] + lane_spread[1]) + (lane_spread[2] + lane_spread[3]);
  run.increment = (lane_total[0] + lane_total[1]) + (lane_total[2] + lane_total[3]);
  return run;
}

// Whether every sum of the steps stays in the binade (see above), given the
// sum before them.
inline bool stays_in_binade(double sum, long long exponent, double spread) {
  if (sum_binade(sum) != exponent) return false;
  double binade_low;
  __builtin_memcpy(&binade_low, &exponent, sizeof binade_low);
  const double u = binade_low * 0x1p-52;
  const double magnitude = sum < 0 ? -sum : sum;
  return spread < binade_low * 0.5 && magnitude - spread >= binade_low + 2 * u &&
         magnitude + spread <= 2 * binade_low - 2 * u;
}

inline BinadeRun steps_in_binade(const double* four_terms, std::size_t n, double sum) {
  const long long exponent = sum_binade(sum);
  if (exponent < 0) return {};
  const BinadeRun run = increments_in_binade(four_terms, n, exponent);
  return stays_in_binade(sum, exponent, run.spread) ? run : BinadeRun{};
}

}  // namespace

// The double chain runs ahead; every group of four steps is checked some
// groups behind it (far enough that its sums have left the store queue), so
// that the checks overlap the chain's additions. A wrong step is retaken
// with the 80-bit arithmetic and the chain resumes after it.
double chain_sum(const double* four_terms, std::size_t count, double sum) {
  constexpr std::size_t kBlock = 512;
  constexpr std::size_t kLag = 4;  // groups
  // Fewer steps than this taken at once do not pay for the try.
  constexpr std::size_t kFewSteps = 16;
  constexpr std::size_t kShortChain = 64;
  // sums[i] is the sum before step i of the block, sums[i + 1] after it;
  // past the block's end it repeats the last sum.
  alignas(32) double sums[kBlock + 8];
  std::size_t done = 0;
  while (done < count) {
    std::size_t n = count - done < kBlock ? count - done : kBlock;
    const double* added = four_terms + done;
    const BinadeRun run = steps_in_binade(added, n, sum);
    if (run.steps >= kFewSteps) {
      sum += run.increment;
      done += run.steps;
      if (run.refused) {
        sum = extended_step(four_terms[done], sum);
        ++done;
      }
      continue;
    }
    // Refused at once (large terms come in runs): a short stretch of the
    // chain before the next try.
    if (run.refused && n > kShortChain) n = kShortChain;
    const std::size_t full_groups = n / 4;
    const std::size_t groups = (n + 3) / 4;
    sums[0] = sum;
    std::size_t from = 0;
    for (;;) {
      // Steps before `from` are right already; steps past the end are none.
      const auto check = [&](std::size_t group) {
        const std::size_t first = group * 4;
        const std::size_t valid = n - first < 4 ? n - first : 4;
        const V a = valid == 4
                        ? _mm256_loadu_pd(added + first)
                        : _mm256_maskload_pd(added + first, _mm256_cmpgt_epi64(splat64(static_cast<long long>(valid)),
                                                                               _mm256_set_epi64x(3, 2, 1, 0)));
        int lanes = wrong_steps(a, _mm256_load_pd(sums + first), _mm256_loadu_pd(sums + first + 1));
        lanes &= (1 << valid) - 1;
        if (from > first) lanes &= ~((1 << (from - first)) - 1);
        return lanes;
      };
      double s = sums[from];
      std::size_t j = from;
      for (; j < n && (j & 3) != 0; ++j) sums[j + 1] = s = added[j] + s;
      std::size_t checked = from / 4;
      int lanes = 0;
      for (std::size_t g = j / 4; g < full_groups; ++g) {
        const std::size_t k = g * 4;
        sums[k + 1] = s = added[k] + s;
        sums[k + 2] = s = added[k + 1] + s;
        sums[k + 3] = s = added[k + 2] + s;
        sums[k + 4] = s = added[k + 3] + s;
        // A group well behind the chain.
        if (g >= checked + kLag) {
          lanes = check(checked);
          if (lanes != 0) break;
          ++checked;
        }
      }
      if (lanes == 0) {
        for (j = full_groups * 4 > from ? full_groups * 4 : from; j < n; ++j) sums[j + 1] = s = added[j] + s;
        for (std::size_t k = n + 1; k < n + 5; ++k) sums[k] = sums[n];
        for (; checked < groups; ++checked) {
          lanes = check(checked);
          if (lanes != 0) break;
        }
      }
      if (lanes == 0) break;
      const std::size_t wrong = checked * 4 + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(lanes)));
      sums[wrong + 1] = extended_step(added[wrong], sums[wrong]);
      from = wrong + 1;
    }
    sum = sums[n];
    done += n;
  }
  return sum;
}

// Runs formed ahead end at the first one shorter than this that does not
// reach the last term.
constexpr std::size_t kShortRun = 4;

void binade_steps(const double* four_terms, std::size_t count, long long binade, BinadeSteps& out) {
  out.count = 0;
  out.binade = -1;
  if (binade < kSumLow || binade >= kSumHigh) return;
  out.binade = binade;
  for (std::size_t from = 0; from < count && out.count < BinadeSteps::kMaxRuns;) {
    const BinadeRun run = increments_in_binade(four_terms + from, count - from, binade);
    // Where the runs turn short the chain takes the rest: it steps faster
    // than runs of a few steps each.
    if (run.steps < kShortRun && from + run.steps < count) break;
    const std::size_t end = from + run.steps;
    out.runs[out.count++] = BinadeSteps::Run{run.increment, run.spread, end};
    from = end + 1;
  }
}

bool whole_term_totals(const double* four_terms, std::size_t count, long long& total_out, long long& magnitude_out) {
  const V limit = splat(0x1p30);
  I total = _mm256_setzero_si256();
  I magnitude = _mm256_setzero_si256();
  V refused = _mm256_setzero_pd();
  for (std::size_t i = 0; i < count; i += 4) {
    const std::size_t valid = count - i < 4 ? count - i : 4;
    const V a = valid == 4 ? _mm256_loadu_pd(four_terms + i)
                           : _mm256_maskload_pd(four_terms + i, _mm256_cmpgt_epi64(splat64(static_cast<long long>(valid)),
                                                                                 _mm256_set_epi64x(3, 2, 1, 0)));
    const V big = _mm256_cmp_pd(absolute(a), limit, _CMP_NLT_UQ);
    refused = _mm256_or_pd(refused, big);
    // Refused lanes count as zero, so that the conversion raises no flag;
    // the rest convert exactly (below 2^30).
    const V whole = _mm256_round_pd(_mm256_andnot_pd(big, a), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
    const __m128i terms = _mm256_cvtpd_epi32(whole);
    total = _mm256_add_epi64(total, _mm256_cvtepi32_epi64(terms));
    magnitude = _mm256_add_epi64(magnitude, _mm256_cvtepi32_epi64(_mm_abs_epi32(terms)));
  }
  if (_mm256_movemask_pd(refused) != 0) return false;
  alignas(32) long long lane_total[4], lane_magnitude[4];
  _mm256_store_si256(reinterpret_cast<I*>(lane_total), total);
  _mm256_store_si256(reinterpret_cast<I*>(lane_magnitude), magnitude);
  total_out = (lane_total[0] + lane_total[1]) + (lane_total[2] + lane_total[3]);
  magnitude_out = (lane_magnitude[0] + lane_magnitude[1]) + (lane_magnitude[2] + lane_magnitude[3]);
  return true;
}

double add_binade_steps(const BinadeSteps& steps, const double* four_terms, std::size_t count, double sum) {
  std::size_t done = 0;
  if (steps.binade >= 0) {
    for (int r = 0; r < steps.count; ++r) {
      const BinadeSteps::Run& run = steps.runs[r];
      if (!stays_in_binade(sum, steps.binade, run.spread)) break;
      sum += run.increment;
      done = run.end;
      if (done < count) sum = extended_step(four_terms[done++], sum);
    }
  }
  return done < count ? chain_sum(four_terms + done, count - done, sum) : sum;
}

}  // namespace tirvanox::detail::avx2

#pragma GCC pop_options

namespace tirvanox::detail::avx2 {

bool available() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

int layer_groups(std::uint64_t layers) {
  // The group size that leaves the fewest layers idle, the larger on a tie.
  int best = 5;
  std::uint64_t least_idle = ~std::uint64_t{0};
  for (int groups = 5; groups >= 2; --groups) {
    const auto size = static_cast<std::uint64_t>(groups);
    const std::uint64_t idle = (layers + size - 1) / size * size - layers;
    if (idle < least_idle) {
      least_idle = idle;
      best = groups;
    }
  }
  return best;
}

long long sum_binade(double sum) {
  long long bits;
  __builtin_memcpy(&bits, &sum, sizeof bits);
  const long long exponent = bits & kExponentBits;
  return exponent >= kSumLow && exponent < kSumHigh ? exponent : -1;
}

}  // namespace tirvanox::detail::avx2
