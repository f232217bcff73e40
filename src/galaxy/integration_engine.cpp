#include "galaxy/integration_engine.h"

#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/cell_kernel_avx512.h"
#include "galaxy/engine_common.h"
#include "galaxy/program_rings.h"
#include "galaxy/shared_pass.h"
#include "galaxy/sweep_ahead.h"

namespace tirvanox {

namespace detail {

// The dispatch: which of the three ways integrates a distance.
class Engine {
 public:
  Engine(unsigned threads, Evaluation evaluation)
      : common_(threads, evaluation), rings_(common_), sweep_(common_, rings_), pass_(common_, rings_) {}
  ~Engine() { end_sweep(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  unsigned threads() const { return common_.threads; }
  std::size_t cache_bytes() const { return common_.cache.bytes(); }
  void set_cache_budget(std::size_t bytes) { common_.cache.set_budget(bytes); }

  void begin_sweep(const ModelState& state) {
    if (sweep_.running_for(state)) return;
    end_sweep();
    if (common_.plain) return;
    // A calibration pass integrates one distance: the program thread forms
    // its rings' mass sums as it adds the rings up.
    common_.cache.prepare(state.grid_inputs(), common_.pool, state.calibration.calibration_pass < 1);
    if (common_.pool.size() == 0 || !common_.shared_out()) return;
    if (state.calibration.calibration_pass >= 1) return;
    sweep_.start(state);
  }

  void end_sweep() {
    common_.stop_workers();
    sweep_.clear();
  }

  IntegrationResult integrate(Console& console, ModelState& state, double distance_km, bool with_bulge) {
    // 1. The next distance of a sweep computed ahead.
    if (DistanceTask* task = sweep_.take_next()) {
      if (task->distance_km == distance_km && task->with_bulge == with_bulge) {
        return sweep_.commit(console, state, *task);
      }
      // Not the distance computed ahead: nothing ahead is of use any more.
      end_sweep();
    }
    if (!common_.plain && !common_.cache.prepared_for(state.grid_inputs())) {
      // Called without begin_sweep for these parameters.
      end_sweep();
      common_.cache.prepare(state.grid_inputs(), common_.pool, state.calibration.calibration_pass < 1);
    }
    // 2. One distance shared out among the workers.
    if (common_.pool.size() > 0 && common_.shared_out() && pass_.fits()) {
      return pass_.run(console, state, distance_km, with_bulge);
    }
    // 3. The program thread alone.
    std::uint64_t skip_polls = 0;
    return rings_.distance(console, state, distance_km, with_bulge, DiskSums{}, BulgeSums{}, StopPoint{}, skip_polls);
  }

 private:
  EngineCommon common_;
  ProgramRings rings_;
  SweepAhead sweep_;
  SharedPass pass_;
};

}  // namespace detail

const char* fast_cell_arithmetic() {
  if (detail::avx512::available()) return "avx512";
  return detail::avx2::available() ? "avx2" : "x87";
}

IntegrationEngine::IntegrationEngine(unsigned threads, Evaluation evaluation)
    : engine_(std::make_unique<detail::Engine>(threads == 0 ? hardware_threads() : threads, evaluation)) {}

IntegrationEngine::~IntegrationEngine() = default;

unsigned IntegrationEngine::threads() const { return engine_->threads(); }

void IntegrationEngine::begin_sweep(const ModelState& state) { engine_->begin_sweep(state); }

void IntegrationEngine::end_sweep() { engine_->end_sweep(); }

IntegrationResult IntegrationEngine::integrate(Console& console, ModelState& state, double distance_km,
                                               bool with_bulge) {
  return engine_->integrate(console, state, distance_km, with_bulge);
}

std::size_t IntegrationEngine::cache_bytes() const { return engine_->cache_bytes(); }

void IntegrationEngine::set_cache_budget(std::size_t bytes) { engine_->set_cache_budget(bytes); }

}  // namespace tirvanox
