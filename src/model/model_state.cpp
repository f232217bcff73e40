#include "model/model_state.h"

#include <stdexcept>

namespace tirvanox {

const std::array<ParameterInfo, 11> kParameters = {{
    {1, "1 = # r  "},
    {2, "2 = # z"},
    {3, "3 = d alpha  "},
    {4, "4 = Rad bulge"},
    {5, "5 = Rad v galaxy"},
    {6, "6 = z disk "},
    {7, "7 = shape disk "},
    {8, "8 = sp vel   "},
    {9, "9 = disk type "},
    {10, "10 = Disk Dens correct"},
    {11, "11 = Calibration"},
}};

namespace {

// Checkpoints of this module (the offset half of a location code).
constexpr Location kDerivedLengthsCheck{module::app, 0x0101};

// Menu item n lives in kParameterMembers[n - 1].
constexpr std::array<double ModelState::*, 11> kParameterMembers = {
    &ModelState::radial_divisions, &ModelState::vertical_divisions,
    &ModelState::angle_step_deg,   &ModelState::bulge_radius_ly,
    &ModelState::galaxy_radius_ly, &ModelState::disk_thickness_ly,
    &ModelState::disk_shape,       &ModelState::sun_speed_kms,
    &ModelState::disk_type,        &ModelState::disk_density_correction,
    &ModelState::calibration_mode,
};

bool is_parameter_number(int parameter) { return parameter >= 1 && parameter <= 11; }

// The bounds are strict: a value equal to the bound is already in range.
double raise_to(double value, double lower) { return value < lower ? lower : value; }
double cap_at(double value, double upper) { return value > upper ? upper : value; }
// Floor of a double is a whole double again, so storing it rounds nothing.
double floor_of(double value) { return static_cast<double>(floor_ext(value)); }

}  // namespace

void load_defaults(ModelState& state) {
  state.radial_divisions = 5;
  state.vertical_divisions = 3;
  state.angle_step_deg = 10;
  state.bulge_radius_ly = 7500;
  state.galaxy_radius_ly = 60000;
  state.disk_thickness_ly = 2000;
  state.disk_shape = single::k0_1;
  state.sun_speed_kms = 250;
  state.disk_type = 2;
  state.disk_density_correction = 0.6;
  state.calibration_mode = 1;
  state.display_phase = 1;
  state.results_valid = 0;
}

void apply_parameter_entry(ModelState& state, int parameter, double value) {
  switch (parameter) {
    case 1: state.radial_divisions = raise_to(value, 2); break;
    case 2: state.vertical_divisions = raise_to(value, 1); break;
    case 3: state.angle_step_deg = raise_to(value, 3); break;
    case 4: state.bulge_radius_ly = raise_to(value, 2000); break;
    case 5: state.galaxy_radius_ly = cap_at(value, 70000); break;
    case 6: state.disk_thickness_ly = raise_to(cap_at(value, 10000), 1000); break;
    case 7: state.disk_shape = raise_to(cap_at(value, 1), 0); break;
    case 8: state.sun_speed_kms = raise_to(value, 100); break;
    case 9: state.disk_type = cap_at(raise_to(floor_of(value), 1), 5); break;
    case 10: state.disk_density_correction = raise_to(value, 0); break;
    case 11: state.calibration_mode = floor_of(value); break;
    default: break;
  }
}

double parameter_value(const ModelState& state, int parameter) {
  if (!is_parameter_number(parameter)) {
    throw std::out_of_range("parameter_value: no menu item " + std::to_string(parameter));
  }
  return state.*kParameterMembers[static_cast<std::size_t>(parameter - 1)];
}

void compute_derived_lengths(ModelState& state) {
  state.bulge_radius_km = static_cast<double>(static_cast<ext>(state.bulge_radius_ly) * KM_PER_LY);
  state.sun_distance_km = SUN_DISTANCE_KM;
  state.galaxy_radius_km = static_cast<double>(static_cast<ext>(state.galaxy_radius_ly) * KM_PER_LY);
  state.max_distance_km = MAX_DISTANCE_KM;
  // Stored twice on purpose: the product is rounded to double before halving.
  state.disk_half_thickness_km =
      static_cast<double>(static_cast<ext>(state.disk_thickness_ly) * KM_PER_LY);
  state.disk_half_thickness_km = static_cast<double>(static_cast<ext>(state.disk_half_thickness_km) / 2);
  state.calibration_distance_km = state.sun_distance_km;
  // A typed radius near the top of the double range overflows when stored in km.
  check_faults(kDerivedLengthsCheck);
}

}  // namespace tirvanox
