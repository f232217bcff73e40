/*
 * Turns the result of a run into CSV or JSON text; nothing is written to disk here. Both formats
 * draw on the same sources, the head sections from export_head and the column table, so a change
 * to either shows in both. An optional ExportAddition appends head sections, extra columns on the
 * rows and whole further tables. Floating-point numbers go through shortest in both formats, so a
 * finite value has the same digits in each.
 */
#include "batch/export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "build_info.h"
#include "model/parameter_table.h"

namespace tirvanox {

namespace {

using json = nlohmann::ordered_json;

// The product v*|v| is a square that keeps its sign: a speed of -3 stands for -9. A component
// whose pull points outward can thus be given as a negative speed. The text goes into each export
// as rules.component_speeds.
constexpr std::string_view kComponentRule =
    "v_bulge*|v_bulge| = G*bulge_pull*r and v_disk*|v_disk| = G*disk_pull*r, with G = 6.67e-20 km^3/(kg s^2) "
    "(its single-precision value) and r the star's orbit radius about the common centre in km (the distance "
    "times M/(M + m_sun), M the mass the two pull sums stand for, as for the model speed), so that "
    "v_bulge^2 + v_disk^2 = v_model^2";

// The order here is the order of the CSV fields and of the keys in a JSON row. Names serve as JSON
// keys, in the rows and under units, so they must differ from each other and from those of added
// columns. A new entry needs no other change in the two writers.
const std::vector<ExportColumn> kColumns = {
    {"distance_ly", "ly", "distance from the centre", [](const CurveRow& r) { return r.distance_ly; }},
    {"distance_kpc", "kpc", "distance from the centre (3.0856775814913673e16 km to the kpc)",
     [](const CurveRow& r) { return r.distance_kpc; }},
    {"point_mass_speed_kms", "km/s",
     "orbital speed with the point model's galaxy mass all in the centre (curve A): v = sqrt(G*M/d), "
     "M = 2.2000000331044257e41 kg (1.1e11 solar masses) in every run (the bulge and disk model's masses are "
     "in the summary), G as in the rules, d the distance in km (up to the star's own mass, a part in 1e11)",
     [](const CurveRow& r) { return r.point_mass_speed_kms; }},
    {"model_speed_kms", "km/s", "orbital speed of the bulge and disk model (curve B)",
     [](const CurveRow& r) { return r.model_speed_kms; }},
    {"bulge_speed_kms", "km/s", "the bulge's part of the model speed (rule in the head)",
     [](const CurveRow& r) { return r.bulge_speed_kms; }},
    {"disk_speed_kms", "km/s", "the disk's part of the model speed (rule in the head)",
     [](const CurveRow& r) { return r.disk_speed_kms; }},
    {"mass_inside_kg", "kg", "mass of the bulge and disk cells inside the distance",
     [](const CurveRow& r) { return r.mass_inside_kg; }},
    {"mass_inside_msun", "solar masses", "the same in solar masses (2e30 kg)",
     [](const CurveRow& r) { return r.mass_inside_msun; }},
    {"bulge_pull_kg_km2", "kg/km^2", "the bulge's pull sum: its pull toward the centre divided by G",
     [](const CurveRow& r) { return r.bulge_pull_kg_km2; }},
    {"disk_pull_kg_km2", "kg/km^2", "the disk's pull sum: its pull toward the centre divided by G",
     [](const CurveRow& r) { return r.disk_pull_kg_km2; }},
    {"disk_height_ly", "ly", "full thickness of the disk at the distance",
     [](const CurveRow& r) { return r.disk_height_ly; }},
};

// Tries double, then long long, and takes the rest as text; std::get would throw for a kind of
// value not handled here. head_value_json makes the same choices but keeps numbers as JSON
// numbers.
std::string head_value_text(const HeadValue& value) {
  if (const double* number = std::get_if<double>(&value)) return shortest(*number);
  if (const long long* whole = std::get_if<long long>(&value)) return std::to_string(*whole);
  return std::get<std::string>(value);
}

json head_value_json(const HeadValue& value) {
  if (const double* number = std::get_if<double>(&value)) return *number;
  if (const long long* whole = std::get_if<long long>(&value)) return *whole;
  return std::get<std::string>(value);
}

// Writes the document by recursion instead of with the library's dump, so that floating-point
// numbers get the digits of shortest. The indent is one space per level: an object holding "a"
// with the list [1] puts "a" after one space and the 1 after two. The caller's text is extended in
// place.
void append_json(std::string& text, const json& value, int depth) {
  const auto new_line = [&](int level) {
    text += '\n';
    text.append(static_cast<std::size_t>(level), ' ');
  };
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) {
        text += "{}";
        return;
      }
      text += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        // The comma goes before each item but the first, which leaves none after the last, where
        // JSON does not allow it.
        if (!first) text += ',';
        first = false;
        new_line(depth + 1);
        // The key is dumped as a JSON string of its own so that quotes and control characters in
        // it are escaped.
        text += json(key).dump() + ": ";
        append_json(text, item, depth + 1);
      }
      new_line(depth);
      text += '}';
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        text += "[]";
        return;
      }
      text += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) text += ',';
        new_line(depth + 1);
        append_json(text, value[i], depth + 1);
      }
      new_line(depth);
      text += ']';
      return;
    }
    case json::value_t::number_float: {
      const double number = value.get<double>();
      // A whole number held as a double comes out without a point, 2.0 as 2. NaN becomes null as
      // infinities do, which is how a missing added value shows in JSON.
      text += std::isfinite(number) ? shortest(number) : "null";  // JSON has no infinities
      return;
    }
    // By default the library's dump throws on text that is not valid UTF-8, so names and messages
    // must be UTF-8.
    default: text += value.dump(); return;  // texts escaped, whole numbers, true, false, null
  }
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& document) {
  std::string text;
  append_json(text, document, 0);
  return text + '\n';
}

// std::to_chars without a precision gives the fewest digits that read back as the same double,
// whatever the locale: 0.1 stays 0.1 and 1e41 becomes 1e+41. The longest such text has 24
// characters, so the buffer is large enough. The index and the --resume comparison in the batch
// command rely on this exact form.
std::string shortest(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc{}) return "nan";
  return std::string(text, end);
}

const std::vector<ExportColumn>& export_columns() { return kColumns; }

// Builds the sections in the order in which both formats print them. A section name and a key
// together, such as grid.layers, name a value in the CSV head and in the JSON units, so a key must
// not occur twice in a section.
std::vector<HeadSection> export_head(const RunResult& result) {
  std::vector<HeadSection> head;
  head.push_back({"program",
                  {{"name", std::string("tirvanox"), ""},
                   {"version", std::string(build_info::version), ""},
                   {"commit", std::string(build_info::commit), ""},
                   {"build_type", std::string(build_info::build_type), ""},
                   {"cell_arithmetic", result.cell_arithmetic, ""}}});

  HeadSection parameters{"parameters", {}};
  for (const ParameterRow& row : parameter_table()) {
    // result.parameters is indexed by the parameter number less one, while the entries follow the
    // order of the table.
    parameters.entries.push_back(
        {std::string(row.name), result.parameters[static_cast<std::size_t>(row.number - 1)], row.unit});
  }
  head.push_back(std::move(parameters));

  const GridFigures& g = result.grid;
  head.push_back({"grid",
                  {{"disk_rings", g.disk_rings, ""},
                   {"bulge_rings", g.bulge_rings, ""},
                   {"disk_ring_steps", g.disk_ring_steps, ""},
                   {"bulge_ring_steps", g.bulge_ring_steps, ""},
                   {"layers", g.layers, ""},
                   {"angle_steps", g.angle_steps, ""},
                   {"ring_width_km", g.ring_width_km, "km"},
                   {"disk_cells_per_distance", g.disk_cells_per_distance, ""},
                   {"bulge_cells_per_distance", g.bulge_cells_per_distance, ""},
                   {"distances_integrated", g.distances_integrated, ""},
                   {"cells_integrated", g.cells_integrated, ""}}});

  HeadSection calibration{"calibration", {}};
  for (const CalibrationPass& pass : result.calibration) {
    // Gives each pass its own keys, such as pass_1_model_mass_kg, apart from the unprefixed
    // model_mass_kg that follows the passes.
    const std::string prefix = "pass_" + std::to_string(pass.pass) + "_";
    calibration.entries.push_back({prefix + "model_mass_kg", pass.model_mass_kg, "kg"});
    calibration.entries.push_back({prefix + "sun_speed_kms", pass.sun_speed_kms, "km/s"});
  }
  // Cast because the count is unsigned, and long long is the whole-number type that
  // head_value_text and head_value_json look for.
  calibration.entries.push_back({"passes", static_cast<long long>(result.calibration.size()), ""});
  calibration.entries.push_back({"model_mass_kg", result.model_mass_kg, "kg"});
  calibration.entries.push_back({"sun_speed_after_kms", result.sun_speed_after_kms, "km/s"});
  head.push_back(std::move(calibration));

  const MassSummary& s = result.summary;
  head.push_back({"summary",
                  {{"bulge_mass_kg", s.bulge_mass_kg, "kg"},
                   {"disk_mass_kg", s.disk_mass_kg, "kg"},
                   {"total_mass_kg", s.total_mass_kg, "kg"},
                   {"bulge_mass_msun", s.bulge_mass_msun, "solar masses"},
                   {"disk_mass_msun", s.disk_mass_msun, "solar masses"},
                   {"bulge_volume_ly3", s.bulge_volume_ly3, "ly^3"},
                   {"bulge_volume_pc3", s.bulge_volume_pc3, "pc^3"},
                   {"disk_volume_ly3", s.disk_volume_ly3, "ly^3"},
                   {"disk_volume_pc3", s.disk_volume_pc3, "pc^3"},
                   {"bulge_density_msun_ly3", s.bulge_density_msun_ly3, "solar masses/ly^3"},
                   {"bulge_density_msun_pc3", s.bulge_density_msun_pc3, "solar masses/pc^3"},
                   {"disk_density_msun_ly3", s.disk_density_msun_ly3, "solar masses/ly^3"},
                   {"disk_density_msun_pc3", s.disk_density_msun_pc3, "solar masses/pc^3"}}});

  head.push_back({"rules", {{"component_speeds", std::string(kComponentRule), ""}}});
  // Present only for a result with an error, so a reader can test for the section itself.
  if (result.error) head.push_back({"error", {{"message", *result.error, ""}}});
  return head;
}

namespace {

std::vector<HeadSection> full_head(const RunResult& result, const ExportAddition* addition) {
  std::vector<HeadSection> head = export_head(result);
  // The addition's sections come after the standard ones. In JSON a section of the same name would
  // replace the earlier one, so its names must be new.
  if (addition) head.insert(head.end(), addition->head.begin(), addition->head.end());
  return head;
}

const std::vector<ExportAddedColumn>& added_columns(const ExportAddition* addition) {
  // Static because a reference to it is returned; a local vector would be gone by the time the
  // caller reads it. Its one-time creation is thread-safe, which matters as the sweep's workers
  // export at the same time.
  static const std::vector<ExportAddedColumn> none;
  return addition ? addition->row_columns : none;
}

double added_value(const ExportAddedColumn& column, std::size_t row) {
  // A column shorter than the table is filled up with NaN, written as nan in CSV and as null in
  // JSON.
  return row < column.values.size() ? column.values[row] : std::numeric_limits<double>::quiet_NaN();
}

std::size_t table_rows(const ExportTable& table) {
  std::size_t rows = 0;
  // The longest column sets the length: columns of 3 and 5 values give 5 rows, the first column
  // being empty of values in the last two. A table without columns has no rows.
  for (const ExportAddedColumn& column : table.columns) rows = std::max(rows, column.values.size());
  return rows;
}

}  // namespace

// Lines starting with # carry the head and the column meanings, then come one line of names and
// the rows. A reader that skips # lines gets a plain table, as long as the addition brings no
// further tables.
std::string export_csv(const RunResult& result, const ExportAddition* addition) {
  std::string text = "# tirvanox rotation curve: one row per distance of the result table\n";
  for (const HeadSection& section : full_head(result, addition)) {
    for (const HeadEntry& entry : section.entries) {
      text += "# " + section.name + "." + entry.key + " = " + head_value_text(entry.value);
      // The unit follows the value after a space, as in "# grid.ring_width_km = 5 km", so a reader
      // of the head must split the two.
      if (!entry.unit.empty()) text += " " + std::string(entry.unit);
      text += '\n';
    }
  }
  const std::vector<ExportAddedColumn>& added = added_columns(addition);
  for (const ExportColumn& column : kColumns) {
    text += "# column " + std::string(column.name) + " [" + std::string(column.unit) + "]: " +
            std::string(column.meaning) + '\n';
  }
  for (const ExportAddedColumn& column : added) {
    text += "# column " + column.name + " [" + column.unit + "]: " + column.meaning + '\n';
  }
  for (std::size_t i = 0; i < kColumns.size(); ++i) text += (i ? "," : "") + std::string(kColumns[i].name);
  // The comma can always come first here because the standard columns stand before the added ones.
  for (const ExportAddedColumn& column : added) text += "," + column.name;
  text += '\n';
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    const CurveRow& row = result.rows[r];
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      if (i) text += ',';
      text += shortest(kColumns[i].value(row));
    }
    // The number of rows is that of the result: values of an added column beyond it are not
    // written, missing ones come out as nan.
    for (const ExportAddedColumn& column : added) text += "," + shortest(added_value(column, r));
    text += '\n';
  }
  // A further table follows the rows after a blank line, with a comment head
  // and a column line of its own.
  if (addition) {
    for (const ExportTable& table : addition->tables) {
      text += "\n# table " + table.name + ": " + table.meaning + '\n';
      for (const ExportAddedColumn& column : table.columns) {
        text += "# column " + column.name + " [" + column.unit + "]: " + column.meaning + '\n';
      }
      for (std::size_t i = 0; i < table.columns.size(); ++i) text += (i ? "," : "") + table.columns[i].name;
      text += '\n';
      const std::size_t rows = table_rows(table);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
          if (i) text += ',';
          // Goes through added_value because the columns of one table may differ in length.
          text += shortest(added_value(table.columns[i], r));
        }
        text += '\n';
      }
    }
  }
  return text;
}

// The ordered json type keeps keys as they are inserted: head sections, units, columns, rows, then
// the further tables. All share the top level, so an added section or table named "units",
// "columns" or "rows" would collide with these.
std::string export_json(const RunResult& result, const ExportAddition* addition) {
  json document;
  const std::vector<HeadSection> head = full_head(result, addition);
  for (const HeadSection& section : head) {
    json object = json::object();
    for (const HeadEntry& entry : section.entries) object[entry.key] = head_value_json(entry.value);
    document[section.name] = std::move(object);
  }
  // Units are gathered in one object so that the values stay plain numbers. Head values are keyed
  // by section and key, as in "grid.ring_width_km", and columns by their bare name. Head values
  // without a unit are left out.
  json units = json::object();
  for (const HeadSection& section : head) {
    for (const HeadEntry& entry : section.entries) {
      if (!entry.unit.empty()) units[section.name + "." + entry.key] = entry.unit;
    }
  }
  const std::vector<ExportAddedColumn>& added = added_columns(addition);
  json columns = json::array();
  for (const ExportColumn& column : kColumns) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays; the same holds for the other lists of this form below.
    columns.push_back({{"name", column.name}, {"unit", column.unit}, {"meaning", column.meaning}});
    units[std::string(column.name)] = column.unit;
  }
  for (const ExportAddedColumn& column : added) {
    columns.push_back({{"name", column.name}, {"unit", column.unit}, {"meaning", column.meaning}});
    units[column.name] = column.unit;
  }
  document["units"] = std::move(units);
  document["columns"] = std::move(columns);
  json rows = json::array();
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    json object = json::object();
    for (const ExportColumn& column : kColumns) object[std::string(column.name)] = column.value(result.rows[r]);
    // Assigned by key after the standard columns, so an added column with a standard name would
    // overwrite that value in each row.
    for (const ExportAddedColumn& column : added) object[column.name] = added_value(column, r);
    rows.push_back(std::move(object));
  }
  document["rows"] = std::move(rows);
  if (addition) {
    for (const ExportTable& table : addition->tables) {
      json table_columns = json::array();
      for (const ExportAddedColumn& column : table.columns) {
        table_columns.push_back({{"name", column.name}, {"unit", column.unit}, {"meaning", column.meaning}});
      }
      json table_rows_json = json::array();
      const std::size_t count = table_rows(table);
      for (std::size_t r = 0; r < count; ++r) {
        json object = json::object();
        for (const ExportAddedColumn& column : table.columns) object[column.name] = added_value(column, r);
        table_rows_json.push_back(std::move(object));
      }
      // A table sits at the top level under its own name and carries its own columns with their
      // units, which are not repeated in the units object.
      document[table.name] = {{"meaning", table.meaning}, {"columns", std::move(table_columns)}, {"rows", std::move(table_rows_json)}};
    }
  }
  return json_text(document);
}

std::string export_text(const RunResult& result, ExportFormat format, const ExportAddition* addition) {
  // Any format other than json is written as CSV.
  return format == ExportFormat::json ? export_json(result, addition) : export_csv(result, addition);
}

}  // namespace tirvanox
