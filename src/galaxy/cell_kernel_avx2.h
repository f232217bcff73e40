// The cell arithmetic of the integration on AVX2 with fused multiply-add,
// four cells at a time, giving bit for bit what the 80-bit arithmetic gives.
//
// Every extended intermediate is carried as an exact pair of doubles and
// rounded to the 64-bit significand the way the x87 rounds it; a lane whose
// rounding cannot be decided safely this way (a result within a hair of a
// tie, a power of two, a value far out of range) is reported, and the caller
// computes that cell with the 80-bit arithmetic itself. Plain pointers only:
// this file is compiled for AVX2, the rest of the program is not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tirvanox::detail::avx2 {

// True when the processor runs this code.
bool available();

// Per column of a ring at one distance: dx = distance - x rounded as the
// plain ring stores it, and dx*dx as the extended value high + low. hazard
// is set for a column the fast arithmetic must leave to the 80-bit one (its
// values out of the safe ranges, or its squares, from the ring's smallest to
// its largest z*z, too far apart). The arrays hold count, a multiple of 4
// (x and yy_high padded by copies).
void prepare_columns(const double* x_km, const double* yy_high, std::uint32_t count, double distance_km,
                     double zz_smallest, double zz_largest, double* dx_km, double* dxdx_high, double* dxdx_low,
                     std::uint8_t* hazard);

// Whether a ring's cell mass and its layers' z*z (smallest, largest) lie in
// the ranges the fast arithmetic takes.
bool ring_in_range(double cell_mass_kg, double zz_smallest, double zz_largest);

struct CellBlock {
  // The layers' z*z as high + low.
  const double* zz_high = nullptr;
  const double* zz_low = nullptr;
  std::uint64_t layers = 0;
  // The block's columns (already offset to its first column), each array
  // readable up to a multiple of 4 columns (padded by copies).
  const double* dx_km = nullptr;
  const double* dxdx_high = nullptr;
  const double* dxdx_low = nullptr;
  const double* yy_high = nullptr;
  const double* yy_low = nullptr;
  const std::uint8_t* column_hazard = nullptr;
  std::uint32_t columns = 0;
  double cell_mass_kg = 0;
};

// How many layers a column's cells are formed side by side (2 to 5): the
// count that leaves the fewest layers idle, the larger on a tie. Each layer
// is one long chain of dependent steps; several at once keep the arithmetic
// units busy. Both vector widths group their layers this way.
int layer_groups(std::uint64_t layers);

// 4 x the pull of every cell (itself and its three mirror images), column by
// column, layer by layer, into out (columns * layers values). Returns how many
// cells the 80-bit arithmetic must compute; their positions in out are in
// hazards (room for columns * layers).
std::size_t cell_pulls(const CellBlock& block, double* out, std::uint32_t* hazards);

// The running sum sum = 4 * term + sum, each step rounded to the 64-bit
// significand and then to double, over count terms, given as 4 x term (4 x
// term is exact). Exact: steps the double arithmetic cannot decide are taken
// with the 80-bit one.
double chain_sum(const double* four_terms, std::size_t count, double sum);

// The running sum's steps over a ring's terms formed ahead for a sum that
// starts them in a given binade: while every sum stays in the binade, each
// step adds an amount that does not depend on the sum, so a run of steps adds
// their exact total. Runs end at a step that must be taken alone (a tie or a
// large term). binade is the exponent field of the binade's lowest double, as
// sum_binade gives it (-1: none).
// A ring near the centre, where terms are large beside the sum, ends many
// runs: room for enough of them that the chain seldom has to take over.
// Only the runs formed are ever written or read.
struct BinadeSteps {
  static constexpr int kMaxRuns = 64;
  struct Run {
    double increment;
    double spread;    // the sum of the amounts' magnitudes
    std::size_t end;  // the run is the steps before this one, which goes alone
  };
  long long binade;
  int count;
  Run runs[kMaxRuns];
};

// The bulge's whole-number terms of count 4 x pulls (each rounded in the
// current rounding mode, as nearbyint rounds): their total and the total of
// their magnitudes. False, nothing formed and no flag raised, when a term is
// not below 2^30 in magnitude (or not a number).
bool whole_term_totals(const double* four_terms, std::size_t count, long long& total, long long& magnitude);

// The binade of sum where runs may be taken (-1 elsewhere: zero, tiny, huge).
long long sum_binade(double sum);
// The first runs of count terms for a sum in that binade, into out (none
// for binade -1).
void binade_steps(const double* four_terms, std::size_t count, long long binade, BinadeSteps& out);
// chain_sum over the count terms, with the runs taken at once while the sum
// lies in their binade and stays there.
double add_binade_steps(const BinadeSteps& steps, const double* four_terms, std::size_t count, double sum);

}  // namespace tirvanox::detail::avx2
