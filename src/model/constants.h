// The model's physical and geometric constants, each stored once in the form
// the computation reads it: decimal literals as written, single-precision
// literals widened exactly. Pure arithmetic factors stay in console/arith.h.
#pragma once

namespace tirvanox {

// Lengths.
inline constexpr double kKmPerLy = 9.46e12;
// Kilometres in one kiloparsec (the IAU parsec, 648000/pi au of 149597870.7 km).
inline constexpr double kKmPerKpc = 3.0856775814913673e16;
// Cubic kilometres per cubic light year: a literal, not kKmPerLy cubed at run
// time, so that the printed volumes do not depend on how the cube is formed.
inline constexpr double kKm3PerLy3 = 8.46590536e38;
// Cubic light years per cubic parsec (3.26 cubed), a single-precision literal.
inline constexpr double kLy3PerPc3 = static_cast<double>(34.645973f);  // 34.64597320556640625
inline constexpr double kSunDistanceKm = 2.365e17;  // 25000 light years
inline constexpr double kMaxDistanceKm = 6.622e17;  // 70000 light years

// Pi and its multiples, truncated as the model has always written them.
inline constexpr double kPiTruncated = 3.141592653589;
inline constexpr double kHalfPiTruncated = 1.5707963267945;
inline constexpr double kTwoPiTruncated = 6.283185307178;
inline constexpr double kSphereVolumeFactor = 4.18879032962101;  // in place of 4*pi/3

// Masses, gravity and time of a simulation run.
inline constexpr double kSunMassKg = static_cast<double>(2e30f);  // 2.0000000300949324e30
// The gravitational constant in km^3 / (kg s^2), a single-precision literal.
inline constexpr double kGravConstKm3PerKgS2 = static_cast<double>(6.67e-20f);  // 6.669999949889749e-20
// The galaxy mass of the point model: the single-precision 2e30 times 1.1e11.
inline constexpr double kGalaxyMassKg = 2.2000000331044257e41;
inline constexpr double kSecondsPerYear = 31557600;

}  // namespace tirvanox
