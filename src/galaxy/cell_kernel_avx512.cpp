/*
 * Computes, eight columns per vector and in doubles alone, the pull of a ring's cells, bit for bit
 * as 80-bit arithmetic would, or flags the cell. prepare_columns forms the per-column distances,
 * squares and hazard bytes that cell_pulls takes through a CellBlock. Hazards travel with the
 * arithmetic as lane masks and end as a list of positions the caller must recompute.
 * increments_in_binade serves the later summation, turning terms into amounts that fit any sum in
 * one binade. Callers need available() to return true first, since the other functions run AVX-512
 * instructions unconditionally.
 */
#include "galaxy/cell_kernel_avx512.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

// The steps, their order and their constants are those of
// cell_kernel_avx2.cpp, which says why each one gives the 80-bit result; only
// the vector width differs. Lanes past a block's last column hold copies of
// that column, so that they raise no flag the real columns would not.

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,fma")

namespace tirvanox::detail::avx512 {

namespace {

using V = __m512d;
using I = __m512i;
using M = __mmask8;

constexpr long long kExponentBits = 0x7FF0000000000000LL;
// The bit pattern of 2^e: exponent_field(0) is 1023 << 52, the double 1.0. Ranges can then be
// tested by integer comparison.
constexpr long long exponent_field(int e) { return (1023LL + e) << 52; }
constexpr long long kSquareLow = exponent_field(-200);
constexpr long long kSquareHigh = exponent_field(400);
constexpr long long kLinearLow = exponent_field(-100);
constexpr long long kLinearHigh = exponent_field(200);
// Low parts reach 63 binades below their high parts. With the squares at most 37 binades apart,
// their sum in add64 needs fewer than 53 bits and stays exact.
constexpr long long kSquareSpread = 37LL << 52;

inline V splat(double x) { return _mm512_set1_pd(x); }
inline I splat64(long long x) { return _mm512_set1_epi64(x); }
inline V as_double(I x) { return _mm512_castsi512_pd(x); }
inline I as_int(V x) { return _mm512_castpd_si512(x); }
inline V absolute(V x) { return _mm512_abs_pd(x); }
inline I exponent_of(V x) { return _mm512_and_si512(as_int(x), splat64(kExponentBits)); }
// GCC 12's forms of these intrinsics start from an undefined vector, which it
// then reports as maybe uninitialized; their masked forms with every lane
// taken are the same instructions.
constexpr M kAll = 0xFF;
inline V minimum(V a, V b) { return _mm512_mask_min_pd(a, kAll, a, b); }
inline V maximum(V a, V b) { return _mm512_mask_max_pd(a, kAll, a, b); }
inline V square_root(V a) { return _mm512_mask_sqrt_pd(a, kAll, a); }
inline I lesser(I a, I b) { return _mm512_mask_min_epi64(a, kAll, a, b); }
inline I greater(I a, I b) { return _mm512_mask_max_epi64(a, kAll, a, b); }

// The first `valid` lanes (1 to 8).
inline M first_lanes(std::uint32_t valid) { return static_cast<M>((1u << valid) - 1); }

// Eight doubles from p, or the first `valid` and copies of the last of them.
inline V load(const double* p, std::uint32_t valid) {
  if (valid == 8) return _mm512_loadu_pd(p);
  // Masked-off lanes are not read, so a short tail touches nothing past p[valid - 1]; valid must
  // be at least 1.
  return _mm512_mask_loadu_pd(splat(p[valid - 1]), first_lanes(valid), p);
}

// Both ends are allowed. Zero and subnormals have field 0, below low; infinities and NaN have
// field 0x7FF, above high.
inline M out_of_range(I exponent, long long low, long long high) {
  return _mm512_cmpgt_epi64_mask(splat64(low), exponent) | _mm512_cmpgt_epi64_mask(exponent, splat64(high));
}

// The exponent field of the exact h + r, from h's bits. It differs from h's own when h is a power
// of two and r points towards zero: for 1.0 and a negative r, bits - 1 has the field of 0.5.
// Without kSigned, h must be positive.
template <bool kSigned>
inline I binade_of(I bits, V r) {
  const I direction = kSigned ? _mm512_xor_si512(as_int(r), bits) : as_int(r);
  const M toward_zero = _mm512_cmplt_epi64_mask(direction, _mm512_setzero_si512());
  return _mm512_and_si512(_mm512_mask_sub_epi64(bits, toward_zero, bits, splat64(1)), splat64(kExponentBits));
}

// Rounds r so that h + r fits a 64-bit significand. In binade e the magic is 1.5 * 2^(e-11), whose
// spacing 2^(e-63) is that significand's last place. Needs round-to-nearest, and the two steps
// must not be reassociated.
template <bool kSigned>
inline V round64(V h, V r) {
  const I exponent = binade_of<kSigned>(as_int(h), r);
  const V magic = as_double(_mm512_sub_epi64(exponent, splat64((11LL << 52) - (1LL << 51))));
  return _mm512_sub_pd(_mm512_add_pd(r, magic), magic);
}

// h is already the twice-rounded result unless r could first round onto a tie. The limit is
// 2^(e-53) - 2^(e-63), half a double's spacing less one 64-bit unit, which also leaves room for
// error in an approximate r.
template <bool kSigned>
inline V double_round(V h, V r, M& hazard) {
  const I exponent = binade_of<kSigned>(as_int(h), r);
  const V limit = as_double(_mm512_sub_epi64(exponent, splat64((54LL << 52) - (0x1FFLL << 43))));
  hazard |= _mm512_cmp_pd_mask(absolute(r), limit, _CMP_GE_OQ);
  return h;
}

// Knuth's two-sum: the exact error of a + b, whichever operand is larger.
inline V two_sum_error(V a, V b, V s) {
  const V bb = _mm512_sub_pd(s, a);
  return _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(b, bb));
}

// Adds two nonnegative extended values. Taking the larger operand from s first makes e exact, and
// the low parts join before the single rounding to 64 bits, as in one x87 addition.
inline V add64(V ah, V al, V bh, V bl, V& h) {
  const V s = _mm512_add_pd(ah, bh);
  const V e = _mm512_sub_pd(minimum(ah, bh), _mm512_sub_pd(s, maximum(ah, bh)));
  const V t = _mm512_add_pd(_mm512_add_pd(e, al), bl);
  h = _mm512_add_pd(s, t);
  const V r = _mm512_add_pd(_mm512_sub_pd(s, h), t);
  return round64<false>(h, r);
}

// Returns what rounding q + c into h lost; c must not exceed q in magnitude.
inline V settle(V q, V c, V& h) {
  h = _mm512_add_pd(q, c);
  return _mm512_add_pd(_mm512_sub_pd(q, h), c);
}

// Eight columns at one layer per vector, kGroups layers side by side.
struct Columns {
  V dx, dxdx_high, dxdx_low, yy_high, yy_low;
};

template <int kGroups>
struct Groups {
  V zz_high[kGroups], zz_low[kGroups];
  // Starts as the column flags; group_pulls only adds to it.
  M hazard[kGroups];
  V pull[kGroups];
};

// Forms mass / d^2 * dx / d, where d is the root of the three squares, rounding to double after
// the root and after each division. Each loop takes one stage through all groups, so their
// independent chains interleave.
template <int kGroups>
inline void group_pulls(const Columns& c, Groups<kGroups>& g, V mass) {
  V s1[kGroups], l1[kGroups], s2[kGroups], l2[kGroups];
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) l1[i] = add64(g.zz_high[i], g.zz_low[i], c.dxdx_high, c.dxdx_low, s1[i]);
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) l2[i] = add64(s1[i], l1[i], c.yy_high, c.yy_low, s2[i]);
  V inverse[kGroups], distance[kGroups];
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) {
    const V q0 = square_root(s2[i]);
    inverse[i] = _mm512_div_pd(splat(1.0), q0);
    // The fused step leaves s2 - q0 * q0 without an intermediate rounding; rho / (2 * q0) is then
    // the correction to the root.
    const V rho = _mm512_add_pd(_mm512_fnmadd_pd(q0, q0, s2[i]), l2[i]);
    V h3;
    const V r3 = settle(q0, _mm512_mul_pd(_mm512_mul_pd(rho, inverse[i]), splat(0.5)), h3);
    distance[i] = double_round<false>(h3, r3, g.hazard[i]);
  }
#pragma GCC unroll 5
  for (int i = 0; i < kGroups; ++i) {
    const V d = distance[i];
    const V d2 = _mm512_mul_pd(d, d);
    const V d2_low = round64<false>(d2, _mm512_fmsub_pd(d, d, d2));
    // A Newton step turns the inverse of q0 into that of the rounded d, sparing a second division.
    const V inverse_distance = _mm512_fmadd_pd(inverse[i], _mm512_fnmadd_pd(d, inverse[i], splat(1.0)), inverse[i]);
    const V inverse_d2 = _mm512_mul_pd(inverse_distance, inverse_distance);
    const V q5 = _mm512_mul_pd(mass, inverse_d2);
    const V rho5 = _mm512_fnmadd_pd(q5, d2_low, _mm512_fnmadd_pd(q5, d2, mass));
    V h5;
    const V r5 = settle(q5, _mm512_mul_pd(rho5, inverse_d2), h5);
    const V per_square = double_round<false>(h5, r5, g.hazard[i]);
    const V t6 = _mm512_mul_pd(per_square, c.dx);
    // dx may be negative, so the signed forms are needed from here on.
    const V t6_low = round64<true>(t6, _mm512_fmsub_pd(per_square, c.dx, t6));
    const V q7 = _mm512_mul_pd(t6, inverse_distance);
    const V rho7 = _mm512_add_pd(_mm512_fnmadd_pd(q7, d, t6), t6_low);
    V h7;
    const V r7 = settle(q7, _mm512_mul_pd(rho7, inverse_distance), h7);
    g.pull[i] = _mm512_mul_pd(double_round<true>(h7, r7, g.hazard[i]), splat(4.0));
  }
}

template <int kGroups>
std::size_t grouped_cell_pulls(const avx2::CellBlock& block, double* out, std::uint32_t* hazards) {
  const V mass = splat(block.cell_mass_kg);
  const std::uint64_t layers = block.layers;
  std::size_t hazard_count = 0;
  Groups<kGroups> g;
  for (std::uint32_t a = 0; a < block.columns; a += 8) {
    const std::uint32_t valid = block.columns - a < 8 ? block.columns - a : 8;
    const Columns c{load(block.dx_km + a, valid), load(block.dxdx_high + a, valid), load(block.dxdx_low + a, valid),
                    load(block.yy_high + a, valid), load(block.yy_low + a, valid)};
    const __m128i column_bytes = _mm_maskz_loadu_epi8(static_cast<__mmask16>(first_lanes(valid)), block.column_hazard + a);
    const I column_flags = _mm512_maskz_cvtepu8_epi64(kAll, column_bytes);
    const M column_hazard = _mm512_test_epi64_mask(column_flags, column_flags);
    const M lanes_valid = first_lanes(valid);
    double* column_out = out + static_cast<std::size_t>(a) * layers;
    for (std::uint64_t k = 0; k < layers; k += kGroups) {
      // With 7 layers and kGroups 4, the second pass has k = 4 and filled = 3; the fourth group's
      // result is not written.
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
        alignas(64) double lane[8];
        _mm512_store_pd(lane, g.pull[i]);
        for (std::uint32_t j = 0; j < valid; ++j) cell[j * layers] = lane[j];
        // Padding lanes can raise hazards too, but have no position in out.
        unsigned flagged = static_cast<unsigned>(g.hazard[i] & lanes_valid);
        while (flagged != 0) {
          const auto j = static_cast<std::uint32_t>(__builtin_ctz(flagged));
          flagged &= flagged - 1;
          // With 7 layers, a = 8, j = 2, k = 4 and i = 1 give 10 * 7 + 5 = 75. Positions are 32
          // bits wide, which bounds columns * layers.
          hazards[hazard_count++] = static_cast<std::uint32_t>((a + j) * layers + k + static_cast<std::uint64_t>(i));
        }
      }
    }
  }
  return hazard_count;
}

}  // namespace

void prepare_columns(const double* x_km, const double* yy_high, std::uint32_t count, double distance_km,
                     double zz_smallest, double zz_largest, double* dx_km, double* dxdx_high, double* dxdx_low,
                     std::uint8_t* hazard) {
  const V d = splat(distance_km);
  const I zz_low_exponent = exponent_of(splat(zz_smallest));
  const I zz_high_exponent = exponent_of(splat(zz_largest));
  for (std::uint32_t a = 0; a < count; a += 8) {
    const std::uint32_t valid = count - a < 8 ? count - a : 8;
    const M lanes = first_lanes(valid);
    const V x = load(x_km + a, valid);
    // distance - x, rounded to 64 bits and then to double.
    const V minus_x = _mm512_sub_pd(_mm512_setzero_pd(), x);
    const V s = _mm512_add_pd(d, minus_x);
    M risky = out_of_range(exponent_of(s), kLinearLow, kLinearHigh);
    // The error is exact here, so both roundings are really carried out, ties included, and no
    // hazard test is needed.
    const V dx = _mm512_add_pd(s, round64<true>(s, two_sum_error(d, minus_x, s)));
    // dx * dx in the extended format.
    const V square = _mm512_mul_pd(dx, dx);
    const V square_low = round64<false>(square, _mm512_fmsub_pd(dx, dx, square));
    const I dx_exponent = exponent_of(dx);
    const I square_exponent = exponent_of(square);
    const I yy_exponent = exponent_of(load(yy_high + a, valid));
    risky |= out_of_range(dx_exponent, kLinearLow, kLinearHigh);
    // Not implied by the test on dx: 1.5 * 2^200 passes that one, but its square, 1.125 * 2^401,
    // fails here.
    risky |= out_of_range(square_exponent, kSquareLow, kSquareHigh);
    risky |= out_of_range(yy_exponent, kSquareLow, kSquareHigh);
    // The window of the column's squares: z*z of every layer, dx*dx, y*y.
    const I lowest = lesser(lesser(zz_low_exponent, square_exponent), yy_exponent);
    const I highest = greater(greater(zz_high_exponent, square_exponent), yy_exponent);
    // A difference of 37 binades passes, 38 is flagged.
    risky |= _mm512_cmpgt_epi64_mask(_mm512_sub_epi64(highest, lowest), splat64(kSquareSpread));
    _mm512_mask_storeu_pd(dx_km + a, lanes, dx);
    _mm512_mask_storeu_pd(dxdx_high + a, lanes, square);
    _mm512_mask_storeu_pd(dxdx_low + a, lanes, square_low);
    // One byte per column: 1 where risky.
    const __m128i bytes = _mm512_mask_cvtepi64_epi8(_mm_setzero_si128(), kAll, _mm512_maskz_set1_epi64(risky, 1));
    _mm_mask_storeu_epi8(hazard + a, static_cast<__mmask16>(lanes), bytes);
  }
}

// Stops before the first term whose amount could depend on the sum. For e = 0 the spacing is
// 2^-52, so a term of 2.25 * 2^-52 adds 2 * 2^-52 to any sum that stays in [1, 2).
BinadeIncrements increments_in_binade(const double* four_terms, std::size_t n, long long exponent) {
  const V u_magic = as_double(splat64(exponent + (1LL << 51)));     // 1.5 2^e
  const V term_limit = as_double(splat64(exponent - (2LL << 52)));  // 2^(e-2)
  // Half the spacing, 2^(e-53), less half a 64-bit unit, 2^(e-64). From there up a remainder can
  // round onto the tie, where the even rule looks at the sum.
  const V near_tie = _mm512_mul_pd(as_double(splat64(exponent - (64LL << 52))), splat(2047));
  V total = _mm512_setzero_pd();
  V spread = _mm512_setzero_pd();
  BinadeIncrements run;
  for (std::size_t i = 0; i < n; i += 8) {
    const auto valid = static_cast<std::uint32_t>(n - i < 8 ? n - i : 8);
    // Lanes past the end are zeros: no increment, nothing refused.
    const V a = valid == 8 ? _mm512_loadu_pd(four_terms + i) : _mm512_maskz_loadu_pd(first_lanes(valid), four_terms + i);
    // The unordered comparison refuses NaN as well. Smaller terms keep a + u_magic within 1.25 to
    // 1.75 times 2^e, where the spacing is 2^(e-52).
    const M big = _mm512_cmp_pd_mask(absolute(a), term_limit, _CMP_NLT_UQ);
    V d = _mm512_sub_pd(_mm512_add_pd(a, u_magic), u_magic);
    const M tie = _mm512_cmp_pd_mask(absolute(_mm512_sub_pd(a, d)), near_tie, _CMP_GE_OQ);
    const unsigned refused = static_cast<unsigned>((big | tie) & first_lanes(valid));
    if (refused != 0) {
      // The lanes before the first refused one still count.
      const auto first = static_cast<unsigned>(__builtin_ctz(refused));
      // For refused = 0b01001000, first is 3: lanes 0 to 2 count and steps is i + 3. If first is
      // 0, this vector adds nothing.
      d = _mm512_maskz_mov_pd(static_cast<M>((1u << first) - 1), d);
      total = _mm512_add_pd(total, d);
      spread = _mm512_add_pd(spread, absolute(d));
      run.steps = i + first;
      run.refused = true;
      break;
    }
    total = _mm512_add_pd(total, d);
    spread = _mm512_add_pd(spread, absolute(d));
  }
  if (!run.refused) run.steps = n;
  alignas(64) double lane_total[8], lane_spread[8];
  _mm512_store_pd(lane_total, total);
  _mm512_store_pd(lane_spread, spread);
  // Increments are multiples of 2^(e-52), so lane order does not matter while their magnitudes
  // total at most 2^(e+1).
  for (int lane = 0; lane < 8; ++lane) {
    run.increment += lane_total[lane];
    run.spread += lane_spread[lane];
  }
  return run;
}

std::size_t cell_pulls(const avx2::CellBlock& block, double* out, std::uint32_t* hazards) {
  switch (avx2::layer_groups(block.layers)) {
    case 5:
      return grouped_cell_pulls<5>(block, out, hazards);
    case 4:
      return grouped_cell_pulls<4>(block, out, hazards);
    case 3:
      return grouped_cell_pulls<3>(block, out, hazards);
    // layer_groups gives 2 to 5, so this is the case of 2.
    default:
      return grouped_cell_pulls<2>(block, out, hazards);
  }
}

}  // namespace tirvanox::detail::avx512

#pragma GCC pop_options

namespace tirvanox::detail::avx512 {

// Placed after pop_options so that the check itself is not built for AVX-512. The answer is fixed
// at the first call; setting TIRVANOX_VECTOR_BITS to 256 later has no effect.
bool available() {
  static const bool usable = [] {
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && avx2::available())) {
      return false;
    }
    const char* bits = std::getenv("TIRVANOX_VECTOR_BITS");
    return bits == nullptr || std::strcmp(bits, "256") != 0;
  }();
  return usable;
}

}  // namespace tirvanox::detail::avx512
