/*
 * Samples a finished run's rows at the measured radii, takes the chi-squared figures of the model
 * as computed and, when asked, fits mass scales with or without a halo. measure() does this work
 * and fills one MeasuredReport; the export, summary and overlay functions only read that report
 * and can be called in any order after it. The report and the overlay point into the caller's
 * MeasuredRequest, so the request has to outlive both. Bulge, disk and gas are carried as signed
 * squares, v times |v|, so that an outward pull lowers the total.
 */
#include "batch/measured_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tirvanox {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fixed text for the export head, not derived from anything. A change to the number of result
// rows or to the interpolation has to be repeated here by hand, or exported files will describe
// the wrong method.
constexpr std::string_view kInterpolation =
    "each component's v^2 at a measured radius by Fritsch-Carlson monotone cubic through (0, 0) with slope 0 and "
    "the 70 result-table distances, in long double; points beyond the last distance are left out";

// With digits 2, 24.5 gives "24.50". snprintf cuts the text at 63 characters, so a huge value is
// shortened and cannot overrun the buffer.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Four significant digits, with an exponent once the value needs one: 1.5 stays "1.5", 12345678
// becomes "1.235e+07". For the summary lines only; the export head gets the unrounded doubles.
std::string general(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Shared by the model_fit and fit sections, so both carry the same keys and can be compared entry
// by entry. The casts select the whole-number alternative of HeadValue; the other three figures
// stay doubles.
void add_statistics(HeadSection& section, const FitStatistics& s) {
  section.entries.push_back({"points", static_cast<long long>(s.points), ""});
  section.entries.push_back({"free_parameters", static_cast<long long>(s.free_parameters), ""});
  section.entries.push_back({"degrees_of_freedom", static_cast<long long>(s.degrees_of_freedom), ""});
  section.entries.push_back({"chi2", s.chi2, ""});
  section.entries.push_back({"reduced_chi2", s.reduced_chi2, ""});
  section.entries.push_back({"rms_kms", s.rms_kms, "km/s"});
}

// One parameter becomes three entries, for example disk_scale, disk_scale_error and
// disk_scale_fitted. A held parameter gets the error 0 whatever p.error contains, and the _fitted
// entry is what tells that 0 from a fitted error. HeadEntry keeps unit as a view, so pass a
// literal or other text that outlives the head.
void add_parameter(HeadSection& section, const std::string& key, const FitParameter& p, std::string_view unit) {
  section.entries.push_back({key, p.value, unit});
  section.entries.push_back({key + "_error", p.fitted ? p.error : 0.0, unit});
  section.entries.push_back({key + "_fitted", std::string(p.fitted ? "yes" : "no, held at this value"), ""});
}

std::string fit_label(const RotationFit& fit) {
  std::string label = "fitted total: scale factors";
  if (fit.halo != HaloKind::none) label += " and " + std::string(halo_name(fit.halo)) + " halo";
  if (fit.gas_added) label += ", gas added";
  return label;
}

}  // namespace

// The three vectors run parallel, one element per result row in row order. Later code takes the
// last radius as the model's outer limit and indexes the speeds by row, so neither the order nor
// the count may change here. Speeds keep their sign and are not yet squared.
ModelComponents model_components(const RunResult& result) {
  ModelComponents model;
  for (const CurveRow& row : result.rows) {
    model.radius_kpc.push_back(row.distance_kpc);
    model.bulge_kms.push_back(row.bulge_speed_kms);
    model.disk_kms.push_back(row.disk_speed_kms);
  }
  return model;
}

MeasuredReport measure(const RunResult& result, const MeasuredRequest& request) {
  // The fits are not part of the model's computation: what their arithmetic
  // (and the library's) raises must not reach the fault tests of the graph
  // drawn after them.
  PreservedFaultFlags preserved;
  MeasuredReport report;
  // Only the address is kept: a temporary request would leave the report dangling.
  report.request = &request;
  report.model = model_components(result);
  const ComponentInterpolation interpolation(report.model);
  // Built without gas, because the run has no gas component and its own statistics must not gain
  // one. The check for an empty set comes before the statistics, which would have nothing to work
  // on.
  report.plain = make_fit_data(interpolation, request.curve, false);
  if (report.plain.points.empty()) {
    throw FitError(request.path + ": no measured point lies inside the model's last distance (" +
                   fixed(interpolation.last_radius_kpc(), 2) + " kpc)");
  }
  report.as_it_stands = model_as_it_stands(report.plain);
  if (request.fit) {
    // The second point set comes from the same interpolation and curve and differs only in the gas
    // flag. measured_export pairs the two sets by index, so they must hold the same points in the
    // same order. Without a requested fit, fit_data and fit stay empty, which is why the readers
    // test report.fit first.
    report.fit_data = make_fit_data(interpolation, request.curve, true);
    report.fit = request.halo == HaloKind::none ? fit_mass_scales(report.fit_data)
                                                : fit_halo(report.fit_data, request.halo);
  }
  return report;
}

// The head always gets the measured and model_fit sections, and the points table is always added;
// the fit section, the extra row columns and the table's last four columns appear only after a
// fit. The run must have produced rows, since the last model radius is read with back().
ExportAddition measured_export(const MeasuredReport& report) {
  const MeasuredRequest& request = *report.request;
  const MeasuredCurve& curve = request.curve;
  ExportAddition addition;

  HeadSection measured{"measured", {}};
  measured.entries.push_back({"file", request.path, ""});
  measured.entries.push_back({"name", curve.name, ""});
  measured.entries.push_back({"layout", std::string(curve.layout == MeasuredLayout::rotmod ? "rotmod" : "table"), ""});
  if (curve.distance_mpc) measured.entries.push_back({"distance_mpc", *curve.distance_mpc, "Mpc"});
  // Counts the whole curve, including points beyond the model; the next entry says how many of
  // those were left out.
  measured.entries.push_back({"points", static_cast<long long>(curve.points.size()), ""});
  measured.entries.push_back({"points_beyond_model", static_cast<long long>(report.plain.left_out), ""});
  measured.entries.push_back({"model_last_distance_kpc", report.model.radius_kpc.back(), "kpc"});
  measured.entries.push_back({"interpolation", std::string(kInterpolation), ""});
  measured.entries.push_back({"statistics",
                              std::string("chi2 = sum ((Vobs - V) / errV)^2; reduced_chi2 = chi2 / (points - free "
                                          "parameters); rms = sqrt(mean (Vobs - V)^2)"),
                              ""});
  addition.head.push_back(std::move(measured));

  HeadSection model{"model_fit", {}};
  model.entries.push_back({"meaning", std::string("the model as computed against the measured speeds (no gas)"), ""});
  add_statistics(model, report.as_it_stands.statistics);
  addition.head.push_back(std::move(model));

  const std::size_t rows = report.model.radius_kpc.size();
  if (report.fit) {
    const RotationFit& fit = *report.fit;
    HeadSection section{"fit", {}};
    section.entries.push_back({"method", fit.method, ""});
    section.entries.push_back(
        {"model", std::string("v^2 = gas + bulge_scale * v_bulge^2 + disk_scale * v_disk^2 + v_halo^2"), ""});
    section.entries.push_back({"gas",
                               std::string(fit.gas_added ? "the file's Vgas added to v^2 as Vgas*|Vgas| (a negative "
                                                           "Vgas stands for a negative v^2)"
                                                         : "none (the file has no gas column)"),
                               ""});
    section.entries.push_back({"halo", std::string(halo_name(fit.halo)), ""});
    if (fit.halo != HaloKind::none) {
      section.entries.push_back({"halo_formula", std::string(halo_formula(fit.halo)) + ", x = r / r0", ""});
      section.entries.push_back({"halo_g", G_KPC_KMS2_PER_MSUN, "kpc (km/s)^2 / solar mass"});
    }
    add_parameter(section, "bulge_scale", fit.bulge_scale, "");
    add_parameter(section, "disk_scale", fit.disk_scale, "");
    // Halo parameters and the iteration figures are written only when a halo was fitted, so a fit
    // of the scales alone has no such keys in the head.
    if (fit.halo != HaloKind::none) {
      add_parameter(section, "halo_rho0_msun_kpc3", fit.halo_rho0, "solar masses/kpc^3");
      add_parameter(section, "halo_r0_kpc", fit.halo_r0, "kpc");
      section.entries.push_back({"iterations", static_cast<long long>(fit.iterations), ""});
      section.entries.push_back({"converged", std::string(fit.converged ? "yes" : "no"), ""});
    }
    section.entries.push_back({"errors", std::string("one standard deviation from the covariance, scaled by sqrt(reduced chi2)"), ""});
    add_statistics(section, fit.statistics);
    addition.head.push_back(std::move(section));

    ExportAddedColumn bulge{"fit_bulge_speed_kms", "km/s", "the bulge's speed times sqrt(bulge_scale)", {}};
    ExportAddedColumn disk{"fit_disk_speed_kms", "km/s", "the disk's speed times sqrt(disk_scale)", {}};
    ExportAddedColumn halo{"fit_halo_speed_kms", "km/s", "the fitted halo's circular speed (0 without one)", {}};
    ExportAddedColumn total{"fit_total_speed_kms", "km/s",
                            "bulge, disk and halo of the fit in quadrature (the gas, known at measured radii "
                            "only, is in the measured_points table)",
                            {}};
    // Runs over the model's radii, not the measured ones, to give each added column exactly one
    // value per result row.
    for (std::size_t i = 0; i < rows; ++i) {
      // The square keeps the sign of the speed: 30 km/s gives 900, -30 gives -900. A plain square
      // would turn an outward pull into an inward one.
      const double b = report.model.bulge_kms[i] * std::fabs(report.model.bulge_kms[i]);
      const double d = report.model.disk_kms[i] * std::fabs(report.model.disk_kms[i]);
      // The 0 stands in the gas place, so this total can differ from fit_speed_kms in the points
      // table, which includes the gas.
      const FittedSpeeds s = fit.speeds(report.model.radius_kpc[i], 0, b, d);
      bulge.values.push_back(s.bulge_kms);
      disk.values.push_back(s.disk_kms);
      halo.values.push_back(s.halo_kms);
      total.values.push_back(s.total_kms);
    }
    // The columns are copied here, so they must be filled before this line.
    addition.row_columns = {bulge, disk, halo, total};
  }

  ExportTable points{"measured_points",
                     "the measured points inside the model's last distance, with the model and the fit there", {}};
  ExportAddedColumn radius{"radius_kpc", "kpc", "measured radius", {}};
  ExportAddedColumn speed{"speed_kms", "km/s", "measured speed (Vobs)", {}};
  ExportAddedColumn error{"error_kms", "km/s", "its error (errV)", {}};
  ExportAddedColumn model_speed{"model_speed_kms", "km/s", "the model as computed, interpolated", {}};
  ExportAddedColumn model_residual{"model_residual_kms", "km/s", "speed - model_speed", {}};
  ExportAddedColumn gas{"gas_speed_kms", "km/s", "the gas added by the fit (signed: -sqrt(-v^2) where negative)", {}};
  ExportAddedColumn fit_speed{"fit_speed_kms", "km/s", "the fitted total", {}};
  ExportAddedColumn fit_residual{"fit_residual_kms", "km/s", "speed - fit_speed", {}};
  ExportAddedColumn fit_pull{"fit_pull", "", "fit_residual / error", {}};
  for (std::size_t i = 0; i < report.plain.points.size(); ++i) {
    const FitPoint& p = report.plain.points[i];
    radius.values.push_back(p.radius_kpc);
    speed.values.push_back(p.speed_kms);
    error.values.push_back(p.error_kms);
    // The total v^2 can be negative where an outward pull prevails; the signed root then gives a
    // negative speed instead of NaN.
    const double m = signed_sqrt(report.as_it_stands.total_v2(p));
    model_speed.values.push_back(m);
    model_residual.values.push_back(p.speed_kms - m);
    if (report.fit) {
      // Same index as p, so q is the same measured point with its gas term.
      const FitPoint& q = report.fit_data.points[i];
      const double f = signed_sqrt(report.fit->total_v2(q));
      gas.values.push_back(signed_sqrt(q.gas_v2));
      fit_speed.values.push_back(f);
      fit_residual.values.push_back(q.speed_kms - f);
      // The residual in units of the measured error: 150 measured, 140 fitted and an error of 5
      // give a residual of 10 and a pull of 2.
      fit_pull.values.push_back((q.speed_kms - f) / q.error_kms);
    }
  }
  points.columns = {radius, speed, error, model_speed, model_residual};
  // Without a fit these four columns hold no values and would break the rule of one value per
  // table row, so they are left out.
  if (report.fit) {
    points.columns.push_back(gas);
    points.columns.push_back(fit_speed);
    points.columns.push_back(fit_residual);
    points.columns.push_back(fit_pull);
  }
  addition.tables.push_back(std::move(points));
  return addition;
}

// Returns one line, or two after a fit.
std::vector<std::string> measured_summary(const MeasuredReport& report) {
  std::vector<std::string> lines;
  const FitStatistics& m = report.as_it_stands.statistics;
  std::string line = "measured " + report.request->curve.name + ": " + std::to_string(m.points) + " points";
  if (report.plain.left_out > 0) {
    line += " (" + std::to_string(report.plain.left_out) + " beyond the model's " +
            fixed(report.model.radius_kpc.back(), 2) + " kpc left out)";
  }
  line += "; model chi^2 " + general(m.chi2) + ", reduced " + general(m.reduced_chi2) + ", rms " +
          fixed(m.rms_kms, 2) + " km/s";
  lines.push_back(line);
  if (report.fit) {
    const RotationFit& fit = *report.fit;
    // A fitted value reads like "1.2 +- 0.1", a held one like "1 (held)", so no error is shown for
    // something that was not fitted.
    const auto value = [](const FitParameter& p) {
      return general(p.value) + (p.fitted ? " +- " + general(p.error) : std::string(" (held)"));
    };
    std::string f = std::string("fit") + (fit.gas_added ? " (gas added)" : "") + ": bulge scale " +
                    value(fit.bulge_scale) + ", disk scale " + value(fit.disk_scale);
    if (fit.halo != HaloKind::none) {
      f += ", " + std::string(halo_name(fit.halo)) + " rho0 " + value(fit.halo_rho0) + " Msun/kpc^3, r0 " +
           value(fit.halo_r0) + " kpc";
      if (!fit.converged) f += " (not converged)";
    }
    const FitStatistics& s = fit.statistics;
    f += "; chi^2 " + general(s.chi2) + ", reduced " + general(s.reduced_chi2) + ", rms " + fixed(s.rms_kms, 2) +
         " km/s";
    lines.push_back(f);
  }
  return lines;
}

GraphOverlay measured_overlay(const MeasuredReport& report) {
  GraphOverlay overlay;
  // Points at the request's curve, not at a copy in the report.
  overlay.measured = &report.request->curve;
  if (report.fit) {
    for (const FitPoint& p : report.fit_data.points) {
      overlay.fitted_total.push_back({p.radius_kpc, signed_sqrt(report.fit->total_v2(p))});
    }
    // The curve's points may come in any order, and a line drawn through them needs rising radii.
    // Only the overlay's copy is sorted; sorting fit_data itself would break its pairing with
    // plain.
    std::sort(overlay.fitted_total.begin(), overlay.fitted_total.end(),
              [](const GraphOverlay::Point& a, const GraphOverlay::Point& b) { return a.radius_kpc < b.radius_kpc; });
    overlay.fitted_label = fit_label(*report.fit);
  }
  return overlay;
}

}  // namespace tirvanox
