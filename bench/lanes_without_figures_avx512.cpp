// Compiled with the AVX-512 variant's options (bench/CMakeLists.txt).
#include "bench/lanes_without_figures.h"

namespace stagesim::bench {
namespace {
struct Avx512Tag {
  static constexpr int VECTOR_DOUBLES = 8;
};
}  // namespace

LaneKernels<NoStepObserver> avx512_lane_kernels_without_figures() {
  return lane_kernels_for<NoStepObserver, Avx512Tag>("avx512");
}

}  // namespace stagesim::bench
