// Compiled with the AVX2 variant's options (bench/CMakeLists.txt).
#include "bench/lanes_without_figures.h"

namespace stagesim::bench {
namespace {
struct Avx2Tag {
  static constexpr int VECTOR_DOUBLES = 4;
};
}  // namespace

LaneKernels<NoStepObserver> avx2_lane_kernels_without_figures() {
  return lane_kernels_for<NoStepObserver, Avx2Tag>("avx2");
}

}  // namespace stagesim::bench
