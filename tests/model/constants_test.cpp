/*
 * Pins three constants to the exact doubles that their single-precision values widen to, digit for
 * digit.
 */
#include "model/constants.h"

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

TEST(Constants, SinglePrecisionLiteralsHoldTheirWidenedValues) {
  EXPECT_EQ(kSunMassKg, 2000000030094932439753377710080.0);
  EXPECT_EQ(kGravConstKm3PerKgS2, 6.669999949889749e-20);
  EXPECT_EQ(kLy3PerPc3, 34.64597320556640625);
}

}  // namespace
}  // namespace tirvanox
