#include "model/model_state.h"

#include <stdexcept>
#include <string>

#include "model/checkpoints.h"
#include "model/parameter_table.h"

namespace tirvanox {

namespace {


}  // namespace

ModelState::ModelState() {
  for (const ParameterRow& row : parameter_table()) row.store_default(*this);
}

void load_defaults(ModelState& state) {
  for (const ParameterRow& row : parameter_table()) row.store_default(state);
  state.display_phase = 1;
  state.results_valid = 0;
}

void apply_parameter_entry(ModelState& state, int parameter, double value) {
  if (const ParameterRow* row = parameter_row(parameter)) row->enter(state, value);
}

double parameter_value(const ModelState& state, int parameter) {
  const ParameterRow* row = parameter_row(parameter);
  if (row == nullptr) {
    throw std::out_of_range("parameter_value: no menu item " + std::to_string(parameter));
  }
  return row->value_in(state);
}

void compute_derived_lengths(ModelState& state) {
  state.bulge_radius_km = static_cast<double>(static_cast<ext>(state.bulge_radius_ly) * kKmPerLy);
  state.sun_distance_km = kSunDistanceKm;
  state.galaxy_radius_km = static_cast<double>(static_cast<ext>(state.galaxy_radius_ly) * kKmPerLy);
  state.max_distance_km = kMaxDistanceKm;
  // Stored twice on purpose: the product is rounded to double before halving.
  state.disk_half_thickness_km =
      static_cast<double>(static_cast<ext>(state.disk_thickness_ly) * kKmPerLy);
  state.disk_half_thickness_km = static_cast<double>(static_cast<ext>(state.disk_half_thickness_km) / 2);
  state.calibration_distance_km = state.sun_distance_km;
  // A typed radius near the top of the double range overflows when stored in km.
  check_faults(model_checkpoint::derived_lengths);
}

}  // namespace tirvanox
