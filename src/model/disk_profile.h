// The disk half-thickness at a distance from the centre (one of five profiles)
// and the linear radial density weight. Pure functions of their arguments and
// the model state; compute_derived_lengths must have run after the last
// parameter change.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

double disk_profile(const ModelState& state, double distance_km);
double linear_weight(double a, double b, double c);

}  // namespace tirvanox
