// The cell arithmetic of cell_kernel_avx2.h on AVX-512, eight cells at a
// time: the same steps lane for lane, so the same pulls and the same cells
// left to the 80-bit arithmetic. Used where the processor has it; the wider
// vectors halve the instructions per cell and double the square roots and
// quotients per cycle on processors whose units are 512 bits wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "galaxy/cell_kernel_avx2.h"

namespace tirvanox::detail::avx512 {

// True when the processor (and the system) runs this code, and the
// environment does not hold TIRVANOX_VECTOR_BITS=256, which keeps the 256-bit
// arithmetic (to compare the two on one machine). Decided once.
bool available();

// As avx2::prepare_columns (count a multiple of 4).
void prepare_columns(const double* x_km, const double* yy_high, std::uint32_t count, double distance_km,
                     double zz_smallest, double zz_largest, double* dx_km, double* dxdx_high, double* dxdx_low,
                     std::uint8_t* hazard);

// As avx2::cell_pulls: the same values in out and the same cells handed
// back (in another order).
std::size_t cell_pulls(const avx2::CellBlock& block, double* out, std::uint32_t* hazards);

// The steps of a running sum in the binade with exponent field `exponent`
// that can be taken at once, from the first of n terms up to the first that
// must go alone (avx2's binade runs, which say why): how many, what they add
// and the sum of the increments' magnitudes, and whether a term refused them.
// The same figures in any lane grouping, since every partial sum of the
// increments is exact wherever the runs are taken.
struct BinadeIncrements {
  std::size_t steps = 0;
  double increment = 0;
  double spread = 0;
  bool refused = false;
};
BinadeIncrements increments_in_binade(const double* four_terms, std::size_t n, long long exponent);

}  // namespace tirvanox::detail::avx512
