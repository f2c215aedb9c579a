#include "batch/lane_kernels.h"

namespace stagesim {

std::vector<BatchLaneKernels> supported_lane_kernels() {
  std::vector<BatchLaneKernels> kernels{baseline_lane_kernels()};
#if defined(STAGESIM_LANE_VARIANTS)
  if (__builtin_cpu_supports("sse4.1")) kernels.push_back(sse41_lane_kernels());
  if (__builtin_cpu_supports("avx2")) kernels.push_back(avx2_lane_kernels());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl")) {
    kernels.push_back(avx512_lane_kernels());
  }
#endif
  return kernels;
}

const BatchLaneKernels& best_lane_kernels() {
  static const BatchLaneKernels best = supported_lane_kernels().back();
  return best;
}

}  // namespace stagesim
