/*
 * Turns the text of a measured rotation curve into points with radii in kpc, and refuses a line it
 * cannot take by throwing an error that carries its number. read_measured_curve collects the bytes
 * of a file or pipe up to a bound and hands them to parse_measured_curve, which runs a one-use
 * Parser over them line by line. Lines starting with '#' can set the name, units, distance and
 * layout; other non-blank lines are rows, read by the layout known at that point, so the head
 * lines that decide it must come first.
 */
#include "model/measured_curve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <sstream>

#include "model/constants.h"
#include "model/model_state.h"

namespace tirvanox {

namespace {

// Files beyond this are refused before they are read whole.
constexpr std::size_t kMaxFileBytes = 64u << 20;

constexpr std::size_t kTableColumns = 3;
constexpr std::size_t kRotmodMinColumns = 6;  // Rad .. Vbul; the surface brightnesses may be left out
constexpr std::size_t kRotmodMaxColumns = 8;

enum class RadiusUnit { none, kpc, ly };

// '\r' counts as blank, so the end of a CRLF line is trimmed away; '\n' is absent because run()
// has already split there.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A line with a comma is split at its commas, each field trimmed (so an empty
// field between two commas is kept and reported); a line without one at blanks.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  if (line.find(',') != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      fields.push_back(trimmed(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
      // Tested after the push, so the text behind the last comma is a field too: "1,2," gives "1",
      // "2" and an empty field.
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return fields;
  }
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end > i) fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

// Words of a head comment, split at blanks only.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::optional<double> parse_number(std::string_view field) {
  if (field.empty()) return std::nullopt;
  double value = 0;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // The whole field must be used up, so "12km" fails though 12 was read. from_chars accepts "inf"
  // and "nan", hence the finite test; a value beyond the range of double, such as 1e999, comes
  // back as an error.
  if (error != std::errc{} || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Drops the folders, then at most one extension, then "_rotmod": "data/a_rotmod.dat" becomes "a".
// The strict size tests keep a name that is nothing but a suffix, so ".dat" stays ".dat".
std::string default_name(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of('/');
  std::string_view stem = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  for (std::string_view ext : {".dat", ".csv", ".txt", ".tsv"}) {
    if (stem.size() > ext.size() && stem.substr(stem.size() - ext.size()) == ext) {
      stem.remove_suffix(ext.size());
      break;
    }
  }
  constexpr std::string_view kRotmod = "_rotmod";
  if (stem.size() > kRotmod.size() && stem.substr(stem.size() - kRotmod.size()) == kRotmod) {
    stem.remove_suffix(kRotmod.size());
  }
  return std::string(stem);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Serves one run() only, since that moves the curve out. It holds views of the text and the file
// name, so both must outlive it.
class Parser {
 public:
  Parser(std::string_view text, std::string_view file_name) : text_(text), file_(file_name) {
    curve_.name = default_name(file_name);
    if (ends_with(file_name, "_rotmod.dat")) curve_.layout = MeasuredLayout::rotmod;
  }

  MeasuredCurve run() {
    std::size_t start = 0;
    // `<=` lets empty text make one pass, as does the empty rest after a final newline; both count
    // as blank lines and add nothing.
    while (start <= text_.size()) {
      ++line_number_;
      std::size_t end = text_.find('\n', start);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(start, end - start);
      if (line.size() > kMeasuredMaxLineBytes) fail("line longer than " + std::to_string(kMeasuredMaxLineBytes) + " bytes");
      line = trimmed(line);
      if (!line.empty()) {
        if (line.front() == '#') {
          head_comment(trimmed(line.substr(1)));
        } else {
          data_line(line);
        }
      }
      if (end == text_.size()) break;
      start = end + 1;
    }
    if (curve_.points.empty()) {
      line_number_ = 0;
      fail("no data rows");
    }
    return std::move(curve_);
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw MeasuredCurveError(std::string(file_), line_number_, reason);
  }

  void head_comment(std::string_view body) {
    const std::vector<std::string_view> w = words(body);
    if (w.empty()) return;
    if (equals_folded(w[0], "name:")) {
      // 5 is the length of "name:", which starts the body because the caller trimmed it. Cutting
      // the body rather than joining words keeps the blanks inside a name.
      curve_.name = std::string(trimmed(body.substr(5)));
      return;
    }
    if (equals_folded(w[0], "units:")) {
      units_line(w);
      return;
    }
    // The number must be a word of its own: "Distance = 10 Mpc" is read, "Distance=10" is passed
    // over as an ordinary comment. The unit may be left out.
    if (equals_folded(w[0], "distance") && w.size() >= 3 && w[1] == "=") {
      const std::optional<double> d = parse_number(w[2]);
      if (!d || *d <= 0) fail("distance is not a positive number");
      if (w.size() >= 4 && !equals_folded(w[3], "Mpc")) fail("distance unit '" + std::string(w[3]) + "' is not Mpc");
      curve_.distance_mpc = *d;
      return;
    }
    // The column head of the database layout names its columns.
    if (!seen_data_ && w.size() >= 2 && w[0] == "Rad" && w[1] == "Vobs") curve_.layout = MeasuredLayout::rotmod;
  }

  void units_line(const std::vector<std::string_view>& w) {
    // Table rows are converted as they are stored, so a later unit would leave two scales in one
    // curve.
    if (seen_data_) fail("units given after the first data row");
    if (w.size() < 3) fail("units line needs a radius unit (kpc or ly) and a speed unit (km/s)");
    if (equals_folded(w[1], "kpc")) {
      radius_unit_ = RadiusUnit::kpc;
    } else if (equals_folded(w[1], "ly")) {
      radius_unit_ = RadiusUnit::ly;
    } else {
      fail("radius unit '" + std::string(w[1]) + "' is neither kpc nor ly");
    }
    if (!equals_folded(w[2], "km/s")) fail("speed unit '" + std::string(w[2]) + "' is not km/s");
    if (w.size() > 4 || (w.size() == 4 && !equals_folded(w[3], "km/s"))) {
      fail("units line has more than a radius, a speed and an error unit");
    }
  }

  double number(std::string_view field, const char* column) const {
    const std::optional<double> value = parse_number(field);
    if (!value) {
      fail(std::string(column) + " '" + std::string(field.substr(0, 40)) + "' is not a finite number");
    }
    return *value;
  }

  // A first row of column names, as spreadsheets write one: every field a
  // word and none a number.
  static bool names_row(const std::vector<std::string_view>& fields) {
    for (const std::string_view field : fields) {
      // The cast matters: isalpha is undefined for the negative values a plain char can give bytes
      // above 127. One field such as the 2 in "R,2,err" is enough to rule out a heading.
      if (field.empty() || !std::isalpha(static_cast<unsigned char>(field.front())) || parse_number(field)) return false;
    }
    return !fields.empty();
  }

  void data_line(std::string_view line) {
    const bool first_row = !seen_data_;
    // first_row has to be taken before this; from here on a units line is refused and a column
    // head no longer changes the layout.
    seen_data_ = true;
    const std::vector<std::string_view> fields = split_fields(line);
    const auto refuse_names_row = [&] {
      if (first_row && names_row(fields)) {
        fail("a row of column names ('" + std::string(fields.front().substr(0, 40)) +
             "' ...): the columns are known by their place; make it a comment by starting it with '#'");
      }
    };
    MeasuredPoint point;
    if (curve_.layout == MeasuredLayout::rotmod) {
      // Comes before the column count, so that a heading of any width gets the advice about '#',
      // not a complaint about missing columns.
      refuse_names_row();
      if (fields.size() < kRotmodMinColumns) {
        fail("missing column: " + std::to_string(fields.size()) + " of Rad Vobs errV Vgas Vdisk Vbul");
      }
      if (fields.size() > kRotmodMaxColumns) fail(std::to_string(fields.size()) + " columns, at most 8 expected");
      point.radius_kpc = number(fields[0], "Rad");
      point.speed_kms = number(fields[1], "Vobs");
      point.error_kms = number(fields[2], "errV");
      point.gas_kms = number(fields[3], "Vgas");
      point.disk_kms = number(fields[4], "Vdisk");
      point.bulge_kms = number(fields[5], "Vbul");
      // The surface brightnesses must be numbers but are not kept. With six fields the loop does
      // nothing; index 6 is SBdisk and 7 SBbul.
      for (std::size_t i = kRotmodMinColumns; i < fields.size(); ++i) number(fields[i], i == 6 ? "SBdisk" : "SBbul");
    } else {
      if (radius_unit_ == RadiusUnit::none) {
        fail("units not given: a '# units: kpc km/s' (or ly) line must come before the first row");
      }
      refuse_names_row();
      if (fields.size() < kTableColumns) {
        fail("missing column: " + std::to_string(fields.size()) + " of radius, speed, error");
      }
      if (fields.size() > kTableColumns) fail(std::to_string(fields.size()) + " columns, 3 expected (radius, speed, error)");
      const double radius = number(fields[0], "radius");
      point.radius_kpc = radius_unit_ == RadiusUnit::kpc
                             ? radius
                             : static_cast<double>(static_cast<long double>(radius) * kKmPerLy / kKmPerKpc);
      point.speed_kms = number(fields[1], "speed");
      point.error_kms = number(fields[2], "error");
    }
    // A NaN would pass these comparisons, but number() has refused it already. A radius of 0 and a
    // negative speed are accepted.
    if (point.radius_kpc < 0) fail("negative radius");
    if (point.error_kms < 0) fail("negative error");
    // A zero error would give the point an infinite weight in every fit.
    if (point.error_kms == 0) fail("zero error: every point needs a positive error");
    if (curve_.points.size() == kMeasuredMaxPoints) fail("more than " + std::to_string(kMeasuredMaxPoints) + " rows");
    curve_.points.push_back(point);
  }

  std::string_view text_;
  std::string_view file_;
  // Counts from 1 while lines are read, comments and blank lines included, so that it agrees with
  // an editor.
  std::size_t line_number_ = 0;
  bool seen_data_ = false;
  RadiusUnit radius_unit_ = RadiusUnit::none;
  MeasuredCurve curve_;
};

}  // namespace

MeasuredCurve parse_measured_curve(std::string_view text, std::string_view file_name) {
  return Parser(text, file_name).run();
}

namespace {

// "FILE:LINE: reason", or "FILE: reason" for the file as a whole (line 0).
std::string error_text(const std::string& file, std::size_t line, const std::string& reason) {
  std::string text = file;
  if (line > 0) {
    text += ':';
    text += std::to_string(line);
  }
  text += ": ";
  text += reason;
  return text;
}

// The file refused as a whole for `reason`; `system_error` the errno behind
// it, if any.
[[noreturn]] void refuse_file(const std::string& path, const std::string& reason, int system_error = 0) {
  throw MeasuredCurveError(path, 0, reason, system_error);
}

// The file refused because a system call on it failed: `what` failed, and why.
[[noreturn]] void refuse_failed_call(const std::string& path, const char* what) {
  // Saved first, because building the message can itself change errno.
  const int failed = errno;
  refuse_file(path, std::string(what) + ": " + std::strerror(failed), failed);
}

}  // namespace

MeasuredCurve read_measured_curve(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse_failed_call(path, "cannot open");
  // Closes the descriptor on every way out, exceptions from the parser included. Declared after
  // the fd test, so it never holds a failed descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) refuse_failed_call(path, "cannot read");
  // Opening a folder for reading succeeds, so it must be caught here; EISDIR is supplied by hand
  // because no call has failed.
  if (S_ISDIR(status.st_mode)) refuse_file(path, "is a folder, not a file", EISDIR);
  // Only a regular file's st_size is a length to go by. A file that grows after this is still
  // stopped in the loop.
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > kMaxFileBytes) {
    refuse_file(path, "larger than 64 MiB");
  }
  // Read to one byte past the bound, so that a pipe (which has no size to
  // ask for) is bounded as a file is.
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse_failed_call(path, "cannot read");
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after each append, so the text can pass the bound by at most one buffer, 65536 bytes,
    // before it is refused.
    if (text.size() > kMaxFileBytes) refuse_file(path, "larger than 64 MiB");
  }
  // The path also helps decide the layout: a pipe seen as "/dev/fd/63" does not end in
  // "_rotmod.dat", so its head comment must name the columns or the units.
  return parse_measured_curve(text, path);
}

MeasuredCurveError::MeasuredCurveError(const std::string& file, std::size_t line, const std::string& reason,
                                       int system_error)
    : std::runtime_error(error_text(file, line, reason)),
      line_(line),
      reason_(reason),
      system_error_(system_error) {}

}  // namespace tirvanox
