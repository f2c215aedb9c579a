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
  return lane_kernels_for<BatchStepObserver, Avx2Tag>("avx2");
}

}  // namespace stagesim
