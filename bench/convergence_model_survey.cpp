// How honest and how tight the report's bars are on the model itself: the
// convergence report of the default model and of a few variants (another
// disk profile, a thinner disk, a smaller bulge, a smaller galaxy), with 3
// and 4 levels or those asked for, against the continuum of the model's own
// density at every table distance. Prints, per variant, level count, part and bar (the
// report's own and the checked one, on the chosen grid's speed and on the
// extrapolated one), the ratio of the bar to the true error: median, worst,
// least, misses, and every miss with its levels and angle-alone runs (with
// SURVEY_DIRECTIONS set, the single-direction runs too); and the summary
// line's figure against the true error of the chosen speed at its distance.
// Exits 1 on a miss of the summary's bar or of the own bars.
// Not a timing benchmark: a survey run by hand (a few minutes on all cores),
//   build/bench/convergence_model_survey [LEVELS...]   (2 to 6; default 3 4)
//   SURVEY_VARIANT='disk 1000 ly' build/bench/convergence_model_survey 5
// SURVEY_DUMP=FILE appends every row's continuum and levels to FILE, one
// tab-separated line per variant, level count, part and distance, for a look
// at other rules without running the model again.
// Unlike bench/convergence_bar_survey's grid sums, these runs carry what the
// model's grid adds to them: the bulge's weight taken at each ring's outer
// edge, its whole-number terms, the calibration and the scaling at 25000 ly.
//
// The continuum is tests/convergence/model_continuum.h. (A fresh model
// without calibration has no mass: calibration_mode 0 is not surveyed.)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "console/arith.h"
#include "convergence/model_continuum.h"
#include "convergence/report.h"
#include "galaxy/integration_engine.h"
#include "model/disk_profile.h"
#include "model/model_state.h"

namespace {

using namespace tirvanox;
using test_support::Truth;
using test_support::continuum;

struct Ratios {
  std::vector<double> r;
  int misses = 0;
  void add(double bar, double true_error) {
    if (!std::isfinite(bar) || true_error == 0) return;
    r.push_back(bar / true_error);
    misses += bar < true_error;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Variant {
  const char* name;
  std::function<void(Parameters&)> change;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> level_counts;
  for (int i = 1; i < argc; ++i) level_counts.push_back(std::clamp(std::atoi(argv[i]), 2, 6));
  if (level_counts.empty()) level_counts = {3, 4};
  const std::vector<Variant> variants{
      {"default", [](Parameters&) {}},
      {"disk type 1", [](Parameters& p) { p.disk_type = 1; }},
      {"disk 1000 ly", [](Parameters& p) { p.disk_thickness_ly = 1000; }},
      {"bulge 5000 ly", [](Parameters& p) { p.bulge_radius_ly = 5000; }},
      {"galaxy 50000 ly", [](Parameters& p) { p.galaxy_radius_ly = 50000; }},
  };
  IntegrationEngine engine(0);
  const std::atomic<bool> stop{false};
  int summary_misses = 0, own_misses = 0;
  std::printf("%-15s %-3s %-12s %-22s %5s | %8s %9s %7s %6s\n", "variant", "lv", "part", "bar", "rows", "median",
              "worst", "least", "misses");
  const char* only = std::getenv("SURVEY_VARIANT");
  const char* dump_path = std::getenv("SURVEY_DUMP");
  std::FILE* dump = dump_path ? std::fopen(dump_path, "a") : nullptr;  // one variant by name, for a look at it alone
  for (const Variant& variant : variants) {
    if (only && std::string(only) != variant.name) continue;
    ModelState state;
    load_defaults(state);
    variant.change(state.parameters);
    compute_derived_lengths(state.parameters, state.lengths);
    for (const int levels : level_counts) {
      ReportOptions options;
      options.levels = levels;
      options.cell_budget = 1e12;
      const ConvergenceReport report = convergence_report(state, engine, options, stop);
      if (report.levels.size() != static_cast<std::size_t>(levels)) {
        std::printf("%s, %d levels: only %zu levels (%s)\n", variant.name, levels, report.levels.size(),
                    report.stopped.c_str());
        continue;
      }
      // Nothing below is the model's arithmetic: what it raises must not
      // reach the next report's checkpoints.
      PreservedFaultFlags preserved;
      const Truth truth = continuum(state, report);
      std::map<std::string, Ratios> table;
      for (int row = 0; row < kReportRows; ++row) {
        const RowReport& r = report.rows[static_cast<std::size_t>(row)];
        int k = 0;
        for (const auto& [part, e] : {std::pair{"model", &r.model}, std::pair{"bulge", &r.bulge},
                                      std::pair{"disk", &r.disk}}) {
          const double exact = truth.kms[row][k++];
          const double chosen_true = std::fabs(e->levels.front() - exact);
          const double extrapolated_true = std::fabs(e->estimate.extrapolated - exact);
          // The model speed at 25000 ly has no grid error by construction
          // when the levels are scaled there.
          if (report.calibrated && row == 24 && k == 1) continue;
          const std::string key = std::string(part);
          const double distance_ly = 1000.0 * (row + 1);
          // The rows where the bulge is integrated apart too: there its
          // whole-number terms add a rounding of their own (k: 1 model, 2 bulge).
          const bool inside = distance_ly < state.parameters.bulge_radius_ly && k < 3;
          const auto add = [&](const char* bar_name, double bar, double value, double true_error) {
            table[key + " " + bar_name].add(bar, true_error);
            if (inside) table[key + "<Rb " + bar_name].add(bar, true_error);
            // The own bars (a, c) count at every level count: the report
            // rests on them; the checked ones are not quoted.
            if (bar < true_error && (bar_name[0] == 'a' || bar_name[0] == 'c')) {
              ++own_misses;
            }
            if (bar < true_error) {
              std::printf("  miss: %s, %d levels, %s %s at %.0f ly: levels", variant.name, levels, part,
                          bar_name + 2, distance_ly);
              for (const double v : e->levels) std::printf(" %.6g", v);
              std::printf("; angle alone");
              for (const double v : e->angle_alone) std::printf(" %.6g", v);
              if (std::getenv("SURVEY_DIRECTIONS")) {
                std::printf("; model once alone");
                for (const DirectionEffect& d : report.directions) {
                  const double sun = d.run.model_speed_kms[24];
                  const double s = report.calibrated ? report.levels.front().model_speed_kms[24] / sun : 1;
                  std::printf(" %.6g", d.run.model_speed_kms[static_cast<std::size_t>(row)] * s);
                }
              }
              std::printf("; value %.6g, exact %.6g, true error %.3g, bar %.3g (%s, %s, %s)\n", value, exact,
                          true_error, bar, convergence_kind_name(e->estimate.kind), error_basis_name(e->estimate),
                          checked_basis_name(e->checked));
            }
          };
          if (dump) {
            std::fprintf(dump, "%s\t%d\t%s\t%.0f\t%.17g", variant.name, levels, part, distance_ly, exact);
            for (const double v : e->levels) std::fprintf(dump, "\t%.17g", v);
            std::fprintf(dump, "\n");
          }
          add("a chosen", e->estimate.chosen_error, e->levels.front(), chosen_true);
          add("b chosen checked", e->checked.chosen_error, e->levels.front(), chosen_true);
          add("c extrapolated", e->estimate.extrapolated_error, e->estimate.extrapolated, extrapolated_true);
          add("d extrap. checked", e->checked.extrapolated_error, e->estimate.extrapolated, extrapolated_true);
        }
      }
      for (const auto& [key, ratios] : table) {
        if (ratios.r.empty()) continue;
        const std::string part = key.substr(0, key.find(' '));
        const std::string bar = key.substr(key.find(' ') + 3);
        std::printf("%-15s %-3d %-12s %-22s %5zu | %8.3g %9.3g %7.3g %6d\n", variant.name, levels, part.c_str(),
                    bar.c_str(), ratios.r.size(), median(ratios.r),
                    *std::max_element(ratios.r.begin(), ratios.r.end()),
                    *std::min_element(ratios.r.begin(), ratios.r.end()), ratios.misses);
      }
      // The summary: its bar against the true error at its distance, and the
      // largest true error anywhere.
      const int at = static_cast<int>(std::lround(report.worst_at_ly / 1000)) - 1;
      double largest_true = 0, largest_at = 0;
      for (int row = 0; row < kReportRows; ++row) {
        const double t = std::fabs(report.rows[static_cast<std::size_t>(row)].model.levels.front() - truth.kms[row][0]);
        if (t > largest_true) largest_true = t, largest_at = 1000.0 * (row + 1);
      }
      const double summary_true =
          at >= 0 && at < kReportRows
              ? std::fabs(report.rows[static_cast<std::size_t>(at)].model.levels.front() - truth.kms[at][0])
              : 0;
      summary_misses += report.worst_error_kms < largest_true;
      std::printf("%-15s %-3d summary: %.3g km/s at %.0f ly, true error there %.3g (bar %.2fx); largest true error "
                  "%.3g at %.0f ly (bar %.2fx)\n  %s\n",
                  variant.name, levels, report.worst_error_kms, report.worst_at_ly, summary_true,
                  report.worst_error_kms / summary_true, largest_true, largest_at,
                  report.worst_error_kms / largest_true, summary_line(report).c_str());
    }
  }
  if (dump) std::fclose(dump);
  std::printf("summary misses: %d; own bars' misses: %d\n", summary_misses, own_misses);
  return summary_misses == 0 && own_misses == 0 ? 0 : 1;
}
