/*
 * Fills and reads the parameters through the rows of the parameter table and forms the lengths in
 * km from them. Storing a parameter leaves the lengths as they were, so compute_derived_lengths
 * must run after a change and before they are used.
 */
#include "model/model_state.h"

#include <stdexcept>
#include <string>

#include "model/checkpoints.h"
#include "model/parameter_table.h"

namespace tirvanox {

namespace {


}  // namespace

Parameters::Parameters() {
  for (const ParameterRow& row : parameter_table()) row.store_default(*this);
}

// Resets only the parameters and two loop fields; lengths, calibration and old results stay in
// place.
void load_defaults(ModelState& state) {
  for (const ParameterRow& row : parameter_table()) row.store_default(state.parameters);
  state.loop.display_phase = 1;
  state.loop.results_valid = 0;
}

void apply_parameter_entry(ModelState& state, int parameter, double value) {
  // The rule may alter the value: 80000 for item 5 is stored as 70000.
  if (const ParameterRow* row = parameter_row(parameter)) row->enter(state, value);
}

double parameter_value(const ModelState& state, int parameter) {
  const ParameterRow* row = parameter_row(parameter);
  if (row == nullptr) {
    throw std::out_of_range("parameter_value: no menu item " + std::to_string(parameter));
  }
  return row->value_in(state);
}

void compute_derived_lengths(const Parameters& parameters, DerivedLengths& lengths) {
  lengths.bulge_radius_km = static_cast<double>(static_cast<ext>(parameters.bulge_radius_ly) * kKmPerLy);
  lengths.sun_distance_km = kSunDistanceKm;
  lengths.galaxy_radius_km = static_cast<double>(static_cast<ext>(parameters.galaxy_radius_ly) * kKmPerLy);
  lengths.max_distance_km = kMaxDistanceKm;
  // Stored twice on purpose: the product is rounded to double before halving.
  lengths.disk_half_thickness_km =
      static_cast<double>(static_cast<ext>(parameters.disk_thickness_ly) * kKmPerLy);
  lengths.disk_half_thickness_km = static_cast<double>(static_cast<ext>(lengths.disk_half_thickness_km) / 2);
  // Copies the field set above, so that assignment must come first.
  lengths.calibration_distance_km = lengths.sun_distance_km;
  // A typed radius near the top of the double range overflows when stored in km.
  check_faults(model_checkpoint::derived_lengths);
}

}  // namespace tirvanox
