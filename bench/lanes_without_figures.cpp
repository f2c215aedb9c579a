// Compiled with the baseline variant's options (bench/CMakeLists.txt).
#include "bench/lanes_without_figures.h"

namespace stagesim::bench {
namespace {
struct BaselineTag {
  static constexpr int VECTOR_DOUBLES = 2;
};
}  // namespace

std::optional<LaneKernels<NoStepObserver>> lane_kernels_without_figures(std::string_view variant) {
  if (variant == "baseline") return lane_kernels_for<NoStepObserver, BaselineTag>("baseline");
#if defined(STAGESIM_LANE_VARIANTS)
  if (variant == "avx2") return avx2_lane_kernels_without_figures();
  if (variant == "avx512") return avx512_lane_kernels_without_figures();
#endif
  return std::nullopt;
}

}  // namespace stagesim::bench
