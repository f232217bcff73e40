// How honest and how tight the extrapolation's bars are, over every table
// distance: a uniform sphere (closed form), a uniform disk and the model's own
// default disk (GSL quadrature), each summed on the model's grid layout and
// refined level by level, run through the report's rule with 3 levels and
// up. Prints, per body, level count and kind, the ratio of each bar (on the
// extrapolated value and on the chosen grid's value) to its true error:
// median, worst, least, and the misses (ratio below 1); then the same for the
// bars checked against the angle-shaped fit (the chosen grid refined in the
// angle alone up to one halving past the finest level), and for that fit's
// own bar, which the report does not use on its own; exits 1 on a miss of a
// bar the report gives, and prints each such miss of its own bars with the levels.
// Not a timing benchmark: a survey run by hand,
//   build/bench/convergence_bar_survey [LEVELS]   (LEVELS 3..6, default 5)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "convergence/disk_quadrature.h"
#include "convergence/richardson.h"
#include "convergence/uniform_grid.h"

namespace {

using namespace tirvanox;
using test_support::UniformGrid;

struct Job {
  std::string body;
  double distance_ly = 0;
  int levels = 0;
  std::vector<double> values;
  std::vector<double> angle_alone;  // the angle step alone halved 0, 1, ... times
  double exact = 0;
};

struct Ratios {
  std::vector<double> extrapolated, chosen;
  int extrapolated_misses = 0, chosen_misses = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int max_levels = std::clamp(argc > 1 ? std::atoi(argv[1]) : 5, 3, 6);
  const UniformGrid sphere{43.75, 3, 10, 7500, 0};
  const UniformGrid uniform_disk{350, 3, 10, 60000, 1000};
  const UniformGrid model_disk{350, 3, 10, 60000, 0, true};
  std::vector<Job> jobs;
  // The sphere's sums are cheap enough for one level more.
  for (int d = 1000; d <= 25000; d += 1000) jobs.push_back({"sphere", double(d), std::min(max_levels + 1, 6), {}, {}, 0});
  for (const char* body : {"uniform disk", "model disk"}) {
    for (int d = 1000; d <= 70000; d += 1000) jobs.push_back({body, double(d), max_levels, {}, {}, 0});
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[i];
      const bool is_sphere = job.body == "sphere";
      const UniformGrid& base = is_sphere ? sphere : job.body == "uniform disk" ? uniform_disk : model_disk;
      for (int level = 0; level < job.levels; ++level) {
        job.values.push_back(static_cast<double>(
            test_support::grid_pull(test_support::refined(base, level), is_sphere, job.distance_ly)));
      }
      for (int level = 0; level <= job.levels + 1; ++level) {
        job.angle_alone.push_back(static_cast<double>(
            test_support::grid_pull(test_support::refined(base, level, true), is_sphere, job.distance_ly)));
      }
      job.exact = is_sphere ? test_support::sphere_pull(base.outer_radius, job.distance_ly)
                            : test_support::disk_continuum_pull(base, job.distance_ly).pull;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();

  // Groups by kind (the report's own bars), then the checked bars and the
  // fit's own bar by level count alone.
  std::map<std::string, Ratios> groups, all_kinds, checked, fit_alone;
  const auto add = [](Ratios& r, double extrapolated_bar, double extrapolated_true, double chosen_bar,
                      double chosen_true) {
    r.extrapolated.push_back(extrapolated_bar / extrapolated_true);
    r.chosen.push_back(chosen_bar / chosen_true);
    r.extrapolated_misses += extrapolated_bar < extrapolated_true;
    r.chosen_misses += chosen_bar < chosen_true;
  };
  for (const Job& job : jobs) {
    for (int n = 3; n <= job.levels; ++n) {
      const std::span<const double> values(job.values.data(), static_cast<std::size_t>(n));
      const Extrapolation e = extrapolate(values);
      char key[96];
      std::snprintf(key, sizeof key, "%-12s %d levels  %-17s", job.body.c_str(), n, convergence_kind_name(e.kind));
      const double true_extrapolated = std::fabs(e.extrapolated - job.exact);
      const double true_chosen = std::fabs(values[0] - job.exact);
      add(groups[key], e.extrapolated_error, true_extrapolated, e.chosen_error, true_chosen);
      if (e.extrapolated_error < true_extrapolated || e.chosen_error < true_chosen) {
        std::printf("  miss: %s, %d levels, at %.0f ly (%s): levels", job.body.c_str(), n, job.distance_ly,
                    convergence_kind_name(e.kind));
        for (const double v : values) std::printf(" %.17g", v);
        std::printf("; exact %.17g; bars %.3g and %.3g against %.3g and %.3g\n", job.exact, e.extrapolated_error,
                    e.chosen_error, true_extrapolated, true_chosen);
      }
      std::snprintf(key, sizeof key, "%-12s %d levels  %-17s", job.body.c_str(), n, "all kinds");
      add(all_kinds[key], e.extrapolated_error, true_extrapolated, e.chosen_error, true_chosen);
      if (n > kLargestCheckedLevels) continue;
      const AngleShapedFit fit = angle_shaped_fit(values, job.angle_alone);
      const CheckedBar bar = checked_bar(e, values[0], fit);
      std::snprintf(key, sizeof key, "%-12s %d levels  %-17s", job.body.c_str(), n, "checked");
      add(checked[key], bar.extrapolated_error, true_extrapolated, bar.chosen_error, true_chosen);
      std::snprintf(key, sizeof key, "%-12s %d levels  %-17s", job.body.c_str(), n, "fit alone");
      add(fit_alone[key], fit.error, std::fabs(fit.value - job.exact), std::fabs(values[0] - fit.value) + fit.error,
          true_chosen);
    }
  }
  int misses = 0;
  std::printf("%-44s %5s | bar on the extrapolated value / true error | bar on the chosen grid / true error\n", "",
              "rows");
  std::printf("%-44s %5s | %8s %9s %7s %6s | %7s %7s %6s %6s\n", "body, levels, kind", "", "median", "worst", "least",
              "misses", "median", "worst", "least", "misses");
  const auto print = [&](const std::map<std::string, Ratios>& table, bool counted) {
    for (const auto& [key, r] : table) {
      std::printf("%-44s %5zu | %8.3g %9.3g %7.3g %6d | %7.3g %7.3g %6.3g %6d\n", key.c_str(), r.chosen.size(),
                  median(r.extrapolated), *std::max_element(r.extrapolated.begin(), r.extrapolated.end()),
                  *std::min_element(r.extrapolated.begin(), r.extrapolated.end()), r.extrapolated_misses,
                  median(r.chosen), *std::max_element(r.chosen.begin(), r.chosen.end()),
                  *std::min_element(r.chosen.begin(), r.chosen.end()), r.chosen_misses);
      if (counted) misses += r.extrapolated_misses + r.chosen_misses;
    }
  };
  print(groups, true);
  std::printf("the same, all kinds together:\n");
  print(all_kinds, false);
  std::printf("checked against the angle-shaped fit (the report's *_checked_* columns):\n");
  print(checked, true);
  std::printf("the angle-shaped fit's own bar (not a bar the report gives):\n");
  print(fit_alone, false);
  std::printf("misses: %d\n", misses);
  return misses == 0 ? 0 : 1;
}
