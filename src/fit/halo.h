// Dark-halo profiles of two parameters each (a central or characteristic
// density rho0 and a scale radius r0) and their circular speeds, with the
// constant of gravitation in kpc (km/s)^2 per solar mass.
//
// The fit that chooses the parameters is in rotation_fit.h.
#pragma once

#include <optional>
#include <string_view>

namespace tirvanox {

// G in kpc (km/s)^2 / M_sun: the IAU nominal G M_sun, 1.3271244e20 m^3/s^2,
// over the kilometres of a kiloparsec.
inline constexpr double G_KPC_KMS2_PER_MSUN = 1.3271244e11 / 3.0856775814913673e16;

enum class HaloKind { none, nfw, isothermal, burkert };

// "nfw", "isothermal", "burkert"; nullopt for anything else.
std::optional<HaloKind> halo_kind_from_name(std::string_view name);
std::string_view halo_name(HaloKind kind);
// The density profile and circular speed of the kind, in one line each, as the
// export's head states them (x = r / r0).
std::string_view halo_formula(HaloKind kind);

// v_c^2 in (km/s)^2 at r_kpc >= 0 of a halo with rho0 in M_sun/kpc^3 and r0 in
// kpc, from its mass inside r: v^2 = G M(r) / r, 0 at r = 0 and for none.
// Long double throughout; small x uses the series of each bracket so that
// the cancellation near the centre loses no digits.
double halo_v2(HaloKind kind, double rho0_msun_kpc3, double r0_kpc, double r_kpc);

}  // namespace tirvanox
