#include "fit/monotone_cubic.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "synthetic_curve.h"

namespace tirvanox {
namespace {

TEST(MonotoneCubic, PassesThroughTheNodesAndIsExactOnLines) {
  const MonotoneCubic line({0, 1, 3, 7}, {1, 3, 7, 15});  // y = 2x + 1
  for (double x : {0.0, 0.25, 1.0, 2.0, 5.5, 7.0}) EXPECT_NEAR(line(x), 2 * x + 1, 1e-14) << x;
  const MonotoneCubic bumpy({0, 1, 2, 3}, {0, 5, -1, 2});
  EXPECT_EQ(bumpy(1), 5);
  EXPECT_EQ(bumpy(2), -1);
  EXPECT_EQ(bumpy(3), 2);
  EXPECT_TRUE(std::isnan(bumpy(-0.001)));
  EXPECT_TRUE(std::isnan(bumpy(3.001)));
  EXPECT_TRUE(std::isnan(bumpy(NAN)));
}

TEST(MonotoneCubic, NeverOvershootsASteppedTable) {
  // A plain cubic spline rings around a step; the limited tangents do not.
  const MonotoneCubic step({0, 1, 2, 3, 4, 5}, {0, 0, 0, 10, 10, 10});
  double previous = -1;
  for (int i = 0; i <= 500; ++i) {
    const double y = step(i * 0.01);
    EXPECT_GE(y, previous) << i;
    EXPECT_GE(y, 0.0);
    EXPECT_LE(y, 10.0);
    previous = y;
  }
  EXPECT_EQ(step(0.5), 0.0);
  EXPECT_EQ(step(4.5), 10.0);
}

TEST(MonotoneCubic, FollowsASmoothCurveBetweenTheModelDistances) {
  // A disk's v^2 through the model's 70 distances (0.31 kpc apart) and the
  // centre, flat there: within 2 kpc the speed is off by well under 1 km/s,
  // beyond it v^2 by less than a part in a thousand.
  std::vector<double> xs{0}, ys{0};
  for (int j = 0; j < 70; ++j) {
    xs.push_back(testing::model_radius_kpc(j));
    ys.push_back(testing::disk_v2_of(xs.back()));
  }
  const MonotoneCubic disk(xs, ys, true);
  double worst_inner_kms = 0;
  double worst_outer = 0;
  for (double r = 0.001; r < xs.back(); r += 0.0131) {
    if (r < 2) {
      worst_inner_kms = std::max(worst_inner_kms, std::fabs(std::sqrt(disk(r)) - std::sqrt(testing::disk_v2_of(r))));
    } else {
      worst_outer = std::max(worst_outer, std::fabs(disk(r) / testing::disk_v2_of(r) - 1));
    }
  }
  std::printf("disk interpolated: worst %.3f km/s below 2 kpc, v^2 within %.2e beyond\n", worst_inner_kms, worst_outer);
  EXPECT_LT(worst_inner_kms, 0.5);
  EXPECT_LT(worst_outer, 1e-3);
  // Without the flat start the first interval is a straight line in v^2,
  // which puts several km/s too much near the centre.
  const MonotoneCubic sloped(xs, ys);
  EXPECT_GT(std::sqrt(sloped(0.01)) - std::sqrt(testing::disk_v2_of(0.01)), 2.0);
}

TEST(MonotoneCubic, RefusesBadNodes) {
  EXPECT_THROW(MonotoneCubic({0}, {0}), std::invalid_argument);
  EXPECT_THROW(MonotoneCubic({0, 1}, {0}), std::invalid_argument);
  EXPECT_THROW(MonotoneCubic({0, 1, 1}, {0, 1, 2}), std::invalid_argument);
  EXPECT_THROW(MonotoneCubic({0, 2, 1}, {0, 1, 2}), std::invalid_argument);
  EXPECT_THROW(MonotoneCubic({0, 1}, {0, INFINITY}), std::invalid_argument);
}

}  // namespace
}  // namespace tirvanox
