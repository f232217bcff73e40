// Arithmetic rules shared by every computation: the extended type, rounding to
// 16/32-bit integers, floor, remainder, counted loops, the single-precision
// constants, and the fault checks that turn a fault into a run-time error.
//
// Number texts live in number_format.h, not here.
#pragma once

#include <cfenv>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tirvanox {

// Every intermediate result is computed in the x87 80-bit format.
using ext = long double;
static_assert(sizeof(ext) >= 10 && std::numeric_limits<ext>::digits == 64,
              "tirvanox needs the 80-bit extended long double");

enum class FaultKind { overflow, division_by_zero, illegal_function_call };

// Where a fault was detected: a segment and a checkpoint number inside it.
// Printed as "SSSS:OOOO" in the run-time error report. Each layer names its
// segment and its checkpoints in its own checkpoints.h.
struct Location {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};


// Thrown when an arithmetic fault or a refused argument ends the program; the
// program runner turns it into the run-time error report.
struct RuntimeFault {
  FaultKind kind = FaultKind::overflow;
  Location where{};
};

const char* fault_message(FaultKind kind);

[[noreturn]] void raise_fault(FaultKind kind, Location where);

// Faults are detected through the sticky floating-point exception flags
// (invalid, division by zero, overflow), tested at checkpoints: before every
// character reaches the screen and at the points the model code names. A set
// flag throws RuntimeFault (division by zero wins over the others, since it is
// the fault that produces the infinities the others then trip over).
void clear_faults();
void check_faults(Location where);
bool faults_pending();

// Keeps the fault flags of the model's computation as they were across code
// that is not part of it (number conversion of a typed entry, a backend, a
// library, an estimate or a piece of work whose flags are tested apart):
// whatever that code raises is dropped. With start_clear the guarded code
// begins with no flag raised, so that a test of the flags inside it sees
// only its own.
class PreservedFaultFlags {
 public:
  enum Start { as_they_are, start_clear };
  explicit PreservedFaultFlags(Start start = as_they_are) {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
    if (start == start_clear) std::feclearexcept(FE_ALL_EXCEPT);
  }
  ~PreservedFaultFlags() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
  PreservedFaultFlags(const PreservedFaultFlags&) = delete;
  PreservedFaultFlags& operator=(const PreservedFaultFlags&) = delete;

 private:
  std::fexcept_t saved_{};
};

// Nearest integer, a tie going to the even neighbour; out of range is
// "Overflow" (an invalid conversion).
std::int16_t round_to_i16(ext value, Location where);
std::int32_t round_to_i32(ext value, Location where);

// Greatest whole number not above the value; stays a floating value.
ext floor_ext(ext value);

// Remainder of the truncating division: the sign of the dividend.
constexpr std::int32_t remainder_i32(std::int32_t dividend, std::int32_t divisor) {
  return dividend % divisor;
}

// Single-precision factors, widened exactly to double. One table, so that
// every use sees the same stored value; the model's physical constants are in
// model/constants.h.
namespace single {
inline constexpr double k0_1 = static_cast<double>(0.1f);        // 0.100000001490116119384765625
inline constexpr double k0_2 = static_cast<double>(0.2f);        // 0.20000000298023223876953125
inline constexpr double k0_8 = static_cast<double>(0.8f);        // 0.800000011920928955078125
}  // namespace single

// A counted loop over a double variable: start stored in the variable, limit
// and step taken once, the test before every pass (v > limit ends an upward
// loop, v < limit a downward one), the step added and the sum stored after the
// body. The body may return bool; false leaves the loop at once (the variable
// then keeps the value of that pass). Returns false if the body left early.
template <class Body>
bool counted_loop(double& variable, double start, double limit, double step, Body&& body) {
  variable = start;
  for (;;) {
    if (step >= 0 ? variable > limit : variable < limit) return true;
    if constexpr (std::is_same_v<decltype(body()), bool>) {
      if (!body()) return false;
    } else {
      body();
    }
    variable = static_cast<double>(static_cast<ext>(variable) + static_cast<ext>(step));
  }
}

}  // namespace tirvanox
