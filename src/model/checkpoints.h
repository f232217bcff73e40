// The model layer's location codes: its segment and, module by module, the
// checkpoints where its code tests the fault flags.
#pragma once

#include <cstdint>

#include "console/arith.h"

namespace tirvanox {

// The program flow (app/checkpoints.h) numbers its checkpoints in this segment
// too, below 0x0100: the reports print the codes as they were when the two
// were one module.
inline constexpr std::uint16_t kModelSegment = 0x0A01;

namespace model_checkpoint {

// The derived lengths (model_state.cpp): a typed radius too large in km.
inline constexpr Location derived_lengths{kModelSegment, 0x0101};

// The built-in tables (builtin_tables.cpp): a pull text out of range.
inline constexpr Location pull_conversion{kModelSegment, 0x0201};

}  // namespace model_checkpoint
}  // namespace tirvanox
