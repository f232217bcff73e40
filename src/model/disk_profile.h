// The disk half-thickness at a distance from the centre (one of five profiles)
// and the linear radial density weight.
//
// Pure functions of their arguments: the parameters and the derived lengths,
// which compute_derived_lengths must have formed after the last parameter
// change.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

double disk_profile(const Parameters& parameters, const DerivedLengths& lengths, double distance_km);
double linear_weight(double a, double b, double c);

}  // namespace tirvanox
