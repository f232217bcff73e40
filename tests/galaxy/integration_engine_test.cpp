#include "galaxy/integration_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/model_state.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "galaxy/integration.h"
#include "display/simulation.h"
#include "support/scripted_backend.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::colour_rows;
using test_support::ScriptedBackend;
using test_support::text_rows;

std::string esc() { return key::ordinary(key::esc); }
std::string enter() { return key::ordinary(key::enter); }

// Polls of one distance with the default grid.
constexpr long kDiskRings = 350;
constexpr long kBulgeRings = 43;
constexpr long kPollsWithBulge = kDiskRings + kBulgeRings;

// Delivers an Esc at the first key pump between polls, as a keyboard does
// whose Esc arrives while a huge ring is computed.
class PumpingBackend : public ScriptedBackend {
 public:
  void pump_keys(KeyQueue& queue) override {
    ++pumps;
    if (!delivered) queue.push(esc());
    delivered = true;
  }
  long pumps = 0;
  bool delivered = false;
};

struct RunSetup {
  const char* name;
  std::function<void(ModelState&)> change;
  std::vector<std::pair<long, std::string>> keys_at_poll;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Everything a run leaves that anybody can see, and the sums it stored.
struct RunRecord {
  std::string ending;  // "returned", "exit N" or the fault's message and location
  std::vector<std::string> text;
  std::vector<std::string> colours;
  std::vector<std::vector<std::string>> screens_at_waits;
  long polls = 0;
  std::vector<double> values;  // table and state doubles, compared bit for bit
  std::vector<std::int32_t> pulls;
  std::string key_text;
};

RunRecord record_run(const RunSetup& setup, IntegrationEngine& engine, ScriptedBackend& backend,
                     bool with_sums = true) {
  for (const auto& [poll, key] : setup.keys_at_poll) backend.key_at_poll(poll, key);
  for (int i = 0; i < 3; ++i) backend.key_at_wait(enter());
  Console console(backend);
  console.set_screen_mode(12);
  ModelState state;
  load_defaults(state);
  setup.change(state);
  RunRecord record;
  try {
    console.clear_screen();
    compute_derived_lengths(state.parameters, state.lengths);
    run_simulation(console, state, engine);
    record.ending = "returned";
  } catch (const ProgramExit& exit) {
    record.ending = "exit " + std::to_string(exit.status);
  } catch (const RuntimeFault& fault) {
    record.ending = std::string(fault_message(fault.kind)) + " at " + location_code(fault.where);
    clear_faults();
  }
  record.text = text_rows(console.screen());
  record.colours = colour_rows(console.screen());
  record.screens_at_waits = backend.screens_at_waits();
  record.polls = backend.polls();
  for (const auto& row : state.results.curve_table) record.values.insert(record.values.end(), row.begin(), row.end());
  record.pulls.assign(state.results.ax_bulge_table.begin(), state.results.ax_bulge_table.end());
  record.pulls.insert(record.pulls.end(), state.results.ax_disk_table.begin(), state.results.ax_disk_table.end());
  record.values.insert(record.values.end(),
                       {state.calibration.start_mass_kg, state.calibration.mass_correction_kg, state.calibration.model_mass_kg, state.parameters.sun_speed_kms,
                        state.calibration.calibration_pass, state.current.distance_km, state.current.orbit_speed_kms, state.current.equivalent_mass_kg});
  // After an Esc the sums of the abandoned distance are not part of the contract.
  if (with_sums) {
    record.values.insert(record.values.end(),
                         {state.sums.disk_pull_sum, state.sums.disk_volume_sum, state.sums.disk_mass_sum, state.sums.disk_mass_inside,
                          state.sums.bulge_pull_sum, state.sums.bulge_mass_sum, state.sums.bulge_volume_sum, state.sums.bulge_mass_inside});
  }
  record.key_text = state.loop.key_text;
  return record;
}

void expect_same(const RunRecord& expected, const RunRecord& actual) {
  EXPECT_EQ(actual.ending, expected.ending);
  EXPECT_EQ(actual.text, expected.text);
  EXPECT_EQ(actual.colours, expected.colours);
  EXPECT_EQ(actual.screens_at_waits, expected.screens_at_waits);
  EXPECT_EQ(actual.polls, expected.polls);
  ASSERT_EQ(actual.values.size(), expected.values.size());
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    EXPECT_TRUE(same_bits(actual.values[i], expected.values[i]))
        << "value " << i << ": " << actual.values[i] << " instead of " << expected.values[i];
  }
  EXPECT_EQ(actual.pulls, expected.pulls);
  EXPECT_EQ(actual.key_text, expected.key_text);
}

// The plain evaluation, then the fast one on the program thread and on many
// threads, each in a fresh backend and model state.
RunRecord expect_all_evaluations_agree(const RunSetup& setup, std::size_t cache_budget = 0) {
  SCOPED_TRACE(setup.name);
  const bool escapes = !setup.keys_at_poll.empty();
  ScriptedBackend plain_backend;
  IntegrationEngine plain(1, Evaluation::plain);
  const RunRecord expected = record_run(setup, plain, plain_backend, !escapes);
  const std::pair<unsigned, Evaluation> engines[] = {{1, Evaluation::fast},
                                                     {7, Evaluation::fast},
                                                     {15, Evaluation::fast},
                                                     {1, Evaluation::x87},
                                                     {15, Evaluation::x87}};
  for (const auto& [threads, evaluation] : engines) {
    SCOPED_TRACE(std::to_string(threads) + (evaluation == Evaluation::x87 ? " threads, x87" : " threads"));
    ScriptedBackend backend;
    IntegrationEngine engine(threads, evaluation);
    if (cache_budget > 0) engine.set_cache_budget(cache_budget);
    expect_same(expected, record_run(setup, engine, backend, !escapes));
  }
  return expected;
}

void no_change(ModelState&) {}

TEST(IntegrationEngine, WholeRunsAgreeWithThePlainEvaluation) {
  const RunSetup setups[] = {
      {"defaults", no_change, {}},
      {"vertical 2.5", [](ModelState& s) { s.parameters.vertical_divisions = 2.5; }, {}},
      {"angle step 7, radial 2.5",
       [](ModelState& s) {
         s.parameters.angle_step_deg = 7;
         s.parameters.radial_divisions = 2.5;
       },
       {}},
      {"no cells", [](ModelState& s) { s.parameters.angle_step_deg = 181; }, {}},
      {"type 1, shape 0.5, 14 layers",
       [](ModelState& s) {
         s.parameters.disk_type = 1;
         s.parameters.disk_shape = 0.5;
         s.parameters.vertical_divisions = 14;
       },
       {}},
      {"type 3, no density correction",
       [](ModelState& s) {
         s.parameters.disk_type = 3;
         s.parameters.disk_density_correction = 0;
       },
       {}},
      {"type 4, small galaxy",
       [](ModelState& s) {
         s.parameters.disk_type = 4;
         s.parameters.galaxy_radius_ly = 20000;
         s.parameters.bulge_radius_ly = 4000;
       },
       {}},
      {"mode 0 in the first run", [](ModelState& s) { s.parameters.calibration_mode = 0; }, {}},
      {"mode -1 from a kept mass",
       [](ModelState& s) {
         s.parameters.calibration_mode = -1;
         s.calibration.start_mass_kg = 9e40;
       },
       {}},
      // Enough cells per distance that idle workers take over rings of the
      // last distances of the sweep.
      {"radial 12, 4 layers, angle step 4",
       [](ModelState& s) {
         s.parameters.radial_divisions = 12;
         s.parameters.vertical_divisions = 4;
         s.parameters.angle_step_deg = 4;
       },
       {}},
      {"a layer count beyond the layer table (few rings)",
       [](ModelState& s) {
         s.parameters.vertical_divisions = 4100.5;
         s.parameters.radial_divisions = 0.2;
         s.parameters.angle_step_deg = 90;
         s.parameters.calibration_mode = 30;
       },
       {}},
  };
  for (const RunSetup& setup : setups) expect_all_evaluations_agree(setup);
}

TEST(IntegrationEngine, EscAtTheSamePollWithAnyNumberOfThreads) {
  // Calibration: six passes of 393 polls, then the sweep: 7 distances with
  // the bulge, the others with the disk alone.
  const long sweep = 6 * kPollsWithBulge;
  const RunSetup setups[] = {
      {"first poll of all", no_change, {{1, esc()}}},
      {"fifth ring of the first pass", no_change, {{5, esc()}}},
      {"first bulge ring of the third pass", no_change, {{2 * kPollsWithBulge + kDiskRings + 1, esc()}}},
      {"first poll of the sweep", no_change, {{sweep + 1, esc()}}},
      {"last ring of 4000 ly", no_change, {{sweep + 4 * kPollsWithBulge, esc()}}},
      {"a dropped key, then Esc at 12000 ly",
       no_change,
       {{sweep + 3, "x"}, {sweep + 7 * kPollsWithBulge + 4 * kDiskRings + 5, esc()}}},
      {"last ring of the sweep", no_change, {{sweep + 7 * kPollsWithBulge + 63 * kDiskRings, esc()}}},
      {"sweep of mode -1 at 50000 ly",
       [](ModelState& s) {
         s.parameters.calibration_mode = -1;
         s.calibration.start_mass_kg = 9e40;
       },
       {{7 * kPollsWithBulge + 42 * kDiskRings + 17, esc()}}},
  };
  for (const RunSetup& setup : setups) expect_all_evaluations_agree(setup);
}

TEST(IntegrationEngine, ThinRingsAndFaultsEndTheRunWhereThePlainRunEndsIt) {
  const std::pair<RunSetup, const char*> setups[] = {
      {{"disk type 5", [](ModelState& s) { s.parameters.disk_type = 5; }, {}}, "exit 0"},
      {{"disk type 5 in a sweep",
        [](ModelState& s) {
          s.parameters.disk_type = 5;
          s.parameters.calibration_mode = -1;
          s.calibration.start_mass_kg = 1e41;
        },
        {}},
       "exit 0"},
      {{"negative galaxy radius", [](ModelState& s) { s.parameters.galaxy_radius_ly = -1; }, {}}, "exit 0"},
      // Bulge terms beyond the 32-bit range in the first distance.
      {{"bulge term overflow",
        [](ModelState& s) {
          s.parameters.calibration_mode = -1;
          s.calibration.start_mass_kg = 1e48;
        },
        {}},
       "Overflow at 0D01:0106"},
      // The bulge pull grows inward: the pull table overflows a few
      // distances into the sweep, after rows were computed ahead.
      {{"pull table overflow at a later distance",
        [](ModelState& s) {
          s.parameters.calibration_mode = -1;
          s.calibration.start_mass_kg = 2.9e43;
        },
        {}},
       "Overflow at 0D01:0206"},
      // The disk's mass sum leaves the double range after some rings.
      {{"disk mass overflow",
        [](ModelState& s) {
          s.parameters.calibration_mode = -1;
          s.calibration.start_mass_kg = 1.5e308;
        },
        {}},
       "Overflow at 0D01:0103"},
      {{"Esc just before the bulge term overflow",
        [](ModelState& s) {
          s.parameters.calibration_mode = -1;
          s.calibration.start_mass_kg = 1e48;
        },
        {{kDiskRings + 1, esc()}}},
       "returned"},
      {{"disk type 5 after an Esc at its poll", [](ModelState& s) { s.parameters.disk_type = 5; }, {{45, esc()}}}, "returned"},
  };
  for (const auto& [setup, ending] : setups) EXPECT_EQ(expect_all_evaluations_agree(setup).ending, ending);
}

TEST(IntegrationEngine, RingsBeyondTheCacheBudgetAreComputedOnTheSpot) {
  expect_all_evaluations_agree({"defaults", no_change, {}}, 64 << 10);
  expect_all_evaluations_agree({"disk type 5", [](ModelState& s) { s.parameters.disk_type = 5; }, {}}, 16 << 10);
  IntegrationEngine engine(4);
  engine.set_cache_budget(64 << 10);
  ScriptedBackend backend;
  record_run({"defaults", no_change, {}}, engine, backend);
  EXPECT_LE(engine.cache_bytes(), std::size_t{64} << 10);
}

// A first calibration pass on the fine grid (30 radial divisions, 10
// layers, 3 degrees) for the model mass.
ModelState fine_grid_pass(double model_mass_kg) {
  ModelState state;
  load_defaults(state);
  state.parameters.radial_divisions = 30;
  state.parameters.vertical_divisions = 10;
  state.parameters.angle_step_deg = 3;
  compute_derived_lengths(state.parameters, state.lengths);
  compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
  state.calibration.model_mass_kg = model_mass_kg;
  state.calibration.calibration_pass = 1;
  compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
  return state;
}

// Calibration passes on the fine grid (its units take their slots in turn
// several times over), each at a distance the engine has not integrated
// just before (nothing known about its sums: the producers estimate them)
// or again at the last one, on many threads: the same sums, bit for bit, as
// the plain evaluation, and an Esc at the same poll.
TEST(IntegrationEngine, PassesAtNewDistancesAgreeWithThePlainEvaluation) {
  const ModelState state = fine_grid_pass(9.55e40);
  IntegrationEngine plain(1, Evaluation::plain);
  IntegrationEngine engines[] = {IntegrationEngine(15), IntegrationEngine(4)};
  for (IntegrationEngine& engine : engines) engine.begin_sweep(state);
  const double sun_km = state.lengths.sun_distance_km;
  for (const double distance_km : {sun_km, 0.37 * sun_km, 2.2 * sun_km, 2.2 * sun_km, 0.01 * sun_km, sun_km}) {
    SCOPED_TRACE(distance_km);
    ScriptedBackend plain_backend;
    Console plain_console(plain_backend);
    ModelState expected = state;
    ASSERT_EQ(plain.integrate(plain_console, expected, distance_km, true), IntegrationResult::completed);
    for (IntegrationEngine& engine : engines) {
      ScriptedBackend backend;
      Console console(backend);
      ModelState actual = state;
      ASSERT_EQ(engine.integrate(console, actual, distance_km, true), IntegrationResult::completed);
      EXPECT_EQ(backend.polls(), plain_backend.polls());
      const std::pair<double, double> sums[] = {
          {actual.sums.disk_pull_sum, expected.sums.disk_pull_sum},       {actual.sums.disk_mass_sum, expected.sums.disk_mass_sum},
          {actual.sums.disk_volume_sum, expected.sums.disk_volume_sum},   {actual.sums.disk_mass_inside, expected.sums.disk_mass_inside},
          {actual.sums.bulge_pull_sum, expected.sums.bulge_pull_sum},     {actual.sums.bulge_mass_sum, expected.sums.bulge_mass_sum},
          {actual.sums.bulge_volume_sum, expected.sums.bulge_volume_sum}, {actual.sums.bulge_mass_inside, expected.sums.bulge_mass_inside}};
      for (const auto& [got, want] : sums) EXPECT_TRUE(same_bits(got, want)) << got << " instead of " << want;
    }
  }
  for (IntegrationEngine& engine : engines) {
    ScriptedBackend backend;
    backend.key_at_poll(1500, esc());
    Console console(backend);
    ModelState actual = state;
    EXPECT_EQ(engine.integrate(console, actual, 0.8 * sun_km, true), IntegrationResult::escaped);
    EXPECT_EQ(backend.polls(), 1500);
    EXPECT_EQ(actual.loop.key_text, esc());
  }
}

// A calibration pass on the fine grid whose bulge terms leave the 32-bit
// range, or whose disk mass sum leaves the double range, some rings in: the
// shared-out pass ends with the same fault at the same checkpoint and poll
// as the plain evaluation.
TEST(IntegrationEngine, FaultsInASharedPassEndItWhereThePlainEvaluationEndsIt) {
  for (const double mass_kg : {1e53, 1.5e308}) {
    SCOPED_TRACE(mass_kg);
    const ModelState state = fine_grid_pass(mass_kg);
    const auto ending = [&](IntegrationEngine& engine, long& polls) {
      engine.begin_sweep(state);
      ScriptedBackend backend;
      Console console(backend);
      ModelState copy = state;
      std::string text = "returned";
      try {
        engine.integrate(console, copy, state.lengths.sun_distance_km, true);
      } catch (const RuntimeFault& fault) {
        text = std::string(fault_message(fault.kind)) + " at " + location_code(fault.where);
        clear_faults();
      }
      polls = backend.polls();
      return text;
    };
    IntegrationEngine plain(1, Evaluation::plain);
    long plain_polls = 0;
    const std::string expected = ending(plain, plain_polls);
    EXPECT_NE(expected, "returned");
    for (unsigned threads : {15u, 4u}) {
      IntegrationEngine engine(threads);
      long polls = 0;
      EXPECT_EQ(ending(engine, polls), expected) << threads << " threads";
      EXPECT_EQ(polls, plain_polls) << threads << " threads";
    }
  }
}

// An Esc that arrives between polls stops a ring of a billion cells at once;
// the run shows what it showed before that ring.
TEST(IntegrationEngine, EscBetweenPollsStopsAHugeRing) {
  for (double mode : {1.0, -1.0}) {
    for (unsigned threads : {1u, 15u}) {
      SCOPED_TRACE(std::to_string(mode) + " mode, threads " + std::to_string(threads));
      PumpingBackend backend;
      IntegrationEngine engine(threads);
      const RunRecord record = record_run({"huge rings",
                                           [&](ModelState& s) {
                                             s.parameters.vertical_divisions = 1e9;
                                             s.parameters.calibration_mode = mode;
                                             s.calibration.start_mass_kg = 1e41;
                                           },
                                           {}},
                                          engine, backend, false);
      EXPECT_EQ(record.ending, "returned");
      EXPECT_EQ(record.polls, 1);
      EXPECT_GE(backend.pumps, 1);
      EXPECT_EQ(record.key_text, esc());
      EXPECT_EQ(record.text[mode > 0 ? 11 : 1].substr(0, 8), "distance");
      EXPECT_EQ(record.text[mode > 0 ? 12 : 2], "");
    }
  }
}

}  // namespace
}  // namespace tirvanox
