#include "batch/lane_kernels.h"

namespace stagesim {
namespace {
struct BaselineTag {
  static constexpr int VECTOR_DOUBLES = 2;
};
}  // namespace

BatchLaneKernels baseline_lane_kernels() {
  return batch_lane_kernels_for<BaselineTag>("baseline", 8);
}

}  // namespace stagesim
