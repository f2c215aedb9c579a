#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stagesim {

// The currents computed but not yet applied: a run with a control delay of n
// steps applies during step i the current computed at step i - n, and +0 A
// before that. Storage, not model: the same line serves a run and a lane.
class DelayLine {
 public:
  // Empties the line for a run of `steps` steps' delay; keeps its storage.
  void restart(std::int32_t steps) {
    pending_.assign(static_cast<std::size_t>(steps), 0.0);
    next_ = 0;
  }
  // The current to apply now, in exchange for the one just computed.
  double exchange(double computed) {
    if (pending_.empty()) return computed;
    const double applied = pending_[next_];
    pending_[next_] = computed;
    next_ = next_ + 1 == pending_.size() ? 0 : next_ + 1;
    return applied;
  }

 private:
  std::vector<double> pending_;
  std::size_t next_ = 0;
};

}  // namespace stagesim
