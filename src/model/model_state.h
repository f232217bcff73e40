// The model state in named parts: the eleven parameters (described by
// parameter_table.h), the result table, the menu loop, the derived lengths,
// the run constants, the calibration, the distance, grid quantities and sums.
//
// The physical constants are constants.h; the built-in data builtin_tables.h;
// the main loop program.h.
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

// The parameter set (menu items 1..11). Names, labels, defaults and entry
// rules are the rows of parameter_table.h; a new set holds the defaults.
struct Parameters {
  Parameters();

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
};

// The result table: the curves and masses per row, and the two pull columns.
struct ResultTable {
  std::array<std::array<double, 4>, kTableRows> curve_table{};
  std::array<std::int32_t, kTableRows> ax_bulge_table{};
  std::array<std::int32_t, kTableRows> ax_disk_table{};
};

// The menu loop and its screens: the display that comes next, whether the
// results are valid, the last choice and value typed, the row being printed.
struct MenuLoop {
  std::int16_t display_phase = 1;
  double results_valid = 0;
  double menu_choice = 0;
  double menu_value = 0;
  std::string key_text;
  double table_row = 0;
  std::int16_t screen_mode = kGraphicsMode;
  double next_prompt_row = 29;
  double saved_disk_type = 0;
};

// The lengths in km formed from the parameters (compute_derived_lengths).
struct DerivedLengths {
  double bulge_radius_km = 0;
  double sun_distance_km = 0;
  double galaxy_radius_km = 0;
  double max_distance_km = 0;
  double disk_half_thickness_km = 0;
  double calibration_distance_km = 0;
};

// The constants of a simulation run, set at its start.
struct RunConstants {
  double grav_const = 0;
  double galaxy_mass_kg = 0;
  double sun_mass_kg = 0;
  double seconds_per_year = 0;
  double distance_step_km = 0;
};

// The calibration; start_mass_kg and mass_correction_kg survive runs.
struct Calibration {
  double calibration_pass = 0;
  double start_mass_kg = 0;
  double mass_correction_kg = 0;
  double model_mass_kg = 0;
  std::string calibration_answer;
};

// The values at the distance being computed.
struct CurrentDistance {
  double distance_km = 0;
  double orbit_radius_km = 0;
  double orbit_speed_kms = 0;
  double equivalent_mass_kg = 0;
  double speed_error_kms = 0;
  double mass_step_kg = 0;
};

// The quantities of the integration grid (compute_ring_counts,
// compute_grid_quantities).
struct GridQuantities {
  double disk_ring_count = 0;
  double bulge_ring_count = 0;
  double bulge_sphere_volume_km3 = 0;
  double reference_density = 0;
  double ring_width_km = 0;
};

// The sums of the integration at one distance.
struct IntegrationSums {
  double disk_pull_sum = 0;
  double disk_volume_sum = 0;
  double disk_mass_sum = 0;
  double disk_mass_inside = 0;
  double bulge_pull_sum = 0;
  double bulge_mass_sum = 0;
  double bulge_volume_sum = 0;
  double bulge_mass_inside = 0;
};

// What a cell grid is formed from: the parts it reads, copied together so
// that a cached grid can tell whether it still fits a state.
struct GridInputs {
  Parameters parameters;
  DerivedLengths lengths;
  GridQuantities grid_quantities;
};

struct ModelState {
  Parameters parameters;
  ResultTable results;
  MenuLoop loop;
  DerivedLengths lengths;
  RunConstants run;
  Calibration calibration;
  CurrentDistance current;
  GridQuantities grid_quantities;
  IntegrationSums sums;

  GridInputs grid_inputs() const { return {parameters, lengths, grid_quantities}; }
};

// The eleven defaults, display_phase 1, results_valid 0.
void load_defaults(ModelState& state);
// Stores the value into parameter 1..11 as its entry rule says; other numbers
// change nothing.
void apply_parameter_entry(ModelState& state, int parameter, double value);
// The six derived lengths, in order.
void compute_derived_lengths(const Parameters& parameters, DerivedLengths& lengths);
// The current value of parameter 1..11; std::out_of_range for other numbers.
double parameter_value(const ModelState& state, int parameter);

}  // namespace tirvanox
