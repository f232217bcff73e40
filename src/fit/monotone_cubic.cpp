/*
 * Builds one limited slope per node when constructed, then evaluates a cubic Hermite piece from
 * the two nodes around x. The constructor checks the nodes, averages neighbouring secants into
 * slopes, and shrinks those too steep for their interval. Evaluation only reads the stored nodes
 * and slopes, and relies on the ascending order checked at construction for its binary search.
 */
#include "fit/monotone_cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tirvanox {

MonotoneCubic::MonotoneCubic(std::vector<double> xs, std::vector<double> ys, bool flat_start) : xs_(std::move(xs)), ys_(std::move(ys)) {
  const std::size_t n = xs_.size();
  if (n < 2 || ys_.size() != n) throw std::invalid_argument("monotone cubic: at least two nodes, as many xs as ys");
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // Written as a negated < so that a NaN, which compares false, is rejected along with equal or
    // descending nodes.
    if (!(xs_[k] < xs_[k + 1])) throw std::invalid_argument("monotone cubic: xs not strictly ascending");
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(xs_[k]) || !std::isfinite(ys_[k])) throw std::invalid_argument("monotone cubic: non-finite node");
  }
  std::vector<long double> secant(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    secant[k] = (static_cast<long double>(ys_[k + 1]) - ys_[k]) / (static_cast<long double>(xs_[k + 1]) - xs_[k]);
  }
  // Three-point tangents, zero where the secants change sign (a local extreme).
  tangents_.assign(n, 0.0L);
  tangents_[0] = flat_start ? 0.0L : secant[0];
  tangents_[n - 1] = secant[n - 2];
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (secant[k - 1] * secant[k] > 0) tangents_[k] = (secant[k - 1] + secant[k]) / 2;
  }
  // Fritsch-Carlson limiter: on each interval the tangents relative to the
  // secant stay inside the circle of radius 3, which keeps the cubic monotone.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // A flat interval stays flat only with both end slopes 0; leaving here also avoids dividing by
    // a zero secant below.
    if (secant[k] == 0) {
      tangents_[k] = 0;
      tangents_[k + 1] = 0;
      continue;
    }
    const long double a = tangents_[k] / secant[k];
    const long double b = tangents_[k + 1] / secant[k];
    if (a < 0) tangents_[k] = 0;
    if (b < 0) tangents_[k + 1] = 0;
    const long double r2 = a * a + b * b;
    if (r2 > 9) {
      // Both slopes shrink by the same factor, onto the circle. With secant 1 and slopes 4 and 3,
      // r2 is 25 and tau 0.6, giving 2.4 and 1.8. The next interval can only shrink the shared
      // slope further, so this one stays within its limit.
      const long double tau = 3 / std::sqrt(r2);
      tangents_[k] = tau * a * secant[k];
      tangents_[k + 1] = tau * b * secant[k];
    }
  }
}

double MonotoneCubic::operator()(double x) const {
  // The negated test also sends a NaN x to the NaN result.
  if (!(x >= xs_.front() && x <= xs_.back())) return std::numeric_limits<double>::quiet_NaN();
  // The interval [xs[k], xs[k+1]] holding x; the last node belongs to the last interval.
  std::size_t k = static_cast<std::size_t>(std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin());
  // upper_bound gives the first node beyond x, one past the interval's start. For nodes 0, 1, 3, x
  // = 1 gives 2 and so k = 1; x = 3 gives 3, cut to 2, and again k = 1, so k + 1 stays in range.
  k = std::min(k, xs_.size() - 1);
  k = k == 0 ? 0 : k - 1;
  const long double h = static_cast<long double>(xs_[k + 1]) - xs_[k];
  const long double t = (static_cast<long double>(x) - xs_[k]) / h;
  const long double t2 = t * t;
  const long double t3 = t2 * t;
  // Hermite weights: at t = 0 only h00 is 1 and at t = 1 only h01, the others being 0, so the
  // curve meets its nodes. Slopes are per unit of x, hence their factor h.
  const long double h00 = 2 * t3 - 3 * t2 + 1;
  const long double h10 = t3 - 2 * t2 + t;
  const long double h01 = -2 * t3 + 3 * t2;
  const long double h11 = t3 - t2;
  return static_cast<double>(h00 * ys_[k] + h10 * h * tangents_[k] + h01 * ys_[k + 1] + h11 * h * tangents_[k + 1]);
}

}  // namespace tirvanox
