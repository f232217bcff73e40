// Monotone piecewise-cubic interpolation (Fritsch and Carlson, 1980) through a
// table of nodes: between two nodes the curve never overshoots them, so a
// rising table stays rising and a non-negative one non-negative.
#pragma once

#include <vector>

namespace tirvanox {

class MonotoneCubic {
 public:
  // xs strictly ascending, ys of the same length (at least two nodes);
  // throws std::invalid_argument otherwise. With flat_start the tangent at
  // the first node is 0 (a minimum there, as v^2 at the centre).
  MonotoneCubic(std::vector<double> xs, std::vector<double> ys, bool flat_start = false);

  // The value at x for xs.front() <= x <= xs.back(); NaN outside. Hermite
  // cubic on the node's interval with the limited tangents, worked out in
  // long double and rounded once to double.
  double operator()(double x) const;

  double first_x() const { return xs_.front(); }
  double last_x() const { return xs_.back(); }

 private:
  std::vector<double> xs_;
  std::vector<double> ys_;
  std::vector<long double> tangents_;
};

}  // namespace tirvanox
