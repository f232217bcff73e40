// The program flow's location codes: its checkpoints, in the model's segment
// (see model/checkpoints.h for why the two share it).
#pragma once

#include <cstdint>

#include "console/arith.h"
#include "model/checkpoints.h"

namespace tirvanox {

inline constexpr std::uint16_t kAppSegment = kModelSegment;

namespace app_checkpoint {

// The row of the "NEXT DISPLAY ? " prompt (program.cpp).
inline constexpr Location prompt_row{kAppSegment, 1};

}  // namespace app_checkpoint
}  // namespace tirvanox
