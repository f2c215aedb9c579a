// Compiled with the AVX2 kernel's options and -mavx512f -mavx512dq
// -mavx512vl: eight doubles a chunk. -mavx512f lets the compiler use FMA,
// but the project's -ffp-contract=off keeps every multiplication and
// addition rounded on its own, as the model writes them.
#include "batch/lane_kernels.h"

namespace stagesim {
namespace {
struct Avx512Tag {
  static constexpr int VECTOR_DOUBLES = 8;
};
}  // namespace

BatchLaneKernels avx512_lane_kernels() {
  // Sixteen lanes by default: two chunks keep a full-width divider busier
  // than one (on a fifth-generation EPYC, a third faster than eight lanes).
  BatchLaneKernels kernels = batch_lane_kernels_for<Avx512Tag>("avx512", 16);
  // One lane is plain scalar code, for which the AVX2 variant's choice serves.
  kernels.by_width_log2[0] = avx2_lane_kernels().by_width_log2[0];
  return kernels;
}

}  // namespace stagesim
