// A measured rotation curve read from a text file: radii, speeds and their
// errors, plus the database layout's gas, disk and bulge columns. Owns the two
// file layouts and their error messages; drawing and fitting live elsewhere.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tirvanox {

enum class MeasuredLayout {
  rotmod,  // head comment, then Rad Vobs errV Vgas Vdisk Vbul SBdisk SBbul
  table,   // "# units: kpc km/s" (or ly), then radius, speed, error per line
};

struct MeasuredPoint {
  double radius_kpc = 0;
  double speed_kms = 0;
  double error_kms = 0;
  // The database layout's component speeds; 0 in the plain table. A negative
  // gas speed stands for a negative v^2 (gas_kms * |gas_kms|).
  double gas_kms = 0;
  double disk_kms = 0;
  double bulge_kms = 0;
};

struct MeasuredCurve {
  std::string name;  // "# name:" head line, else the file name's stem without "_rotmod"
  MeasuredLayout layout = MeasuredLayout::table;
  std::optional<double> distance_mpc;  // the database layout's "# Distance = D Mpc"
  std::vector<MeasuredPoint> points;   // in file order

  bool has_gas() const { return layout == MeasuredLayout::rotmod; }
};

// A file that cannot be read or does not hold a curve; what() is
// "FILE:LINE: reason" (LINE left out where the file as a whole is at fault).
// line() and reason() give the two parts apart, for a caller that names the
// place in its own words; system_error() is the errno of a file that could
// not be opened or read (0 for a file whose text is at fault).
class MeasuredCurveError : public std::runtime_error {
 public:
  MeasuredCurveError(const std::string& file, std::size_t line, const std::string& reason, int system_error = 0);

  std::size_t line() const { return line_; }
  const std::string& reason() const { return reason_; }
  int system_error() const { return system_error_; }

 private:
  std::size_t line_;
  std::string reason_;
  int system_error_;
};

// Longest line and most points a file may hold; beyond them it is refused.
inline constexpr std::size_t kMeasuredMaxLineBytes = 4096;
inline constexpr std::size_t kMeasuredMaxPoints = 100000;

// Parses the text of a file. The layout is the database one when the name
// ends in "_rotmod.dat" or a head comment names the columns Rad and Vobs,
// otherwise the plain table, which must name its units before its first row.
MeasuredCurve parse_measured_curve(std::string_view text, std::string_view file_name);

// Reads and parses a file (a pipe such as a shell's <(...) too, read to the
// bound); throws MeasuredCurveError, for a folder among others.
MeasuredCurve read_measured_curve(const std::string& path);

}  // namespace tirvanox
