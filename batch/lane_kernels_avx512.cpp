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
  BatchLaneKernels kernels = lane_kernels_for<BatchStepObserver, Avx512Tag>("avx512");
  // One lane is plain scalar code, for which the AVX2 variant's choice serves.
  kernels.by_width_log2[0] = avx2_lane_kernels().by_width_log2[0];
  return kernels;
}

}  // namespace stagesim
