// Richardson extrapolation of a quantity computed on grids each twice as fine
// as the one before: the observed order of convergence, the extrapolated
// (continuum) value, and error bars for it and for the chosen grid's value.
//
// Pure arithmetic; the grids themselves are level_run.h, the model runs
// report.h.
#pragma once

#include <span>

namespace tirvanox {

// How the extrapolated value was reached.
enum class ConvergenceKind {
  single_level,  // one level only: no estimate
  two_levels,    // no order can be observed: the finer value, bar from the change
  converged,     // the last change is below the noise floor
  observed,      // order observed on the last three levels, confirmed by the two triples before (five levels
                 // or more): all three orders within kOrderAgreement of each other
  unconfirmed,   // order observed on the last three levels, not (yet) confirmed by two triples before
  erratic,       // the changes do not shrink in one direction: the finer value, conservative bar
};

const char* convergence_kind_name(ConvergenceKind kind);

// What the extrapolated value's bar rests on: "spread" (an observed order:
// the spread of the last two extrapolations, near the true error where they
// converge at the order of the values, larger where the last one is far
// better than the one before), "conservative" (a multiple of the correction
// or of the last changes: the levels do not show how far the extrapolation
// itself is off), "noise floor" (converged) or "none" (one level).
const char* error_basis_name(ConvergenceKind kind);

struct Extrapolation {
  ConvergenceKind kind = ConvergenceKind::single_level;
  double extrapolated = 0;     // estimate of the continuum value
  double order = 0;            // observed order on the last three levels; NaN where none
  double previous_order = 0;   // observed order on the three levels before; NaN where none
  double chosen_error = 0;     // bar on |value of level 0 - continuum value|; NaN with one level
  double extrapolated_error = 0;  // bar on |extrapolated - continuum value|; NaN with one level
  bool direction_floor = false;   // the bars were raised to the single-direction changes (below)
  bool rounding_limited = false;  // a change is within the values' own rounding bound (below)
  int levels_used = 0;            // where rounding_limited: the levels it rests on (the coarsest ones)
};

// The basis of e's bars: error_basis_name(e.kind); "rounding" where the
// rounding bound made them conservative and widened them; "single
// directions" where with_direction_floor raised them ("single directions,
// rounding" where both).
const char* error_basis_name(const Extrapolation& e);

// The bars raised to what refining one direction at a time shows (see
// richardson.cpp): direction_changes is the sum over the three directions of
// |the value with that direction alone refined once - chosen_value|. The
// chosen grid's bar becomes at least direction_changes, the extrapolated
// value's at least direction_changes - |chosen_value - e.extrapolated|.
Extrapolation with_direction_floor(Extrapolation e, double chosen_value, double direction_changes);

// Safety factors of the error bars (see richardson.cpp).
inline constexpr double kConfirmedSafety = 1.25;
inline constexpr double kUnconfirmedSafety = 3;
inline constexpr double kSlowSafety = 1.5;
inline constexpr double kLowestOrder = 0.5;
inline constexpr double kHighestOrder = 6;
inline constexpr double kOrderAgreement = 0.2;

// values[k]: the quantity on level k, level 0 the chosen grid, every level's
// spacing half the one before. noise_floor: changes at or below it are not
// told apart from zero (the rounding of the values themselves).
Extrapolation extrapolate(std::span<const double> values, double noise_floor = 0);

// The same where each value carries a rounding of its own, bounded:
// rounding[k] bounds how far values[k] is from what its grid would give
// without it (see richardson.cpp). A change within the bounds of its two
// levels shows nothing of the grid (rounding_limited): the levels from it on
// are left out where two or more remain before it, else all are taken with
// nothing confirmed; both bars are widened by what the bounds can move the
// extrapolated value. Without bounds (empty, another size or all zero), or
// where every change exceeds them, the same as extrapolate(values, noise_floor).
Extrapolation extrapolate(std::span<const double> values, double noise_floor, std::span<const double> rounding);

// A second estimate of the continuum value, independent of the Richardson
// rule, and the extrapolated value's bar checked against it (see
// richardson.cpp). levels: as for extrapolate. angle_alone[k]: the quantity
// on the chosen grid with the angle step alone halved k times (angle_alone[0]
// is levels[0]); it needs at least levels.size() + 1 entries beyond the
// first, and three or four levels (kLargestCheckedLevels).
struct AngleShapedFit {
  bool defined = false;
  double value = 0;  // the fit's continuum value; NaN where not defined
  double error = 0;  // its bar; NaN where not defined
};
inline constexpr double kAngleFitSafety = 2;
inline constexpr int kLargestCheckedLevels = 4;
AngleShapedFit angle_shaped_fit(std::span<const double> levels, std::span<const double> angle_alone);

// The bar on e.extrapolated checked against the fit: the smaller of
// e.extrapolated_error and |e.extrapolated - fit.value| + fit.error (either
// holds the continuum value where it is honest, so the smaller one does where
// both are). `from_fit` tells which one it is. NaN where the fit is not
// defined or e has no bar.
struct CheckedBar {
  double extrapolated_error = 0;  // bar on |e.extrapolated - continuum value|
  double chosen_error = 0;        // bar on |levels[0] - continuum value|
  bool from_fit = false;
};
CheckedBar checked_bar(const Extrapolation& e, double chosen_value, const AngleShapedFit& fit);
// "angle fit" where the checked bar is the fit's, "as extrapolated" where it
// is e's own, "none" where there is none.
const char* checked_basis_name(const CheckedBar& bar);

}  // namespace tirvanox
