// Any bytes through the measured-curve reader, under both file names: either a
// curve whose every point is finite with a positive error and a radius of at
// least zero, or one error whose message begins with the file name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "model/measured_curve.h"

namespace {

void check(std::string_view bytes, std::string_view file_name) {
  try {
    const tirvanox::MeasuredCurve curve = tirvanox::parse_measured_curve(bytes, file_name);
    FUZZ_CHECK(!curve.points.empty());
    FUZZ_CHECK(curve.points.size() <= tirvanox::kMeasuredMaxPoints);
    for (const tirvanox::MeasuredPoint& p : curve.points) {
      FUZZ_CHECK(std::isfinite(p.radius_kpc) && p.radius_kpc >= 0);
      FUZZ_CHECK(std::isfinite(p.speed_kms));
      FUZZ_CHECK(std::isfinite(p.error_kms) && p.error_kms > 0);
      FUZZ_CHECK(std::isfinite(p.gas_kms) && std::isfinite(p.disk_kms) && std::isfinite(p.bulge_kms));
      if (!curve.has_gas()) FUZZ_CHECK(p.gas_kms == 0 && p.disk_kms == 0 && p.bulge_kms == 0);
    }
    if (curve.distance_mpc) FUZZ_CHECK(*curve.distance_mpc > 0);
  } catch (const tirvanox::MeasuredCurveError& e) {
    const std::string message = e.what();
    FUZZ_CHECK(message.rfind(std::string(file_name) + ":", 0) == 0);
    FUZZ_CHECK(message.size() > file_name.size() + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, "curve.csv");
  check(bytes, "curve_rotmod.dat");
  return 0;
}
