#include "console/arith.h"
#include "console/checkpoints.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

namespace tirvanox {
namespace {

constexpr Location kHere{kConsoleSegment, 0x7E57};

// Runs `operation` and returns the fault it threw, failing the test if none.
RuntimeFault fault_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const RuntimeFault& fault) {
    return fault;
  }
  ADD_FAILURE() << "no fault";
  return RuntimeFault{};
}

class Arith : public ::testing::Test {
 protected:
  void SetUp() override { clear_faults(); }
  void TearDown() override { clear_faults(); }
};

// Values read through volatiles, so that the compiler computes nothing ahead.
volatile ext ext_zero = 0.0L;
volatile ext ext_one = 1.0L;
volatile double double_zero = 0.0;

TEST_F(Arith, LongDoubleIsTheEightyBitExtendedFormat) {
  EXPECT_EQ(std::numeric_limits<ext>::digits, 64);
  EXPECT_EQ(std::numeric_limits<ext>::max_exponent, 16384);
  // At run time too: a 64-bit significand keeps 2^-63 next to 1, and the
  // exponent range holds 1e600, which no double can.
  const ext one = ext_one;
  EXPECT_EQ((one + 0x1p-63L) - one, 0x1p-63L);
  EXPECT_EQ((one + 0x1p-64L) - one, 0.0L);
  volatile ext big = 1e300L;
  EXPECT_TRUE(std::isfinite(big * big));
  EXPECT_FALSE(faults_pending());
}

TEST_F(Arith, RoundToIntegersNearestTiesToEven) {
  struct Case {
    ext value;
    std::int32_t expected;
  };
  const Case cases[] = {
      {0.5L, 0},   {1.5L, 2},   {2.5L, 2},       {3.5L, 4},       {-0.5L, 0},
      {-1.5L, -2}, {-2.5L, -2}, {7.0L, 7},       {2.7L, 3},       {-2.7L, -3},
      // Just above a tie in the extended value only: not a tie any more.
      {2.5L + 0x1p-62L, 3},
      {32767.4L, 32767},        {-32768.5L, -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_to_i16(c.value, kHere), c.expected) << static_cast<double>(c.value);
    EXPECT_EQ(round_to_i32(c.value, kHere), c.expected) << static_cast<double>(c.value);
  }
  EXPECT_EQ(round_to_i32(2147483647.4L, kHere), 2147483647);
  EXPECT_EQ(round_to_i32(-2147483648.5L, kHere), -2147483647 - 1);
  EXPECT_FALSE(faults_pending());
}

TEST_F(Arith, RoundOutsideTheRangeIsOverflow) {
  const ext too_big_for_16[] = {40000.0L, 32767.5L, -32768.6L, -1e10L};
  for (ext value : too_big_for_16) {
    const RuntimeFault fault = fault_of([&] { round_to_i16(value, kHere); });
    EXPECT_EQ(fault.kind, FaultKind::overflow) << static_cast<double>(value);
    EXPECT_EQ(fault.where.offset, kHere.offset);
  }
  const ext too_big_for_32[] = {2147483647.5L, -2147483648.6L, 1e10L, 1e300L, -1e4000L};
  for (ext value : too_big_for_32) {
    EXPECT_EQ(fault_of([&] { round_to_i32(value, kHere); }).kind, FaultKind::overflow)
        << static_cast<double>(value);
  }
  EXPECT_FALSE(faults_pending());
}

TEST_F(Arith, FloorTowardMinusInfinity) {
  EXPECT_EQ(floor_ext(-0.5L), -1.0L);
  EXPECT_EQ(floor_ext(69.99999999999999L), 69.0L);
  EXPECT_EQ(floor_ext(static_cast<ext>(69.99999999999999)), 69.0L);
  EXPECT_EQ(floor_ext(2.7L), 2.0L);
  EXPECT_EQ(floor_ext(-2.0L), -2.0L);
  // Below 70 by less than any double can tell: the extended value decides.
  EXPECT_EQ(floor_ext(70.0L - 0x1p-57L), 69.0L);
}

TEST_F(Arith, RemainderHasTheSignOfTheDividend) {
  EXPECT_EQ(remainder_i32(7, 5), 2);
  EXPECT_EQ(remainder_i32(-7, 5), -2);
  EXPECT_EQ(remainder_i32(7, -5), 2);
  EXPECT_EQ(remainder_i32(12345, 5000), 2345);
  EXPECT_EQ(remainder_i32(-5000, 5000), 0);
}

TEST_F(Arith, SinglePrecisionConstantsHoldTheirStoredValues) {
  EXPECT_EQ(single::k0_1, 0.100000001490116119384765625);
  EXPECT_EQ(single::k0_2, 0.20000000298023223876953125);
  EXPECT_EQ(single::k0_8, 0.800000011920928955078125);
  // The widened 0.1 times 10 in extended precision, stored.
  const double tenfold = static_cast<double>(static_cast<ext>(single::k0_1) * 10);
  EXPECT_EQ(tenfold, 1.0000000149011612);
  EXPECT_NE(tenfold, 1.0);
}

struct LoopCase {
  double start, limit, step;
  int passes;
  double after;
};

TEST_F(Arith, CountedLoops) {
  const LoopCase cases[] = {
      {0, 69, 1, 70, 70},
      {1, 0, 1, 0, 1},
      {0, 0, 1, 1, 1},
      {10, 1, -3, 4, -2},
      {5, 5, -1, 1, 4},
      {1, 2, -1, 0, 1},
      {0, 3, 0.25, 13, 3.25},
      // Steps of b/12: twelve rounded additions reach b or overshoot it.
      {0, 1, static_cast<double>(1.0L / 12), 13, 1.0833333333333333},
      {0, 0.7, static_cast<double>(static_cast<ext>(0.7) / 12), 12, 0.7000000000000001},
      {0, 13, static_cast<double>(13.0L / 12), 12, 13.000000000000002},
  };
  for (const LoopCase& c : cases) {
    double v = -999;
    int passes = 0;
    EXPECT_TRUE(counted_loop(v, c.start, c.limit, c.step, [&] { ++passes; }));
    EXPECT_EQ(passes, c.passes) << c.start << " to " << c.limit << " step " << c.step;
    EXPECT_EQ(v, c.after) << c.start << " to " << c.limit << " step " << c.step;
  }
}

TEST_F(Arith, CountedLoopTakesLimitAndStepOnceAndCanLeaveEarly) {
  double limit = 3, step = 1, v = 0;
  int passes = 0;
  counted_loop(v, 0, limit, step, [&] {
    ++passes;
    limit = 100;
    step = 0.001;
  });
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(v, 4);

  passes = 0;
  EXPECT_FALSE(counted_loop(v, 0, 10, 1, [&] { return ++passes < 3; }));
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(v, 2);  // the value of the pass that left
}

TEST_F(Arith, CountedLoopAddsInExtendedAndStoresDouble) {
  // 1 + (2^-53 + 2^-78) rounds to 1 + 2^-53 in extended, a tie that the
  // store to double breaks to 1; a plain double sum would give 1 + 2^-52.
  const double step = 0x1p-53 + 0x1p-78;
  double v = 0;
  int passes = 0;
  counted_loop(v, 1.0, 2.0, step, [&] { return ++passes < 3; });
  EXPECT_EQ(v, 1.0);
}

TEST_F(Arith, StoringBeyondTheDoubleRangeIsOverflowAtTheNextCheck) {
  volatile ext x = 1e300L;
  const ext product = x * x;  // fine as an extended intermediate
  EXPECT_FALSE(faults_pending());
  volatile double stored = static_cast<double>(product);
  (void)stored;
  EXPECT_TRUE(faults_pending());
  const RuntimeFault fault = fault_of([] { check_faults(Location{0x0D01, 0x0042}); });
  EXPECT_EQ(fault.kind, FaultKind::overflow);
  EXPECT_EQ(fault.where.segment, 0x0D01);
  EXPECT_EQ(fault.where.offset, 0x0042);
  // The fault is reported once: the flags are clear afterwards.
  EXPECT_FALSE(faults_pending());

  volatile double beyond_single = 1e39;
  volatile float coordinate = static_cast<float>(static_cast<ext>(beyond_single));
  (void)coordinate;
  EXPECT_EQ(fault_of([] { check_faults(kHere); }).kind, FaultKind::overflow);
}

TEST_F(Arith, ExtendedIntermediatesBeyondTheDoubleRangeDoNotFault) {
  volatile double a = 1e200, c = 1e300;
  const double stored = static_cast<double>(static_cast<ext>(a) * a / c);
  // Exact extended evaluation of the chain; in doubles it would be infinite.
  EXPECT_EQ(stored, 9.999999999999998e99);
  volatile double tiny = 1e-300;
  const double underflow = static_cast<double>(static_cast<ext>(tiny) * tiny * tiny);
  EXPECT_EQ(underflow, 0.0);
  EXPECT_NO_THROW(check_faults(kHere));
}

TEST_F(Arith, DivisionFaults) {
  volatile double r = static_cast<double>(ext_one / ext_zero);
  (void)r;
  EXPECT_EQ(fault_of([] { check_faults(kHere); }).kind, FaultKind::division_by_zero);

  r = static_cast<double>(ext_zero / ext_zero);
  EXPECT_EQ(fault_of([] { check_faults(kHere); }).kind, FaultKind::overflow);

  // Several faults at once: division by zero is the one reported.
  r = static_cast<double>(ext_zero / ext_zero);
  r = 1.0 / double_zero;
  volatile ext x = 1e4000L;
  r = static_cast<double>(static_cast<ext>(x));
  EXPECT_EQ(fault_of([] { check_faults(kHere); }).kind, FaultKind::division_by_zero);
}

TEST_F(Arith, FaultMessages) {
  EXPECT_STREQ(fault_message(FaultKind::overflow), "Overflow");
  EXPECT_STREQ(fault_message(FaultKind::division_by_zero), "Division by zero");
  EXPECT_STREQ(fault_message(FaultKind::illegal_function_call), "Illegal function call");
  const RuntimeFault fault = fault_of([] { raise_fault(FaultKind::illegal_function_call, kHere); });
  EXPECT_EQ(fault.kind, FaultKind::illegal_function_call);
}

TEST_F(Arith, PreservedFaultFlagsKeepTheModelsFlagsAndDropForeignOnes) {
  // A division by zero of the model (x87), pending across foreign code that
  // clears the flags and raises its own overflow in both units.
  volatile double r = static_cast<double>(ext_one / ext_zero);
  {
    PreservedFaultFlags guard;
    clear_faults();
    volatile ext x = 1e4000L;
    r = static_cast<double>(static_cast<ext>(x));
    volatile double big = 1e300;
    r = big * big;
  }
  EXPECT_EQ(fault_of([] { check_faults(kHere); }).kind, FaultKind::division_by_zero);

  // Nothing pending before: what the foreign code raises is gone afterwards.
  {
    PreservedFaultFlags guard;
    r = 1.0 / double_zero;                          // SSE
    r = static_cast<double>(ext_zero / ext_zero);  // x87
    EXPECT_TRUE(faults_pending());
  }
  (void)r;
  EXPECT_FALSE(faults_pending());
}

}  // namespace
}  // namespace tirvanox
