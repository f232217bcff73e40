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
//    orders within kOrderAgreement of each other. The extrapolations then
//    converge, and the last one is within kConfirmedSafety |E_n - E_(n-1)|
//    of the limit (the error of E falls at least as fast as the first power
//    of the spacing). The one bar that can be tight: near the true error
//    where the extrapolations converge at the order of the values (a uniform
//    sphere on six levels: 1.3 to 1.7 times), larger where the last one is
//    far better than the one before (five levels: up to some hundred times).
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

Extrapolation extrapolate(std::span<const double> values, double noise_floor) {
  // Not the model's arithmetic: its NaNs and comparisons leave no fault flag.
  PreservedFaultFlags preserved;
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
  if (last_change <= noise_floor) {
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
      if (agree(now, before) && agree(before, earliest)) {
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

}  // namespace tirvanox
