// The export holds the values the screens are printed from: the headless
// cycle and "tirvanox run" with the same parameters, every field of the value
// table and of the mass summary printed again from the export's numbers the
// way the screen prints them, and the graph's PNG byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console/number_format.h"
#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

using json = nlohmann::json;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

// The texts one print statement writes for its numbers, walked through its format.
std::string statement(std::string_view format, const std::vector<double>& values) {
  FormatState state;
  state.begin(format);
  std::string text;
  for (const double value : values) text += state.next_number(value);
  state.end();
  return text;
}

std::string field(std::string_view format, double value) { return statement(format, {value}); }
std::string field(std::string_view format, std::int32_t value) {
  FormatState state;
  state.begin(format);
  std::string text = state.next_number(value);
  state.end();
  return text;
}

// The value table's row of one export row: the words it prints.
std::vector<std::string> table_words(const json& row) {
  const auto pull = [&](const char* name) {
    return static_cast<std::int32_t>(std::nearbyint(row[name].get<double>()));  // ties to even, as stored
  };
  return words(format_free(row["distance_ly"].get<double>()) + " " +
               field("#####.##", row["point_mass_speed_kms"].get<double>()) + " " +
               field("#####.##", row["model_speed_kms"].get<double>()) + " " +
               field("##.###^^^^^", row["mass_inside_kg"].get<double>()) + " " +
               field("########", pull("bulge_pull_kg_km2")) + " " + field("########", pull("disk_pull_kg_km2")) +
               " " + field("########", row["disk_height_ly"].get<double>()));
}

std::string mass_units(double mass_kg) {
  return field("##.#####", static_cast<double>(static_cast<long double>(mass_kg) / 1e41L)) + " D+41";
}

std::vector<std::string> volume_words(double volume, std::string_view mass_format, double mass_m0, double density,
                                      const char* unit) {
  return words(field("vol ###############", volume) + field(mass_format, mass_m0) +
               field("m0  dens ##.#####", density) + unit);
}

// Start, (the calibration prompt), then a key after each display, and the end.
struct ScreenRun {
  Snapshot summary;  // the simulation's last screen
  std::string graph_png;
  Snapshot table;
};

ScreenRun run_screens(const std::string& keys) {
  ProgramRun run;
  EXPECT_EQ(run.headless(keys), 0) << run.err;
  for (int i = run.snapshot_count() - 1; i >= 0; --i) {
    if (run.snapshot(i).last_row_starting("      mass bulge") != 0 && i + 2 < run.snapshot_count()) {
      return {run.snapshot(i), run.png(i + 1), run.snapshot(i + 2)};
    }
  }
  ADD_FAILURE() << "no mass summary on any screen";
  return {};
}

struct Case {
  const char* name;
  std::string menu_keys;           // parameter entries typed at the menu
  std::vector<std::string> sets;  // the same for "tirvanox run"
  bool calibrates;
};

TEST(ScreenDigits, ValueTableSummaryAndGraphComeFromTheExport) {
  const std::vector<Case> cases = {
      {"defaults", "", {}, true},
      {"coarse grid, profile 4, thick disk", "1\n3\n9\n4\n6\n3000\n",
       {"radial_divisions=3", "disk_type=4", "disk_thickness_ly=3000"}, true},
      {"menu numbers, profile 3, galaxy to 70000 ly", "9\n3\n5\n70000\n8\n220\n",
       {"9=3", "5=70000", "sun_speed_kms=220"}, true},
      {"no calibration: the reference table's point-mass curve", "11\n0\n", {"calibration_mode=0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scratch folder is named after the test: the headless run's must be
    // read and gone before the batch run's is made.
    const ScreenRun screens = run_screens(c.menu_keys + "\n" + (c.calibrates ? "\n" : "") + "\n\n\n-1\n");
    const Snapshot& summary = screens.summary;
    const Snapshot& table = screens.table;
    ASSERT_TRUE(table.row(1).starts_with("distance")) << table.row(1);

    ProgramRun batch;
    std::vector<std::string> args = {"run", "--quiet", "--output", (batch.folder() / "run.json").string(), "--png",
                                      (batch.folder() / "graph.png").string()};
    for (const std::string& set : c.sets) {
      args.push_back("--set");
      args.push_back(set);
    }
    ASSERT_EQ(batch(args), 0) << batch.err;
    const json exported = json::parse(read_file(batch.folder() / "run.json"));
    const json& rows = exported["rows"];
    ASSERT_EQ(rows.size(), 70u);

    // Rows 0..8, then every fifth: 22 table rows from text row 3 on.
    std::vector<int> shown;
    for (int r = 0; r <= 8; ++r) shown.push_back(r);
    for (int r = 9; r <= 69; r += 5) shown.push_back(r);
    ASSERT_EQ(shown.size(), 22u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE("table row " + std::to_string(shown[i]));
      EXPECT_EQ(words(table.row(3 + static_cast<int>(i))), table_words(rows[static_cast<std::size_t>(shown[i])]));
    }

    const json& s = exported["summary"];
    const int head = summary.last_row_starting("      mass bulge");
    EXPECT_EQ(words(summary.row(head + 1)),
              words(mass_units(s["bulge_mass_kg"]) + mass_units(s["disk_mass_kg"]) + mass_units(s["total_mass_kg"])));
    EXPECT_EQ(words(summary.row(head + 2)),
              volume_words(s["bulge_volume_ly3"], " ly  mass bulge ###############", s["bulge_mass_msun"],
                           s["bulge_density_msun_ly3"], " m0/ly"));
    EXPECT_EQ(words(summary.row(head + 3)),
              volume_words(s["bulge_volume_pc3"], " pc  mass bulge ###############", s["bulge_mass_msun"],
                           s["bulge_density_msun_pc3"], " m0/pc"));
    EXPECT_EQ(words(summary.row(head + 4)),
              volume_words(s["disk_volume_ly3"], " ly  mass disk  ###############", s["disk_mass_msun"],
                           s["disk_density_msun_ly3"], " m0/ly"));
    EXPECT_EQ(words(summary.row(head + 5)),
              volume_words(s["disk_volume_pc3"], " pc  mass disk  ###############", s["disk_mass_msun"],
                           s["disk_density_msun_pc3"], " m0/pc"));

    EXPECT_TRUE(read_file(batch.folder() / "graph.png") == screens.graph_png) << "the graph's PNG differs";
  }
}

}  // namespace
}  // namespace tirvanox::e2e
