#pragma once

// The figures engineers read off a step response, with the definitions of
// MATLAB's stepinfo: the step goes from the first row's value to the last
// row's. Those two values must be known before the other figures can be
// taken, so a response is streamed twice: once to a StepEnds, once to a
// StepFigures built from it. Neither keeps the rows.

#include <cstddef>
#include <optional>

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

class RunFiguresSecondPass {
 public:
  explicit RunFiguresSecondPass(const RunFiguresFirstPass& first);
  void accept(const ResultRow& row);
  RunFigures figures() const;

 private:
  std::size_t rows_ = 0;
  StepFigures stage_;
  StepFigures nut_;
  double peak_abs_current_a_ = 0;
  double sum_of_squared_current_ = 0;
  double max_deflection_mm_ = 0;
};

}  // namespace stagesim
