// The menu layer's location codes: its segment and the checkpoints of the
// height test.
#pragma once

#include <cstdint>

#include "console/arith.h"

namespace tirvanox {

inline constexpr std::uint16_t kMenuSegment = 0x0B01;

namespace menu_checkpoint {

// The height test (height_test.cpp): a profile that divides 0 by 0 (bulge
// radius 70000) stops at the profile rather than at the next character printed.
inline constexpr Location height_test_profile{kMenuSegment, 1};
inline constexpr Location height_test_column{kMenuSegment, 2};

}  // namespace menu_checkpoint
}  // namespace tirvanox
