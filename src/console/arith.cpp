/*
 * Turns sticky floating-point flags into thrown run-time faults and rounds extended values to 16
 * or 32 bits. Arithmetic raises flags silently; a later checkpoint tests them and throws with its
 * own location. Rounding is such a checkpoint too, so flags left by earlier arithmetic surface
 * there first.
 */
#include "console/arith.h"

#include <cfenv>
#include <cmath>

namespace tirvanox {

namespace {
constexpr int kFaultFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
}

const char* fault_message(FaultKind kind) {
  switch (kind) {
    case FaultKind::overflow: return "Overflow";
    case FaultKind::division_by_zero: return "Division by zero";
    case FaultKind::illegal_function_call: return "Illegal function call";
  }
  return "Overflow";
}

void raise_fault(FaultKind kind, Location where) {
  std::feclearexcept(FE_ALL_EXCEPT);
  throw RuntimeFault{kind, where};
}

void clear_faults() { std::feclearexcept(FE_ALL_EXCEPT); }

bool faults_pending() { return std::fetestexcept(kFaultFlags) != 0; }

void check_faults(Location where) {
  const int raised = std::fetestexcept(kFaultFlags);
  if (raised == 0) return;
  // FE_INVALID alone, as 0/0 raises it, is reported as overflow.
  raise_fault((raised & FE_DIVBYZERO) ? FaultKind::division_by_zero : FaultKind::overflow, where);
}

namespace {
template <class Int>
Int round_to(ext value, Location where) {
  // Pending faults belong to the computation of the value itself.
  check_faults(where);
  // The negated test also refuses NaN, which fails both comparisons, before llrintl sees it.
  if (!(value >= -0x1p62L && value <= 0x1p62L)) raise_fault(FaultKind::overflow, where);
  // rintl rounds in the current mode: nearest, ties to even.
  const long long whole = std::llrintl(value);
  // Tested after rounding: for 16 bits, 32767.5 becomes 32768 and overflows, while -32768.5
  // becomes -32768 and passes.
  if (whole < std::numeric_limits<Int>::min() || whole > std::numeric_limits<Int>::max()) {
    raise_fault(FaultKind::overflow, where);
  }
  std::feclearexcept(FE_INEXACT);
  return static_cast<Int>(whole);
}
}  // namespace

std::int16_t round_to_i16(ext value, Location where) { return round_to<std::int16_t>(value, where); }
std::int32_t round_to_i32(ext value, Location where) { return round_to<std::int32_t>(value, where); }

ext floor_ext(ext value) { return std::floor(value); }

}  // namespace tirvanox
