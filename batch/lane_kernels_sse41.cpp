// Compiled with -msse4.1: floor is one instruction there.
#include "batch/lane_kernels.h"

namespace stagesim {
namespace {
struct Sse41Tag {
  static constexpr int VECTOR_DOUBLES = 2;
};
}  // namespace

BatchLaneKernels sse41_lane_kernels() {
  return batch_lane_kernels_for<Sse41Tag>("sse4.1", 8);
}

}  // namespace stagesim
