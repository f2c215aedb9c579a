// Compiled with -mavx2 (and no FMA: a fused multiply-add would round once
// where the model rounds twice).
#include "batch/lane_kernels.h"

namespace stagesim {
namespace {
struct Avx2Tag {
  static constexpr int VECTOR_DOUBLES = 4;
};
}  // namespace

BatchLaneKernels avx2_lane_kernels() {
  // Eight lanes by default: sixteen spill the stages' values out of the
  // registers and are slower.
  BatchLaneKernels kernels = batch_lane_kernels_for<Avx2Tag>("avx2", 8);
  // One lane is plain scalar code, which this file's scheduling for many
  // lanes only slows (by a sixth): the SSE4.1 one, compiled without it, serves.
  kernels.by_width_log2[0] = sse41_lane_kernels().by_width_log2[0];
  return kernels;
}

}  // namespace stagesim
