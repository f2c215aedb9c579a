#include "batch/sweep_run.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

SweepOptions sweep_of(std::initializer_list<const char*> axes) {
  SweepOptions options;
  options.base = testing::base_stage();
  for (const char* text : axes) {
    SweepAxis axis;
    if (auto error = parse_sweep_axis(text, axis)) ADD_FAILURE() << *error;
    options.grid.axes.push_back(axis);
  }
  return options;
}

TEST(SweepFingerprint, ComesFromTheValuesNotTheirText) {
  // The same values written two ways are one sweep.
  EXPECT_EQ(sweep_fingerprint(sweep_of({"position_gain=3:3:4"})),
            sweep_fingerprint(sweep_of({"position_gain=3:3:4:log"})));
  EXPECT_EQ(sweep_fingerprint(sweep_of({"position_gain=0.5:2:3:log"})),
            sweep_fingerprint(sweep_of({"position_gain=5e-1:2.0:3:log"})));
  // One bit of one value makes another.
  const std::string reference = sweep_fingerprint(sweep_of({"position_gain=0.1:0.7:4"}));
  EXPECT_NE(reference, sweep_fingerprint(sweep_of({"position_gain=0.1:0.7000000000000001:4"})));
  EXPECT_NE(sweep_fingerprint(sweep_of({"current_offset=0:1:1"})),
            sweep_fingerprint(sweep_of({"current_offset=-0:1:1"})));
  EXPECT_NE(reference, sweep_fingerprint(sweep_of({"velocity_gain=0.1:0.7:4"})));
  SweepOptions other_base = sweep_of({"position_gain=0.1:0.7:4"});
  other_base.base.stage_mass += 1e-12;
  EXPECT_NE(reference, sweep_fingerprint(other_base));
}

}  // namespace
}  // namespace stagesim
