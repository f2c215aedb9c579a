#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data_files/parameter_set.h"

namespace stagesim {

// The currents computed but not yet applied: a run with a control delay of n
// steps applies during step i the current computed at step i - n, and +0 A
// before that. Storage, not model.
class DelayLine {
 public:
  // Empty for a run of `steps` steps' delay; keeps its storage.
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

// The delays of a batch's lanes: one row of every lane's currents a step, so
// that lanes of one delay take theirs with one vector load, n rows back. A
// lane's pending currents are the n rows before the one written next.
template <int LANES>
class LaneDelayRing {
 public:
  static constexpr int ROWS = MAX_CONTROL_DELAY_STEPS + 1;

  std::int32_t steps_of(int lane) const { return steps_[lane]; }
  double* row(int r) { return values_.data() + static_cast<std::size_t>(r) * LANES; }
  int written_row() const { return write_row_; }
  int rows_back(int n) const { return write_row_ - n < 0 ? write_row_ - n + ROWS : write_row_ - n; }
  void next_row() { write_row_ = write_row_ + 1 == ROWS ? 0 : write_row_ + 1; }

  // A run's lane, with `pending` to come (the next first), +0 A for a new run.
  void start(int lane, std::int32_t n, const std::vector<double>& pending = {}) {
    steps_[lane] = n;
    if (n == 0) return;
    if (values_.empty()) values_.assign(static_cast<std::size_t>(ROWS) * LANES, 0.0);
    for (int k = 0; k < n; ++k) {
      row(rows_back(n - k))[lane] = pending.empty() ? 0.0 : pending[static_cast<std::size_t>(k)];
    }
  }
  std::vector<double> pending(int lane) {
    std::vector<double> in_order;
    for (int k = 0; k < steps_[lane]; ++k) in_order.push_back(row(rows_back(steps_[lane] - k))[lane]);
    return in_order;
  }
  void move(int from, int to) { start(to, steps_[from], pending(from)); }

 private:
  std::vector<double> values_;  // ROWS rows of LANES, once a lane has a delay
  std::int32_t steps_[LANES] = {};
  int write_row_ = 0;
};

}  // namespace stagesim
