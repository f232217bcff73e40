// The checkpoints of the integration inside the galaxy module, in one place
// for the files that check there (the simulation run numbers its own from
// 0x0200).
#pragma once

#include <cstdint>

#include "console/arith.h"

namespace tirvanox::galaxy_checkpoint {

inline constexpr std::uint16_t ring_counts = 0x0101;
inline constexpr std::uint16_t grid_quantities = 0x0102;
inline constexpr std::uint16_t disk_ring = 0x0103;
inline constexpr std::uint16_t thin_ring = 0x0104;
inline constexpr std::uint16_t bulge_ring = 0x0105;
inline constexpr std::uint16_t bulge_term = 0x0106;
inline constexpr std::uint16_t bulge_shortcut = 0x0107;

inline Location at(std::uint16_t offset) { return Location{module::galaxy, offset}; }

}  // namespace tirvanox::galaxy_checkpoint
