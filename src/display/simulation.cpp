/*
 * Runs the simulation on the screen and fills the result tables in ModelState, the state its steps
 * share. After the constants are set, an optional point-mass sweep stores curve A. The main loop
 * then forms the model mass and the grid and takes one distance at a time: integrate the pulls,
 * turn them into an equivalent central mass, derive the orbit, store the row, and print it on 5000
 * light year boundaries. While calibrating, a sweep stops after a single distance and starts
 * again; only with pass number 0 does it run through all distances. Escape leaves without the mass
 * summary.
 */
#include "display/simulation.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/backends/backend.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "display/checkpoints.h"
#include "display/mass_summary.h"
#include "galaxy/integration.h"
#include "galaxy/integration_engine.h"

namespace tirvanox {

namespace {

namespace checkpoint = display_checkpoint;

// The pass number is raised before it is compared, so a calibration that starts at 1 ends at the
// latest after pass 30, when the number has become 31.
constexpr double kLastCalibrationPass = 30;
constexpr std::int32_t kRowEveryLy = 5000;
constexpr double kPointMassRowsBelowLy = 52000;
constexpr double kPromptRow = 29;
constexpr int kSunColour = 7;
constexpr int kRowColour = 15;
constexpr std::string_view kCalibrationPrompt = "Calibration finished - Start calculation ";

// 1000 light years, formed as the quotient the run has always used.
double distance_step_km() { return static_cast<double>(static_cast<ext>(4.73e16) / 5); }

void set_run_constants(ModelState& state) {
  state.run.grav_const = kGravConstKm3PerKgS2;
  state.run.galaxy_mass_kg = kGalaxyMassKg;
  state.run.sun_mass_kg = kSunMassKg;
  state.run.seconds_per_year = kSecondsPerYear;
  state.run.distance_step_km = distance_step_km();
}

// The row of the result table that belongs to a distance; rows 0..70 exist.
std::size_t result_row(ModelState& state, double distance_km) {
  // The first distance is one step out, so distance / step - 1 gives row 0 for 1 step and row 7
  // for 8 steps. The quotient also stays behind in table_row.
  state.loop.table_row = static_cast<double>(static_cast<ext>(distance_km) / state.run.distance_step_km - 1);
  const std::int16_t row = round_to_i16(state.loop.table_row, checkpoint::table_row);
  // The sweeps only reach rows 0..69; anything else is a broken distance step.
  if (row < 0 || row > kLastRow) raise_fault(FaultKind::illegal_function_call, checkpoint::table_row);
  return static_cast<std::size_t>(row);
}

// Rounding to whole light years first lets a distance that is a hair off a multiple of 5000 still
// count as one.
bool on_row_boundary(ext distance_ly, Location checkpoint) {
  return remainder_i32(round_to_i32(distance_ly, checkpoint), kRowEveryLy) == 0;
}

// Tells the backend how far the run has come; backend code keeps its own
// floating-point flags out of the model's.
void report_activity(Console& console, std::string_view phase, double distance_km) {
  PreservedFaultFlags preserved;
  const long distance_ly = std::lround(distance_km / kKmPerLy);
  console.backend().activity(std::string(phase) + std::to_string(distance_ly) + " ly");
}

// Clears the activity text on every way out of the run.
class ActivityScope {
 public:
  explicit ActivityScope(Console& console) : console_(console) {}
  ~ActivityScope() {
    PreservedFaultFlags preserved;
    console_.backend().activity({});
  }
  // A copy's destructor would clear the activity text while the run is still going.
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  Console& console_;
};

// Printed on every run, even when calibration_mode is 0 and no point-mass rows follow it.
void print_point_mass_head(Console& console) {
  console.print_text("distance");
  console.tab_to(21);
  console.print_text("v km/sec");
  console.tab_to(40);
  console.print_text("rev time in million years");
  console.end_line();
}

void print_mass_table_head(Console& console) {
  console.print_text("distance");
  console.tab_to(13);
  console.print_text("mass < dist");
  console.tab_to(29);
  console.print_text("mass correct");
  console.tab_to(48);
  console.print_text("v km/sec");
  console.tab_to(60);
  console.print_text("ax bulge");
  console.tab_to(72);
  console.print_text("ax disk");
  console.end_line();
}

// Curve A: the whole galaxy mass in one point, for the 70 distances; ten of
// them are printed.
void point_mass_sweep(Console& console, ModelState& state) {
  // distance_km is itself the loop counter. It starts one step out because two_body_orbit divides
  // by the distance.
  counted_loop(state.current.distance_km, state.run.distance_step_km, state.lengths.max_distance_km,
               state.run.distance_step_km, [&] {
    two_body_orbit(state.run, state.current, state.current.distance_km, state.run.galaxy_mass_kg);
    const std::size_t row = result_row(state, state.current.distance_km);
    // Column 0 is written again by the main sweep, but column 1 is filled only here; a run that
    // skips this sweep leaves it as it was.
    state.results.curve_table[row][0] = state.current.distance_km;
    state.results.curve_table[row][1] = state.current.orbit_speed_kms;
    console.set_text_colour(state.current.distance_km == state.lengths.sun_distance_km ? kSunColour : kRowColour);
    const double distance_ly = static_cast<double>(static_cast<ext>(state.current.distance_km) / kKmPerLy);
    if (distance_ly < kPointMassRowsBelowLy && on_row_boundary(distance_ly, checkpoint::point_mass_test)) {
      // Circumference over speed gives seconds, and the divisor turns them into millions of years.
      // For a radius of 3e17 km at 200 km/s that is about 9.4e15 s, or roughly 300 million years.
      const double revolution_million_years = static_cast<double>(
          kTwoPiTruncated / ((1000000 * static_cast<ext>(state.run.seconds_per_year)) * state.current.orbit_speed_kms) *
          state.current.orbit_radius_km);
      check_faults(checkpoint::point_mass_row);
      console.print_number(distance_ly);
      console.next_zone();
      console.print_number(state.current.orbit_speed_kms);
      console.next_zone();
      console.print_number(revolution_million_years);
      console.end_line();
    }
  });
}

// One row of the mass table: three print statements and the two pull sums
// right-aligned. No line end: the next row's first number wraps by itself.
void print_progress_row(Console& console, const ModelState& state) {
  const double distance_ly = static_cast<double>(static_cast<ext>(state.current.distance_km) / kKmPerLy);
  const double inside_kg = mass_inside_kg(state.sums);
  console.print_number(distance_ly);
  console.tab_to(12);
  console.begin_format("##.####^^^^^");
  console.print_number(inside_kg);
  console.end_statement();

  console.begin_format("##.####^^^^^");
  console.tab_to(28);
  console.print_number(state.current.equivalent_mass_kg);
  console.tab_to(48);
  console.end_statement();

  console.begin_format("####.#");
  console.print_number(state.current.orbit_speed_kms);
  console.end_statement();

  // The sums are floored so that no decimals widen them beyond the size class print_aligned picks.
  // A value of 2500 counts as 6 wide and starts at column 62, one of 25000 as 7 wide and starts at
  // 61; both end against column 67.
  print_aligned(console, 68, static_cast<double>(floor_ext(state.sums.bulge_pull_sum)));
  print_aligned(console, 80, static_cast<double>(floor_ext(state.sums.disk_pull_sum)));
}

// Anything but next_distance stops the sweep's counted loop; run_simulation then reads the value
// to tell a restart from an escape.
enum class DistanceOutcome { next_distance, restart_sweep, escaped };

// The full sweep that follows the calibration prompt is known when the
// prompt appears: its distances are computed while the prompt waits. Nothing
// of it is seen before the sweep takes it (the polls are the sweep's own),
// and if forming its grid would fault, the sweep meets that fault itself.
void begin_next_sweep_early(IntegrationEngine& engine, const ModelState& state) {
  PreservedFaultFlags preserved;
  // The work is done on a copy, so the live state stays as the prompt found it. The mass and grid
  // must be formed exactly as at the top of the loop in run_simulation, or the early distances
  // would belong to another model.
  ModelState next = state;
  next.calibration.model_mass_kg = static_cast<double>(static_cast<ext>(next.calibration.start_mass_kg) -
                                                       next.calibration.mass_correction_kg);
  try {
    check_faults(checkpoint::model_mass);
    compute_grid_quantities(next.lengths, next.calibration, next.grid_quantities);
  } catch (const RuntimeFault&) {
    return;
  }
  engine.begin_sweep(next);
}

// After a calibration pass: either the next correction of the model mass, or
// the end of the calibration with its prompt. Both start the sweep again.
void calibration_step(Console& console, ModelState& state, IntegrationEngine& engine) {
  // A positive error means the model turns too fast and has too much mass.
  state.current.speed_error_kms =
      static_cast<double>(static_cast<ext>(state.current.orbit_speed_kms) - state.parameters.sun_speed_kms);
  state.calibration.calibration_pass = static_cast<double>(static_cast<ext>(state.calibration.calibration_pass) + 1);
  check_faults(checkpoint::speed_error);
  if (std::fabs(state.current.speed_error_kms) < 1 || state.calibration.calibration_pass > kLastCalibrationPass) {
    // Pass 0 makes the next sweep cover all distances. It is set before begin_next_sweep_early
    // copies the state, and the mass correction is left alone, so the full sweep uses the mass of
    // the pass just finished.
    state.calibration.calibration_pass = 0;
    console.end_line();
    begin_next_sweep_early(engine, state);
    state.calibration.calibration_answer = input_text(console, kCalibrationPrompt);
    return;
  }
  // Scaled by the start mass, with the speed difference formed anew.
  state.current.mass_step_kg = static_cast<double>(
      ((static_cast<ext>(state.current.orbit_speed_kms) - state.parameters.sun_speed_kms) * single::k0_8) *
      state.calibration.start_mass_kg / state.parameters.sun_speed_kms);
  check_faults(checkpoint::mass_step);
  // A step that lowers the mass is limited to a fifth of the model mass.
  if (single::k0_2 * static_cast<ext>(state.calibration.model_mass_kg) < state.current.mass_step_kg) {
    // With 300 km/s against a wanted 200, the step is 100 * 0.8 / 200 = 0.4 of the start mass; on
    // the first pass, where model and start mass are equal, it is cut to 0.2. A negative step,
    // which adds mass, passes unlimited.
    state.current.mass_step_kg = static_cast<double>(single::k0_2 * static_cast<ext>(state.calibration.model_mass_kg));
  }
  // Corrections add up over the passes and are subtracted from the start mass when the next sweep
  // begins: a total of 0.08 start masses leaves a model of 0.92.
  state.calibration.mass_correction_kg = static_cast<double>(
      static_cast<ext>(state.calibration.mass_correction_kg) + state.current.mass_step_kg);
  check_faults(checkpoint::mass_step);
}

DistanceOutcome one_distance(Console& console, ModelState& state, IntegrationEngine& engine,
                             SimulationObserver* observer) {
  const bool calibrating = state.calibration.calibration_pass >= 1;
  // This overwrites the sweep's own loop counter, which does no harm because a calibration pass
  // leaves the loop after this one distance.
  if (calibrating) state.current.distance_km = state.lengths.calibration_distance_km;
  report_activity(console, calibrating ? "calibration at " : "distance ", state.current.distance_km);
  const double distance_km = state.current.distance_km;

  // The disk, then the bulge integrated or as a point mass.
  const bool with_bulge = distance_km < state.lengths.bulge_radius_km || calibrating;
  // The bulge is integrated inside its radius and on every calibration pass, whatever the
  // distance. An escape returns before this distance's table row is written.
  if (engine.integrate(console, state, distance_km, with_bulge) == IntegrationResult::escaped) {
    return DistanceOutcome::escaped;
  }
  if (!with_bulge) bulge_shortcut(state.sums, distance_km);

  // Pull times distance squared is the mass that would pull equally hard from the centre, so
  // two_body_orbit can treat disk and bulge as one point. Both pull sums must be complete by now,
  // hence the shortcut above.
  state.current.equivalent_mass_kg = static_cast<double>(
      ((static_cast<ext>(state.sums.disk_pull_sum) + state.sums.bulge_pull_sum) * distance_km) * distance_km);
  check_faults(checkpoint::equivalent_mass);
  two_body_orbit(state.run, state.current, distance_km, state.current.equivalent_mass_kg);

  const std::size_t row = result_row(state, distance_km);
  state.results.curve_table[row][0] = distance_km;
  state.results.curve_table[row][2] = state.current.orbit_speed_kms;
  state.results.curve_table[row][3] = mass_inside_kg(state.sums);
  state.results.ax_bulge_table[row] = round_to_i32(state.sums.bulge_pull_sum, checkpoint::pull_tables);
  state.results.ax_disk_table[row] = round_to_i32(state.sums.disk_pull_sum, checkpoint::pull_tables);

  if (distance_km == state.lengths.sun_distance_km) {
    console.set_text_colour(kSunColour);
    if (state.parameters.calibration_mode == 0) {
      // Without calibration the Sun's speed is a result, kept to one decimal: 223.46 becomes
      // 2234.6, plus 0.5 and floored 2235, then 223.5. In the other modes it is the target and
      // stays untouched.
      state.parameters.sun_speed_kms =
          static_cast<double>(floor_ext(10 * static_cast<ext>(state.current.orbit_speed_kms) + 0.5L) / 10);
      check_faults(checkpoint::sun_speed);
    }
  } else {
    console.set_text_colour(kRowColour);
  }

  if (on_row_boundary(static_cast<ext>(distance_km) / kKmPerLy, checkpoint::progress_test)) {
    print_progress_row(console, state);
  }

  if (observer) {
    // Keeps the observer's own arithmetic out of the model's later fault checks.
    PreservedFaultFlags preserved;
    observer->distance_done(state, row, calibrating ? state.calibration.calibration_pass : 0);
  }

  if (calibrating) {
    calibration_step(console, state, engine);
    return DistanceOutcome::restart_sweep;
  }
  return DistanceOutcome::next_distance;
}

}  // namespace

// The star circles the common centre of mass, so its orbit radius is the distance less the
// centre's offset: with a central mass of three suns the offset is a quarter of the distance and
// the radius three quarters. The speed follows from v * v / radius = G * M / distance^2, which
// gives sqrt(radius * M * G) / distance. The distance must not be zero.
void two_body_orbit(const RunConstants& run, CurrentDistance& current, double distance_km, double central_mass_kg) {
  const double total_mass_kg = static_cast<double>(static_cast<ext>(central_mass_kg) + run.sun_mass_kg);
  const double centre_offset_km =
      static_cast<double>((static_cast<ext>(distance_km) * run.sun_mass_kg) / total_mass_kg);
  current.orbit_radius_km = static_cast<double>(static_cast<ext>(distance_km) - centre_offset_km);
  current.orbit_speed_kms = static_cast<double>(
      std::sqrt((static_cast<ext>(current.orbit_radius_km) * central_mass_kg) * run.grav_const) /
      distance_km);
  check_faults(checkpoint::orbit);
}

void run_simulation(Console& console, ModelState& state) {
  IntegrationEngine sequential(1);
  run_simulation(console, state, sequential);
}

void run_simulation(Console& console, ModelState& state, IntegrationEngine& engine,
                    SimulationObserver* observer) {
  // Declared before the sweep scope, so it is destroyed after it and the activity text is cleared
  // last.
  ActivityScope activity(console);
  set_run_constants(state);
  state.loop.screen_mode = kGraphicsMode;
  console.set_screen_mode(state.loop.screen_mode);
  state.loop.next_prompt_row = kPromptRow;
  print_point_mass_head(console);
  state.run.distance_step_km = distance_step_km();
  if (state.parameters.calibration_mode > 0) point_mass_sweep(console, state);

  state.calibration.calibration_pass = state.parameters.calibration_mode;
  if (state.calibration.calibration_pass == 1) {
    // Only mode 1 starts from the galaxy mass afresh; otherwise start mass and correction are used
    // as they stand on entry.
    state.calibration.start_mass_kg = state.run.galaxy_mass_kg;
    state.calibration.mass_correction_kg = 0;
  }
  compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
  print_mass_table_head(console);

  // The sweep starts again after every calibration pass.
  SweepScope sweep(engine);
  for (;;) {
    // Formed anew for each sweep because a calibration pass may have changed the correction; the
    // grid depends on it and has to be ready before begin_sweep.
    state.calibration.model_mass_kg = static_cast<double>(static_cast<ext>(state.calibration.start_mass_kg) -
                                                          state.calibration.mass_correction_kg);
    check_faults(checkpoint::model_mass);
    compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
    engine.begin_sweep(state);

    DistanceOutcome outcome = DistanceOutcome::next_distance;
    counted_loop(state.current.distance_km, state.run.distance_step_km, state.lengths.max_distance_km,
                 state.run.distance_step_km, [&] {
      outcome = one_distance(console, state, engine, observer);
      return outcome == DistanceOutcome::next_distance;
    });
    if (outcome == DistanceOutcome::escaped) return;
    // next_distance here means the loop ran to its end. A restart falls through to another round.
    if (outcome == DistanceOutcome::next_distance) break;
  }
  // The sums are still those of the last distance integrated, and the summary is made from them.
  print_mass_summary(console, state.sums, state.run);
}

}  // namespace tirvanox
