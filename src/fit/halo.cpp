/*
 * Turns a halo's two parameters and a radius into the squared circular speed G M(r) / r, and maps
 * halo kinds to and from text. halo_v2 scales the radius to x = r / r0, takes the kind's bracket
 * as the dimensionless mass inside x, and multiplies it by G rho0 r0^3 and a factor of pi. Each
 * bracket chooses between series and closed form from x alone. No state is kept between calls.
 */
#include "fit/halo.h"

#include <cmath>

namespace tirvanox {

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// Below this x the brackets are taken from their series: each loses about
// log10(1/x) digits to cancellation when computed directly.
constexpr long double kSeriesBelow = 1e-3L;

// ln(1+x) - x/(1+x) = x^2/2 - 2x^3/3 + 3x^4/4 - 4x^5/5 + 5x^6/6 - ...
long double nfw_bracket(long double x) {
  // Nested form of the series up to x^6. Just below the threshold the result is about 5e-7, which
  // the direct form would take as the difference of two terms near 1e-3.
  if (x < kSeriesBelow) return x * x * (0.5L - x * (2.0L / 3 - x * (3.0L / 4 - x * (4.0L / 5 - x * 5.0L / 6))));
  return std::log1p(x) - x / (1 + x);
}

// x - atan(x) = x^3/3 - x^5/5 + x^7/7 - ...
long double isothermal_bracket(long double x) {
  const long double x2 = x * x;
  if (x < kSeriesBelow) return x * x2 * (1.0L / 3 - x2 * (1.0L / 5 - x2 / 7));
  return x - std::atan(x);
}

// 2 ln(1+x) + ln(1+x^2) - 2 atan(x) = 4x^3/3 - x^4 + 4x^7/7 - ... (no x^5, x^6)
long double burkert_bracket(long double x) {
  if (x < kSeriesBelow) return x * x * x * (4.0L / 3 - x + x * x * x * x * (4.0L / 7));
  return 2 * std::log1p(x) + std::log1p(x * x) - 2 * std::atan(x);
}

}  // namespace

// The match is exact and case-sensitive. "none" gives nullopt too, so what halo_name returns for
// HaloKind::none does not convert back.
std::optional<HaloKind> halo_kind_from_name(std::string_view name) {
  if (name == "nfw") return HaloKind::nfw;
  if (name == "isothermal") return HaloKind::isothermal;
  if (name == "burkert") return HaloKind::burkert;
  return std::nullopt;
}

std::string_view halo_name(HaloKind kind) {
  switch (kind) {
    case HaloKind::nfw: return "nfw";
    case HaloKind::isothermal: return "isothermal";
    case HaloKind::burkert: return "burkert";
    case HaloKind::none: break;
  }
  return "none";
}

std::string_view halo_formula(HaloKind kind) {
  switch (kind) {
    case HaloKind::nfw:
      return "rho = rho0 / (x (1 + x)^2); v^2 = 4 pi G rho0 r0^3 [ln(1 + x) - x / (1 + x)] / r";
    case HaloKind::isothermal:
      return "rho = rho0 / (1 + x^2); v^2 = 4 pi G rho0 r0^2 [1 - atan(x) / x]";
    case HaloKind::burkert:
      return "rho = rho0 / ((1 + x)(1 + x^2)); v^2 = pi G rho0 r0^3 [2 ln(1 + x) + ln(1 + x^2) - 2 atan(x)] / r";
    case HaloKind::none: break;
  }
  return "no halo";
}

double halo_v2(HaloKind kind, double rho0_msun_kpc3, double r0_kpc, double r_kpc) {
  // The brackets fall as x^2 or faster, so 0 is also the limit of v^2 at the centre; leaving here
  // keeps the final division from being 0 / 0.
  if (kind == HaloKind::none || r_kpc <= 0) return 0;
  const long double r0 = r0_kpc;
  const long double x = static_cast<long double>(r_kpc) / r0;
  const long double g_rho_r0_3 = static_cast<long double>(G_KPC_KMS2_PER_MSUN) * rho0_msun_kpc3 * r0 * r0 * r0;
  long double mass_term = 0;  // G M(r)
  switch (kind) {
    case HaloKind::nfw: mass_term = 4 * kPi * g_rho_r0_3 * nfw_bracket(x); break;
    case HaloKind::isothermal: mass_term = 4 * kPi * g_rho_r0_3 * isothermal_bracket(x); break;
    // The factor is pi, not 4 pi, because this bracket is four times the mass integral: it starts
    // at 4x^3/3 where the isothermal one starts at x^3/3.
    case HaloKind::burkert: mass_term = kPi * g_rho_r0_3 * burkert_bracket(x); break;
    case HaloKind::none: break;
  }
  return static_cast<double>(mass_term / r_kpc);
}

}  // namespace tirvanox
