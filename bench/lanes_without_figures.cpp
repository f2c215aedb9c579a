// Compiled with the options of the batch's widest variant (bench/CMakeLists.txt).
#include "bench/lanes_without_figures.h"

namespace stagesim::bench {
namespace {
struct WidestTag {
#if defined(__AVX__)
  static constexpr int VECTOR_DOUBLES = 4;
#else
  static constexpr int VECTOR_DOUBLES = 2;
#endif
};
}  // namespace

LaneKernels<NoStepObserver> lane_kernels_without_figures() {
  return lane_kernels_for<NoStepObserver, WidestTag>("without figures");
}

}  // namespace stagesim::bench
