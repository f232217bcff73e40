// The console's location codes: its segment and, module by module, the
// checkpoints where it tests the fault flags or refuses an argument. Each layer
// above keeps its own segment and checkpoints in a checkpoints.h of its own.
#pragma once

#include <cstdint>

#include "console/arith.h"

namespace tirvanox {

inline constexpr std::uint16_t kConsoleSegment = 0x0C01;

namespace console_checkpoint {

// The screen (screen.cpp).
inline constexpr Location before_character{kConsoleSegment, 0x0101};
inline constexpr Location bad_screen_mode{kConsoleSegment, 0x0102};
inline constexpr Location bad_text_colour{kConsoleSegment, 0x0103};
inline constexpr Location bad_cursor{kConsoleSegment, 0x0104};
inline constexpr Location before_number{kConsoleSegment, 0x0105};

// Line drawing (line_draw.cpp).
inline constexpr Location before_line{kConsoleSegment, 0x0501};

// Number formatting (number_format.cpp).
inline constexpr Location non_finite_value{kConsoleSegment, 0x0521};
inline constexpr Location format_without_field{kConsoleSegment, 0x0522};
inline constexpr Location field_too_wide{kConsoleSegment, 0x0523};

}  // namespace console_checkpoint
}  // namespace tirvanox
