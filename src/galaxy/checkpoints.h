// The galaxy layer's location codes: its segment and the checkpoints of the
// integration, shared by integration.cpp and plain_rings.cpp. The simulation
// run (display/checkpoints.h) numbers its own in this segment from 0x0201.
#pragma once

#include <cstdint>

#include "console/arith.h"

namespace tirvanox {

inline constexpr std::uint16_t kGalaxySegment = 0x0D01;

namespace galaxy_checkpoint {

inline constexpr Location ring_counts{kGalaxySegment, 0x0101};
inline constexpr Location grid_quantities{kGalaxySegment, 0x0102};
inline constexpr Location disk_ring{kGalaxySegment, 0x0103};
inline constexpr Location thin_ring{kGalaxySegment, 0x0104};
inline constexpr Location bulge_ring{kGalaxySegment, 0x0105};
inline constexpr Location bulge_term{kGalaxySegment, 0x0106};
inline constexpr Location bulge_shortcut{kGalaxySegment, 0x0107};

}  // namespace galaxy_checkpoint
}  // namespace tirvanox
