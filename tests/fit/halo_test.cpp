#include "fit/halo.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tirvanox {
namespace {

constexpr double kPi = 3.141592653589793;

struct HaloCase {
  HaloKind kind;
  double rho0;  // M_sun / kpc^3
  double r0;    // kpc
};

const HaloCase kCases[] = {
    {HaloKind::nfw, 1e7, 10},       {HaloKind::nfw, 4e6, 25},        {HaloKind::isothermal, 1e8, 2},
    {HaloKind::isothermal, 2e7, 5}, {HaloKind::burkert, 3e7, 4},     {HaloKind::burkert, 1e9, 0.7},
};

std::vector<double> radii() {
  std::vector<double> r;
  for (int i = 0; i <= 40; ++i) r.push_back(0.01 * std::pow(10.0, i * 0.1));  // 0.01 .. 100 kpc
  return r;
}

// galpy in its natural units with the distance unit 1 kpc, the speed unit
// 1 km/s and G = 1, so that the mass unit is 1 / G M_sun: an NFW or
// pseudo-isothermal amplitude is its 4 pi rho0 r0^3 G, a Burkert one its rho0 G.
std::string galpy_script() {
  std::ostringstream s;
  s.precision(17);
  s << "from galpy.potential import NFWPotential, PseudoIsothermalPotential, BurkertPotential\n"
    << "from math import pi\nG = " << G_KPC_KMS2_PER_MSUN << "\nradii = [";
  for (double r : radii()) s << r << ",";
  s << "]\ncases = [";
  for (const HaloCase& c : kCases) s << "(" << static_cast<int>(c.kind) << "," << c.rho0 << "," << c.r0 << "),";
  s << "]\n"
    << "for kind, rho0, r0 in cases:\n"
    << "    if kind == " << static_cast<int>(HaloKind::nfw) << ":\n"
    << "        p = NFWPotential(amp=4*pi*rho0*r0**3*G, a=r0)\n"
    << "    elif kind == " << static_cast<int>(HaloKind::isothermal) << ":\n"
    << "        p = PseudoIsothermalPotential(amp=4*pi*rho0*r0**3*G, a=r0)\n"
    << "    else:\n"
    << "        p = BurkertPotential(amp=rho0*G, a=r0)\n"
    << "    print(' '.join(repr(float(p.vcirc(r, 0.))) for r in radii))\n";
  return s.str();
}

// The Debian interpreter first: galpy comes from python3-galpy.
std::string python_with_galpy() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(python) + " -c 'import galpy.potential' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return python;
  }
  return "";
}

TEST(Halo, CircularSpeedsAgreeWithGalpy) {
  const std::string python = python_with_galpy();
  if (python.empty()) GTEST_SKIP() << "galpy is not installed (Debian: python3-galpy); halo speeds not cross-checked";
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("tirvanox_halo_" + std::to_string(::getpid()) + ".py");
  {
    std::ofstream out(script);
    out << galpy_script();
  }
  const std::string command = python + " " + script.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  pipe.reset();
  std::filesystem::remove(script);

  std::istringstream lines(output);
  const std::vector<double> r = radii();
  std::size_t compared = 0;
  for (const HaloCase& c : kCases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "galpy gave too few lines:\n" << output;
    std::istringstream values(line);
    for (double radius : r) {
      double theirs = 0;
      ASSERT_TRUE(values >> theirs);
      const double ours = std::sqrt(halo_v2(c.kind, c.rho0, c.r0, radius));
      // galpy works in double and its Burkert bracket cancels near the
      // centre (a relative 1e-9 at r/r0 = 0.0025); ours is in long double.
      EXPECT_NEAR(ours, theirs, 1e-8 * theirs + 1e-12)
          << halo_name(c.kind) << " rho0 " << c.rho0 << " r0 " << c.r0 << " r " << radius;
      ++compared;
    }
  }
  EXPECT_EQ(compared, std::size(kCases) * r.size());
}

TEST(Halo, FarAndNearLimits) {
  // Far out, the pseudo-isothermal curve is flat at sqrt(4 pi G rho0 r0^2);
  // near the centre every cored or cusped halo holds its central mass.
  const double flat = std::sqrt(4 * kPi * G_KPC_KMS2_PER_MSUN * 1e8 * 4);
  EXPECT_NEAR(std::sqrt(halo_v2(HaloKind::isothermal, 1e8, 2, 1e6)), flat, 1e-5 * flat);
  const double r = 1e-6;
  const double sphere = 4.0 / 3 * kPi * r * r * r * 1e8;  // constant density 1e8 out to r
  EXPECT_NEAR(halo_v2(HaloKind::isothermal, 1e8, 2, r), G_KPC_KMS2_PER_MSUN * sphere / r, 1e-9 * G_KPC_KMS2_PER_MSUN * sphere / r);
  EXPECT_NEAR(halo_v2(HaloKind::burkert, 1e8, 2, r), G_KPC_KMS2_PER_MSUN * sphere / r, 1e-6 * G_KPC_KMS2_PER_MSUN * sphere / r);
  EXPECT_EQ(halo_v2(HaloKind::nfw, 1e8, 2, 0), 0);
  EXPECT_EQ(halo_v2(HaloKind::none, 1e8, 2, 5), 0);
}

TEST(Halo, SeriesAndDirectFormsMeetAtTheirBorder) {
  for (HaloKind kind : {HaloKind::nfw, HaloKind::isothermal, HaloKind::burkert}) {
    const double below = halo_v2(kind, 1e7, 1, std::nextafter(1e-3, 0.0));
    const double above = halo_v2(kind, 1e7, 1, 1e-3);
    EXPECT_NEAR(below / above, 1, 1e-13) << halo_name(kind);
  }
}

TEST(Halo, Names) {
  for (HaloKind kind : {HaloKind::nfw, HaloKind::isothermal, HaloKind::burkert}) {
    EXPECT_EQ(halo_kind_from_name(halo_name(kind)), kind);
    EXPECT_NE(halo_formula(kind).find("v^2"), std::string_view::npos);
  }
  EXPECT_FALSE(halo_kind_from_name("NFW"));
  EXPECT_FALSE(halo_kind_from_name("none"));
}

}  // namespace
}  // namespace tirvanox
