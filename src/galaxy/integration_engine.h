// Runs the mass integration of the simulation as fast as the machine allows
// while every stored, printed and tabulated value, every keyboard poll and
// every fault stays that of the plain sequential evaluation.
//
// The program thread alone touches the console and the model state, and it
// makes every ring's keyboard poll itself, in the sequential order, as it
// takes the rings over: a key scheduled for a poll acts at the same ring with
// any number of threads. Wherever a fault, a ring without thickness or an odd
// grid makes the written order visible, the program thread evaluates that
// ring the plain way (plain_rings.h).
//
// The words of the engine (galaxy/*):
//   ring          one pass of a grid's outer loop (disk or bulge): its angle
//                 steps (columns) and their layers (cells); every ring begins
//                 with one keyboard poll.
//   cell          one layer of one column; its pull is the unit of work.
//   pass          one distance integrated: the disk's rings, then the
//                 bulge's inside the bulge. A calibration pass integrates
//                 one distance on its own.
//   sweep         the distances of a run, from the first step to the last,
//                 integrated in turn.
//   written order the order in which the plain evaluation takes cells, rings
//                 and polls; every sum is rounded in this order, so every
//                 result is the same bits on any number of threads.
//   plain ring    a ring evaluated in the written order with its checkpoints
//                 (plain_rings.h), on the program thread.
//   commit        the program thread taking over what a worker computed: it
//                 makes the polls of the rings in order, then stores the sums.
//   owner         the worker that computes a distance of a sweep ahead, ring
//                 by ring from the front (sweep_ahead.h).
//   helper        an idle worker taking disk rings of an unfinished distance
//                 just ahead of its owner, who adds their pulls in turn.
//   window        the few rings' room in which a distance's helpers leave
//                 their pulls (help_window.h), within the sweep's budget.
//   unit          a piece of a shared-out pass: consecutive rings of one grid
//                 whose pulls one producer forms (shared_pass.h).
//   producer      a worker forming the units of a shared-out pass.
//   slot          room for one unit's pulls and runs; unit u uses slot
//                 u % slots, free again once the program thread is past the
//                 unit that used it before.
//   binade        the doubles of one exponent, [2^k, 2^(k+1)) and their
//                 negatives.
//   binade run    a stretch of a ring's pulls that a running sum inside one
//                 binade adds as one exact total (cell_kernel_avx2.h); formed
//                 ahead for the binade the ring's sum is guessed to start in.
//
// Who does what: integration_engine.cpp picks the way for each distance:
// the next distance of a sweep computed ahead (SweepAhead, sweep_ahead.h),
// one distance shared out (SharedPass, shared_pass.h), or the program
// thread's own ring loop (ProgramRings, program_rings.h). What they share is
// engine_common.h.
#pragma once

#include <memory>

#include "model/model_state.h"
#include "galaxy/integration.h"

namespace tirvanox {

class Console;

namespace detail {
class Engine;
}

// fast: the cached grid with the best exact cell arithmetic the processor
// offers; x87: the same with the 80-bit cell arithmetic only; plain: every
// ring exactly as integrate_disk and integrate_bulge write it, on the program
// thread, the reference the others are measured and tested against. All
// three give the same results.
enum class Evaluation { fast, x87, plain };

// "avx512", "avx2" or "x87": the cell arithmetic that Evaluation::fast uses
// here.
const char* fast_cell_arithmetic();

class IntegrationEngine {
 public:
  // threads: the computing threads (0 means all cores); 1 computes on the
  // program thread alone.
  explicit IntegrationEngine(unsigned threads = 1, Evaluation evaluation = Evaluation::fast);
  ~IntegrationEngine();
  IntegrationEngine(const IntegrationEngine&) = delete;
  IntegrationEngine& operator=(const IntegrationEngine&) = delete;

  unsigned threads() const;

  // At every start of the distance sweep, after the grid quantities: the
  // cells of the grid for the state, and, when the sweep will run over all
  // distances (calibration_pass < 1), the start of their computation. A full
  // sweep begun earlier for the same parameters, none of it taken yet, goes on.
  void begin_sweep(const ModelState& state);
  // Nothing of the sweep keeps running. Safe to call at any time.
  void end_sweep();

  // integrate_disk and, with with_bulge, integrate_bulge at distance_km:
  // the same sums in the state, the same polls in the same order, the same
  // end at a ring without thickness, the same fault at the same checkpoint.
  // After an Esc the sums of the abandoned distance are whatever the
  // evaluation had reached (the plain run leaves those of the rings before
  // the Esc): nothing reads them before the next integration sets them anew.
  IntegrationResult integrate(Console& console, ModelState& state, double distance_km, bool with_bulge);

  // Bytes of the cell cache, and its limit (64 MiB unless changed; rings
  // beyond it are computed on the spot), for benchmarks and tests.
  std::size_t cache_bytes() const;
  void set_cache_budget(std::size_t bytes);

 private:
  std::unique_ptr<detail::Engine> engine_;
};

// Keeps a sweep's work from outliving it on every way out.
class SweepScope {
 public:
  explicit SweepScope(IntegrationEngine& engine) : engine_(engine) {}
  ~SweepScope() { engine_.end_sweep(); }
  SweepScope(const SweepScope&) = delete;
  SweepScope& operator=(const SweepScope&) = delete;

 private:
  IntegrationEngine& engine_;
};

}  // namespace tirvanox
