// The one body of model state: the eleven parameters (described by
// parameter_table.h), the result table, the loop flags, the derived lengths,
// the calibration state and the integration sums. The physical constants are
// constants.h; the built-in data builtin_tables.h; the main loop program.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/arith.h"
#include "console/screen.h"
#include "model/constants.h"

namespace tirvanox {

inline constexpr int kTableRows = 71;                  // rows 0..70; 70 belongs to no distance
inline constexpr int kLastRow = 70;

struct ModelState {
  // Holds the parameters' defaults (from the parameter table).
  ModelState();

  // The parameter set (menu items 1..11); labels, defaults and entry rules are
  // rows of parameter_table.h.
  double radial_divisions = 0;
  double vertical_divisions = 0;
  double angle_step_deg = 0;
  double bulge_radius_ly = 0;
  double galaxy_radius_ly = 0;
  double disk_thickness_ly = 0;
  double disk_shape = 0;
  double sun_speed_kms = 0;
  double disk_type = 0;
  double disk_density_correction = 0;
  double calibration_mode = 0;

  // The result table.
  std::array<std::array<double, 4>, kTableRows> curve_table{};
  std::array<std::int32_t, kTableRows> ax_bulge_table{};
  std::array<std::int32_t, kTableRows> ax_disk_table{};

  // Loop control.
  std::int16_t display_phase = 1;
  double results_valid = 0;
  double menu_choice = 0;
  double menu_value = 0;
  std::string key_text;
  double table_row = 0;
  std::int16_t screen_mode = kGraphicsMode;
  double next_prompt_row = 29;
  double saved_disk_type = 0;

  // Derived lengths (compute_derived_lengths).
  double bulge_radius_km = 0;
  double sun_distance_km = 0;
  double galaxy_radius_km = 0;
  double max_distance_km = 0;
  double disk_half_thickness_km = 0;
  double calibration_distance_km = 0;

  // Constants of a simulation run (set at its start).
  double grav_const = 0;
  double galaxy_mass_kg = 0;
  double sun_mass_kg = 0;
  double seconds_per_year = 0;
  double distance_step_km = 0;

  // Calibration state; start_mass_kg and mass_correction_kg survive runs.
  double calibration_pass = 0;
  double start_mass_kg = 0;
  double mass_correction_kg = 0;
  double model_mass_kg = 0;

  // Per-distance values of a run.
  double distance_km = 0;
  double orbit_radius_km = 0;
  double orbit_speed_kms = 0;
  double equivalent_mass_kg = 0;
  double speed_error_kms = 0;
  double mass_step_kg = 0;
  std::string calibration_answer;

  // Grid quantities of the mass integration.
  double disk_ring_count = 0;
  double bulge_ring_count = 0;
  double bulge_sphere_volume_km3 = 0;
  double reference_density = 0;
  double ring_width_km = 0;

  // Integration sums.
  double disk_pull_sum = 0;
  double disk_volume_sum = 0;
  double disk_mass_sum = 0;
  double disk_mass_inside = 0;
  double bulge_pull_sum = 0;
  double bulge_mass_sum = 0;
  double bulge_volume_sum = 0;
  double bulge_mass_inside = 0;
};

// The eleven defaults, display_phase 1, results_valid 0.
void load_defaults(ModelState& state);
// Stores the value into parameter 1..11 as its entry rule says; other numbers
// change nothing.
void apply_parameter_entry(ModelState& state, int parameter, double value);
// The six derived lengths, in order.
void compute_derived_lengths(ModelState& state);
// The current value of parameter 1..11; std::out_of_range for other numbers.
double parameter_value(const ModelState& state, int parameter);

}  // namespace tirvanox
