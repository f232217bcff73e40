#include "convergence/richardson.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "console/arith.h"

// Method and precision. The values are doubles from the model's runs; every
// step here is formed in long double and stored as a double, which is far
// below the size of the changes between levels (the noise floor covers the
// rounding of the values themselves).
//
// With the changes d_k = f_k - f_(k-1) between successive levels (spacing
// ratio 2), three levels give the ratio rho = d_(k-1) / d_k and, when the
// changes shrink in one direction (rho > 1), the observed order
// p = log2(rho) and the Richardson value E_k = f_k + d_k / (2^p - 1), which
// removes the leading error term C h^p exactly.
//
// The bars. Measured against grid sums whose continuum value is known (a
// uniform sphere, a uniform disk and a disk with the model's own profile and
// density weight, every table distance, 3 to 6 levels), the extrapolated
// value's error is not told by three levels, nor reliably by four: two error
// terms of different orders (the grid's second-order term and the angle
// step's near field, which dies out fast once resolved) mimic one order, or
// cross zero between the first levels and look like fast convergence. So:
//  - observed order: three successive triples (five levels or more) give
//    orders all within kOrderAgreement (0.2) of each other. The
//    extrapolations then converge, and the last one is within
//    kConfirmedSafety |E_n - E_(n-1)| of the limit (the error of E falls at
//    least as fast as the first power of the spacing). The one bar that can
//    be tight: near the true error where the extrapolations converge at the
//    order of the values, larger where the last one is far better than the
//    one before. Orders that drift are not settled, even where each differs
//    from the next by little: measured against the continuum of the model's
//    own density (bench/convergence_model_survey, five levels), orders such
//    as 1.05, 1.52, 1.53 (the default disk part at 23000 ly) or 1.21, 1.55,
//    1.55 (a disk 1000 ly thick, at 58000 ly) leave a term of lower order
//    that the last extrapolations do not show, and their spread fell 8 and
//    200 times short of the true error; orders that swing (2.09, 1.70, 1.89
//    near that disk's edge) alike. With each order within 0.5 of the next,
//    as this rule once asked, the own bars of the five-level reports of the
//    default model and four variants fell short 16 times (ten on the
//    extrapolated speed); with all three within 0.2, never, nor on six
//    levels of the five (within 0.25, once: orders 2.40, 2.51, 2.64 rising
//    at 62000 ly with a bulge of 5000 ly, the levels past the limit, the
//    spread 0.003 km/s against 0.013), nor on the grid sums of
//    bench/convergence_bar_survey with five levels. With six, one grid sum
//    misses under either test (a uniform disk at 13000 ly: orders 1.97,
//    2.00, 2.00, the last two extrapolations 1.1e-5 apart and 2.3e-5, a
//    part in 6e7, from the limit). The price: a sphere whose middle order
//    dips (1.91, 1.68, 1.97, 1.97 at 3000 ly) is unconfirmed even on six
//    levels, where the spread was 1.3 to 1.7 times its true error and the
//    conservative bar is about a hundred times.
//  - unconfirmed order (three or four levels, or orders that disagree):
//    kUnconfirmedSafety times the correction |E_n - f_n|, where the
//    correction is taken as at least a quarter of the coarser change (what
//    the last change would be at second order: an order above 2 seen on
//    three levels is as often a sign change of the error between the first
//    levels as fast convergence), and at least kConfirmedSafety
//    |E_n - E_(n-1)| where there are four levels. Conservative: its basis
//    says so.
//  - erratic (rho <= 1: the changes change sign or do not shrink; or an
//    order outside [kLowestOrder, kHighestOrder]): no extrapolation. The
//    finest value is taken, and its bar is kUnconfirmedSafety times the
//    larger of the last two changes: a sequence whose swings shrink brackets
//    its limit within the last swing, and one converging at least at first
//    order lies within its last change of the limit. Below kLowestOrder the
//    convergence is too slow for that: the bar is at least kSlowSafety times
//    the correction the observed order would make (the whole geometric tail
//    of changes shrinking at that order). Such slow orders come from what the
//    grid does not resolve yet (at the disk's edge, the near field of the
//    angle step), whose changes then shrink faster: the tail over-states the
//    rest, so its margin is smaller than the other bars'.
//  - two levels: the finer value, bar kUnconfirmedSafety |d_1| (first order
//    assumed).
// The chosen grid's bar is |f_0 - extrapolated| + the extrapolated bar.
//
// The single-direction floor. Refined one direction at a time (level 1 in
// the radial, vertical or angle direction alone), the chosen grid's value
// changes by c_r, c_v, c_a; for a term that converges at any positive order
// the change is less than the term itself. Where those changes have opposite
// signs, the refinement of all directions together can barely move although
// each term is large: the levels' changes then understate the error (measured
// against the continuum of the model's own density, on a disk 1000 ly thick
// with three levels: radial +0.36 and angle -0.39 km/s at 17000 ly, all
// directions -0.02 and +0.10, the chosen grid 0.43 km/s off, its bar 0.38).
// Such a balance does not last: the terms fall at different rates. So the
// chosen grid's bar is at least |c_r| + |c_v| + |c_a|, and the extrapolated
// value's at least that less |f_0 - extrapolated| (the two bars stay
// |f_0 - extrapolated| apart). Where the changes agree in sign this floor is
// below the other bars and changes nothing; the basis column says where it
// raised them.
//
// The rounding bound. Where each value carries a rounding of its own
// whose size the grid does not shrink (the model's bulge adds its cell terms
// each rounded to a whole number: a term moves by at most 0.5, so the sum by
// at most half the terms, and each level has eight times the terms, each an
// eighth the size), bounded by r_k on level k, a change d_k no larger than
// r_k + r_(k-1) may be the roundings alone: it shows nothing of the grid's
// convergence, and no finer level is shown to be closer to the continuum.
// So the levels from the first such change on are left out where two or
// more remain before it, and the extrapolation rests on those; where fewer
// remain, all levels are taken, but with no settled order and no noise-floor
// convergence (the unconfirmed or erratic rule). Either way both bars are
// widened by what the bounds can move the extrapolated value: r_n of the
// finest level used, and for a Richardson value (r_n + r_(n-1)) / (2^p - 1)
// besides. Its basis says "rounding". The bound is rigorous but, while the
// terms are large, far above what the roundings do: on the default model
// with four levels, the fourth level's bound on the bulge speed inside the
// bulge is 3 to 5 km/s, more than its change from the third (0.7 to
// 2.6 km/s), yet the four-level extrapolation is, as a median, a two
// hundredth of its own bar from the continuum of the model's density
// (bench/convergence_model_survey). Widened by that bound with every level
// kept, the bars were 1400 times the true error; resting on the three levels
// before it, 16 times (the chosen grid's 1.7 times, from 1.2), the
// extrapolated speed 0.1 to 0.4 km/s off instead of 0.002 to 0.02. Further
// on the roundings do take over: with five levels the extrapolated bulge
// speed inside the bulge was already 0.2 to 1.1 km/s off; at the sixth level
// the median term at 7000 ly is a third of a unit and the bulge speed there
// falls from 256 to 188 km/s, and the extrapolated one, the finest level's
// as erratic, was 7 to 69 km/s off (its bars 21 to 204 km/s). Resting on
// three levels it is 0.1 to 0.4 km/s off (bars 2.3 to 5.6 km/s). On the
// five variants of the survey no bar falls short, with three to six levels,
// before or after.
//
// The angle-shaped fit, a second estimate from other runs. On the model's
// grid the three directions do not converge alike: refined one at a time,
// the radial and vertical terms are small and of second order, while the
// angle step's term dominates from the disk's inner part outwards and is far
// from any one order on the first levels (the step must first resolve the
// near field of the disk's thickness). Refining the angle alone costs only
// twice the cells a level and shows that term's shape, which the refinement
// of all directions follows closely. So the levels f_k (k < n) are fitted by
// least squares (exactly with three levels) with
//     f_k = F + alpha (a_k - a_m) + beta 2^(-p k),
// a_k the angle-alone values (k halvings of the step) and a_m, m = n + 1,
// the finest one asked for (one refinement past the finest level), p = 2 for the grid's second-order
// terms. Where no a_k - a_m rises above the rounding of the values and a
// thousandth of the levels' own changes (a body the angle step already
// resolves, such as a sphere away from its centre), the angle term is left
// out. The fit's bar is kAngleFitSafety times what it cannot tell: how far F
// moves when the other term is taken as first order (p = 1), plus the last
// angle-alone change |a_m - a_(m-1)| (the angle term's own rest). Solved by
// modified Gram-Schmidt in long double; a column left with less than 1e-9 of
// its length after the ones before it is dropped (the least-squares value of
// the others stands).
//
// The checked bar. Measured on the same sums, the fit's own bar misses in
// places: at the star's own ring, whose near field the coarse rings of the
// angle-alone runs meet differently from the refinement of all directions.
// As a check of the Richardson value it holds: |E - F| + (F's bar) holds the
// limit wherever F's bar does (the triangle inequality), and where that bar
// misses, E was far enough from F for the sum to hold it on every case
// measured with three and four levels. The smaller of it and E's own bar is
// taken: each holds where it is honest. From five levels on there is no
// check: the angle-alone runs it would take (six halvings and more) resolve
// the near field of the star's coarse ring, which the levels never meet, so
// their shape no longer follows the levels' (one miss in 70 rows with five),
// and E's own bar rests on a settled order there. Median over the table
// distances, the checked bar is 1.7 to 1.8 times the true error on the disks
// with three levels and 4.3 to 6.7 with four, against 6.1 to 6.8 and 15 to 19
// for E's own bar; on the sphere, whose angle error is nil, 6.1 and 34
// against 6.2 and 47 (bench/convergence_bar_survey prints them).

namespace tirvanox {

namespace {

using ext = long double;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr ext kRoundingUlps = 8;

struct Triple {
  bool defined = false;  // the changes shrink in one direction, order in range
  double order = kNaN;   // where the changes shrink in one direction
  double value = kNaN;   // the Richardson value with that order
};

// The last three of values[0..end].
Triple triple_at(std::span<const double> values, std::size_t end) {
  const ext coarse_change = static_cast<ext>(values[end - 1]) - values[end - 2];
  const ext fine_change = static_cast<ext>(values[end]) - values[end - 1];
  Triple triple;
  if (fine_change == 0) return triple;
  const ext ratio = coarse_change / fine_change;
  if (!(ratio > 1)) return triple;
  const ext order = std::log2(ratio);
  triple.order = static_cast<double>(order);
  triple.value = static_cast<double>(values[end] + fine_change / (std::exp2(order) - 1));
  triple.defined = order >= kLowestOrder && order <= kHighestOrder;
  return triple;
}

}  // namespace

const char* convergence_kind_name(ConvergenceKind kind) {
  switch (kind) {
    case ConvergenceKind::single_level: return "single level";
    case ConvergenceKind::two_levels: return "two levels";
    case ConvergenceKind::converged: return "converged";
    case ConvergenceKind::observed: return "observed order";
    case ConvergenceKind::unconfirmed: return "unconfirmed order";
    case ConvergenceKind::erratic: return "erratic";
  }
  return "";
}

const char* error_basis_name(ConvergenceKind kind) {
  switch (kind) {
    case ConvergenceKind::single_level: return "none";
    case ConvergenceKind::converged: return "noise floor";
    case ConvergenceKind::observed: return "spread";
    case ConvergenceKind::two_levels:
    case ConvergenceKind::unconfirmed:
    case ConvergenceKind::erratic: return "conservative";
  }
  return "";
}

const char* error_basis_name(const Extrapolation& e) {
  if (e.direction_floor) return e.rounding_limited ? "single directions, rounding" : "single directions";
  return e.rounding_limited ? "rounding" : error_basis_name(e.kind);
}

Extrapolation with_direction_floor(Extrapolation e, double chosen_value, double direction_changes) {
  PreservedFaultFlags preserved;
  if (!(direction_changes > e.chosen_error)) return e;  // NaN bars (one level) stay as they are
  const ext distance = std::fabs(static_cast<ext>(chosen_value) - e.extrapolated);
  e.direction_floor = true;
  e.chosen_error = direction_changes;
  e.extrapolated_error = static_cast<double>(std::max<ext>(direction_changes - distance, e.extrapolated_error));
  return e;
}

namespace {

// confirm false: neither a settled order nor a change below the noise floor
// is taken as such (the rounding bound's conservative rule).
Extrapolation extrapolate_values(std::span<const double> values, double noise_floor, bool confirm) {
  Extrapolation result;
  result.order = kNaN;
  result.previous_order = kNaN;
  if (values.empty()) {
    result.extrapolated = result.chosen_error = result.extrapolated_error = kNaN;
    return result;
  }
  const std::size_t last = values.size() - 1;
  const double finest = values[last];
  if (last == 0) {
    result.extrapolated = finest;
    result.chosen_error = result.extrapolated_error = kNaN;
    return result;
  }
  const ext last_change = std::fabs(static_cast<ext>(finest) - values[last - 1]);
  ext bar = 0;
  if (confirm && last_change <= noise_floor) {
    result.kind = ConvergenceKind::converged;
    result.extrapolated = finest;
    bar = std::max<ext>(last_change, noise_floor);
  } else if (last == 1) {
    result.kind = ConvergenceKind::two_levels;
    result.extrapolated = finest;
    bar = kUnconfirmedSafety * last_change;
  } else {
    const Triple now = triple_at(values, last);
    result.order = now.order;
    Triple before, earliest;
    if (last >= 3) {
      before = triple_at(values, last - 1);
      result.previous_order = before.order;
    }
    if (last >= 4) earliest = triple_at(values, last - 2);
    const ext previous_change = std::fabs(static_cast<ext>(values[last - 1]) - values[last - 2]);
    if (!now.defined) {
      result.kind = ConvergenceKind::erratic;
      result.extrapolated = finest;
      bar = kUnconfirmedSafety * std::max(last_change, previous_change);
      if (now.order < kLowestOrder) {
        bar = std::max<ext>(bar, kSlowSafety * std::fabs(static_cast<ext>(now.value) - finest));
      }
    } else {
      result.extrapolated = now.value;
      const ext correction = std::fabs(static_cast<ext>(now.value) - finest);
      const ext spread = before.defined ? std::fabs(static_cast<ext>(now.value) - before.value) : 0;
      const auto agree = [](const Triple& a, const Triple& b) {
        return a.defined && b.defined && std::fabs(a.order - b.order) <= kOrderAgreement;
      };
      // All three pairs: orders that drift by less than kOrderAgreement a
      // triple are not settled (see above).
      if (confirm && agree(now, before) && agree(before, earliest) && agree(now, earliest)) {
        result.kind = ConvergenceKind::observed;
        // Never below the rounding of the values themselves.
        bar = std::max<ext>({kConfirmedSafety * spread, noise_floor,
                             kRoundingUlps * std::numeric_limits<double>::epsilon() * std::fabs(finest)});
      } else {
        result.kind = ConvergenceKind::unconfirmed;
        bar = std::max(kUnconfirmedSafety * std::max(correction, previous_change / 4), kConfirmedSafety * spread);
      }
    }
  }
  result.extrapolated_error = static_cast<double>(bar);
  result.chosen_error = static_cast<double>(std::fabs(static_cast<ext>(values[0]) - result.extrapolated) + bar);
  return result;
}

}  // namespace

Extrapolation extrapolate(std::span<const double> values, double noise_floor) {
  // Not the model's arithmetic: its NaNs and comparisons leave no fault flag.
  PreservedFaultFlags preserved;
  return extrapolate_values(values, noise_floor, true);
}

Extrapolation extrapolate(std::span<const double> values, double noise_floor, std::span<const double> rounding) {
  PreservedFaultFlags preserved;
  Extrapolation result = extrapolate_values(values, noise_floor, true);
  const bool bounded = rounding.size() == values.size() &&
                       std::any_of(rounding.begin(), rounding.end(), [](double r) { return r > 0; });
  if (!bounded || values.size() < 2) return result;
  // The first change within the bounds of its two levels.
  std::size_t limited = 0;
  for (std::size_t k = 1; k < values.size() && limited == 0; ++k) {
    const ext change = std::fabs(static_cast<ext>(values[k]) - values[k - 1]);
    if (change <= static_cast<ext>(rounding[k]) + rounding[k - 1]) limited = k;
  }
  if (limited == 0) return result;
  // The levels before it where there are two or more; else all of them,
  // nothing confirmed.
  const std::size_t used = limited >= 2 ? limited : values.size();
  result = extrapolate_values(values.first(used), noise_floor, limited >= 2);
  const std::size_t last = used - 1;
  // What the bounds can move the extrapolated value: the finest value's own,
  // and for a Richardson value f_n + d_n / (2^p - 1) its change's over
  // 2^p - 1 besides.
  ext shift = rounding[last];
  if (result.kind == ConvergenceKind::unconfirmed || result.kind == ConvergenceKind::observed) {
    shift += (static_cast<ext>(rounding[last]) + rounding[last - 1]) / (std::exp2(static_cast<ext>(result.order)) - 1);
  }
  result.rounding_limited = true;
  result.levels_used = static_cast<int>(used);
  result.extrapolated_error = static_cast<double>(result.extrapolated_error + shift);
  result.chosen_error = static_cast<double>(result.chosen_error + shift);
  return result;
}

namespace {

// F of the least-squares fit of values[k] (k < n) by the columns given
// (each of length n, the first the constant one); columns whose rest after
// the ones before is below kDependent of their length are dropped.
constexpr ext kDependent = 1e-9L;
// The angle term is fitted only where the angle-alone values change by more
// than this share of the levels' own changes: below it, it cannot explain
// them, and a fit would only give it a huge factor to absorb the rest.
constexpr ext kAngleTermShare = 1e-3L;

ext fitted_constant(std::span<const ext> values, std::vector<std::vector<ext>> columns) {
  const std::size_t n = values.size();
  const auto dot = [n](const std::vector<ext>& a, const std::vector<ext>& b) {
    ext sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += a[k] * b[k];
    return sum;
  };
  // Modified Gram-Schmidt: q_j orthonormal, r the upper triangle.
  std::vector<std::vector<ext>> q;
  std::vector<std::vector<ext>> r;  // r[j][i]: coefficient of q_i in column j (i <= j)
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    std::vector<ext> v = columns[j];
    const ext length = std::sqrt(dot(v, v));
    std::vector<ext> coefficients;
    for (const std::vector<ext>& qi : q) {
      const ext c = dot(qi, v);
      for (std::size_t k = 0; k < n; ++k) v[k] -= c * qi[k];
      coefficients.push_back(c);
    }
    const ext rest = std::sqrt(dot(v, v));
    if (!(rest > kDependent * length)) continue;
    for (ext& x : v) x /= rest;
    coefficients.push_back(rest);
    q.push_back(v);
    r.push_back(coefficients);
    kept.push_back(j);
  }
  if (kept.empty() || kept.front() != 0) return std::numeric_limits<ext>::quiet_NaN();
  // Solve R c = Q^T values by back substitution; F is c of the constant column.
  const std::size_t m = q.size();
  std::vector<ext> rhs(m), c(m);
  std::vector<ext> vals(values.begin(), values.end());
  for (std::size_t i = 0; i < m; ++i) rhs[i] = dot(q[i], vals);
  for (std::size_t i = m; i-- > 0;) {
    ext sum = rhs[i];
    for (std::size_t j = i + 1; j < m; ++j) sum -= r[j][i] * c[j];
    c[i] = sum / r[i][i];
  }
  return c[0];
}

}  // namespace

AngleShapedFit angle_shaped_fit(std::span<const double> levels, std::span<const double> angle_alone) {
  PreservedFaultFlags preserved;
  AngleShapedFit fit;
  fit.value = fit.error = kNaN;
  const std::size_t n = levels.size();
  if (n < 3 || n > static_cast<std::size_t>(kLargestCheckedLevels) || angle_alone.size() < n + 2) return fit;
  for (const double v : levels) if (!std::isfinite(v)) return fit;
  for (std::size_t k = 0; k <= n + 1; ++k) if (!std::isfinite(angle_alone[k])) return fit;
  const ext finest_angle = angle_alone[n + 1];
  std::vector<ext> values(levels.begin(), levels.end());
  std::vector<ext> ones(n, 1), angle(n);
  ext scale = 0;
  for (std::size_t k = 0; k < n; ++k) {
    angle[k] = static_cast<ext>(angle_alone[k]) - finest_angle;
    scale = std::max(scale, std::fabs(static_cast<ext>(levels[k])));
  }
  ext largest_angle = 0, largest_change = 0;
  for (const ext a : angle) largest_angle = std::max(largest_angle, std::fabs(a));
  for (std::size_t k = 0; k < n; ++k) {
    largest_change = std::max(largest_change, std::fabs(values[k] - values[n - 1]));
  }
  const bool angle_term = largest_angle > kRoundingUlps * std::numeric_limits<double>::epsilon() * scale &&
                          largest_angle > kAngleTermShare * largest_change;
  const auto fitted = [&](int p) {
    std::vector<ext> power(n);
    for (std::size_t k = 0; k < n; ++k) power[k] = std::exp2(-static_cast<ext>(p) * static_cast<ext>(k));
    std::vector<std::vector<ext>> columns{ones, power};
    if (angle_term) columns.push_back(angle);
    return fitted_constant(values, columns);
  };
  const ext second = fitted(2);
  const ext first = fitted(1);
  if (!std::isfinite(second) || !std::isfinite(first)) return fit;
  const ext angle_rest = std::fabs(finest_angle - static_cast<ext>(angle_alone[n]));
  fit.defined = true;
  fit.value = static_cast<double>(second);
  fit.error = static_cast<double>(kAngleFitSafety * (std::fabs(second - first) + angle_rest));
  return fit;
}

CheckedBar checked_bar(const Extrapolation& e, double chosen_value, const AngleShapedFit& fit) {
  PreservedFaultFlags preserved;
  CheckedBar bar;
  bar.extrapolated_error = bar.chosen_error = kNaN;
  if (!fit.defined || std::isnan(e.extrapolated_error)) return bar;
  const ext against_fit = std::fabs(static_cast<ext>(e.extrapolated) - fit.value) + fit.error;
  bar.from_fit = against_fit < e.extrapolated_error;
  const ext extrapolated_error = bar.from_fit ? against_fit : static_cast<ext>(e.extrapolated_error);
  bar.extrapolated_error = static_cast<double>(extrapolated_error);
  bar.chosen_error = static_cast<double>(std::fabs(static_cast<ext>(chosen_value) - e.extrapolated) + extrapolated_error);
  return bar;
}

const char* checked_basis_name(const CheckedBar& bar) {
  if (std::isnan(bar.extrapolated_error)) return "none";
  return bar.from_fit ? "angle fit" : "as extrapolated";
}

}  // namespace tirvanox
