#pragma once

// The figures engineers read off a step response, with the definitions of
// MATLAB's stepinfo: the step goes from the first row's value to the last
// row's. Those two values must be known before the other figures can be
// taken, so a response is streamed twice: once to a StepEnds, once to a
// StepFigures built from it. Neither keeps the rows. StreamedStepFigures
// gets the same figures from one pass as a rule, which halves a sweep.

#include <cstddef>
#include <optional>
#include <vector>

#include "data_files/result_table.h"

namespace stagesim {

// First pass: the ends of the step.
struct StepEnds {
  std::size_t rows = 0;
  double initial = 0;
  double final = 0;

  void accept(double value);
};

struct ResponseFigures {
  double initial = 0;                       // mm
  double final = 0;                         // mm
  double peak = 0;                          // mm
  double peak_time_s = 0;
  std::optional<double> overshoot_percent;  // not defined for a zero step
  std::optional<double> rise_time_s;        // 10 % to 90 % of the step
  std::optional<double> settling_time_s;    // within 2 % of the step from then on
};

// Second pass over the same values.
class StepFigures {
 public:
  explicit StepFigures(const StepEnds& ends);
  void accept(double time_s, double value);
  ResponseFigures figures() const;

 private:
  StepEnds ends_;
  double step_ = 0;
  double peak_ = 0;
  double peak_distance_ = -1;
  double peak_time_s_ = 0;
  std::optional<double> time_at_10_percent_;
  std::optional<double> time_at_90_percent_;
  std::optional<double> settled_since_s_;
};

// The same figures from a single pass. A figure that needs the last row is
// decided at the end from the few rows that can matter: the rows beyond
// every earlier one (the first to reach a level is one of them) and the rows
// beyond every later one (the last to leave a band is one of them). A slow,
// monotone response has many such rows; past record_limit of them it gives
// up, and complete() says the rows must be streamed twice after all.
class StreamedStepFigures {
 public:
  explicit StreamedStepFigures(std::size_t record_limit) : record_limit_(record_limit) {}
  void accept(double time_s, double value);
  // Ready for another response; the lists keep their memory.
  void restart();
  bool complete() const { return complete_; }
  const StepEnds& ends() const { return ends_; }
  ResponseFigures figures() const;  // only when complete()

 private:
  // The first row farthest from the start in one direction.
  struct PeakCandidate {
    double distance = -1;
    double value = 0;
    double time_s = 0;
    void offer(double row_distance, double row_value, double row_time_s);
  };
  struct Record {
    std::size_t row;
    double value;
    double time_s;  // the row's own time; for the later-rows lists, the next row's
  };
  void give_up();

  std::size_t record_limit_;
  bool complete_ = true;
  StepEnds ends_;
  double first_time_s_ = 0;
  // Which one is the peak depends on the step's sign, known at the end.
  PeakCandidate peak_up_, peak_down_, peak_either_;
  std::vector<Record> above_earlier_, below_earlier_;
  std::vector<Record> above_later_, below_later_;
};

struct RunFigures {
  std::size_t rows = 0;
  ResponseFigures stage;
  ResponseFigures nut;
  double peak_abs_current_a = 0;
  double rms_current_a = 0;
  double max_deflection_mm = 0;  // largest |stage - nut|
};

// The whole two-pass computation over rows that can be replayed.
class RunFiguresFirstPass {
 public:
  void accept(const ResultRow& row);
  std::size_t rows() const { return stage_.rows; }

 private:
  friend class RunFiguresSecondPass;
  StepEnds stage_;
  StepEnds nut_;
};

// The figures of the current and the spring, which need no ends.
class CurrentAndDeflection {
 public:
  void accept(const ResultRow& row);
  void fill(RunFigures& figures) const;

 private:
  std::size_t rows_ = 0;
  double peak_abs_current_a_ = 0;
  double sum_of_squared_current_ = 0;
  double max_deflection_mm_ = 0;
};

class RunFiguresSecondPass {
 public:
  explicit RunFiguresSecondPass(const RunFiguresFirstPass& first);
  RunFiguresSecondPass(const StepEnds& stage, const StepEnds& nut);
  void accept(const ResultRow& row);
  RunFigures figures() const;

 private:
  StepFigures stage_;
  StepFigures nut_;
  CurrentAndDeflection others_;
};

// All of a run's figures from one pass, while complete().
class StreamedRunFigures {
 public:
  // Records kept per response at most: a few thousand keeps a batch of runs
  // in a core's caches.
  static constexpr std::size_t RECORD_LIMIT = 2048;

  void accept(const ResultRow& row);
  void restart();
  bool complete() const { return stage_.complete() && nut_.complete(); }
  RunFigures figures() const;
  // For when it is not complete: the second pass, the ends being known.
  RunFiguresSecondPass second_pass() const;

 private:
  StreamedStepFigures stage_{RECORD_LIMIT};
  StreamedStepFigures nut_{RECORD_LIMIT};
  CurrentAndDeflection others_;
};

}  // namespace stagesim
