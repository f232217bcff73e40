// The display layer's location codes: its segment and, screen by screen, the
// checkpoints where its code tests the fault flags or rounds a value.
#pragma once

#include <array>
#include <cstdint>

#include "console/arith.h"
#include "galaxy/checkpoints.h"

namespace tirvanox {

inline constexpr std::uint16_t kDisplaySegment = 0x0E01;

namespace display_checkpoint {

// The simulation run (simulation.cpp) keeps the galaxy segment, after the
// integration's checkpoints: the reports print the codes as they were when
// the run and the integration were one module.
inline constexpr Location orbit{kGalaxySegment, 0x0201};
inline constexpr Location table_row{kGalaxySegment, 0x0202};
inline constexpr Location point_mass_row{kGalaxySegment, 0x0203};
inline constexpr Location model_mass{kGalaxySegment, 0x0204};
inline constexpr Location equivalent_mass{kGalaxySegment, 0x0205};
inline constexpr Location pull_tables{kGalaxySegment, 0x0206};
inline constexpr Location sun_speed{kGalaxySegment, 0x0207};
inline constexpr Location progress_test{kGalaxySegment, 0x0208};
inline constexpr Location speed_error{kGalaxySegment, 0x0209};
inline constexpr Location mass_step{kGalaxySegment, 0x020A};
inline constexpr Location point_mass_test{kGalaxySegment, 0x020B};

// The mass summary (mass_summary.cpp).
inline constexpr Location aligned_column{kDisplaySegment, 0x01};
inline constexpr Location bulge_mass{kDisplaySegment, 0x02};
inline constexpr Location disk_mass{kDisplaySegment, 0x03};
inline constexpr Location total_mass{kDisplaySegment, 0x04};
inline constexpr Location derived_values{kDisplaySegment, 0x05};
inline constexpr Location bulge_density_ly{kDisplaySegment, 0x06};
inline constexpr Location bulge_density_pc{kDisplaySegment, 0x07};
inline constexpr Location disk_density_ly{kDisplaySegment, 0x08};
inline constexpr Location disk_density_pc{kDisplaySegment, 0x09};

// The rotation graph (rotation_graph.cpp); one checkpoint per axis label,
// speeds first, then distances from left to right.
inline constexpr Location curve_point{kDisplaySegment, 0x101};
inline constexpr Location distance_tick{kDisplaySegment, 0x102};
inline constexpr Location speed_tick{kDisplaySegment, 0x103};
inline constexpr std::array<Location, 6> axis_labels = {{
    {kDisplaySegment, 0x110},
    {kDisplaySegment, 0x111},
    {kDisplaySegment, 0x112},
    {kDisplaySegment, 0x113},
    {kDisplaySegment, 0x114},
    {kDisplaySegment, 0x115},
}};

// The value table (value_table.cpp).
inline constexpr Location row_index{kDisplaySegment, 0x201};
inline constexpr Location row_profile{kDisplaySegment, 0x202};
inline constexpr Location row_distance{kDisplaySegment, 0x203};
inline constexpr Location row_thickness{kDisplaySegment, 0x204};
inline constexpr Location sun_distance_line{kDisplaySegment, 0x205};
inline constexpr Location thickness_line{kDisplaySegment, 0x206};
inline constexpr Location bulge_diameter_line{kDisplaySegment, 0x207};

}  // namespace display_checkpoint
}  // namespace tirvanox
