#include "batch/sweep_engine.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "simulation/simulation_run.h"
#include "simulation/stage_model.h"

namespace stagesim {
namespace {

bool diverged_row(const ResultRow& row) {
  return !std::isfinite(row.nut_position_mm) || !std::isfinite(row.stage_position_mm) ||
         !std::isfinite(row.control_current_a) || !std::isfinite(row.nut_velocity_mm_s) ||
         !std::isfinite(row.stage_velocity_mm_s) ||
         std::fabs(row.stage_position_mm) > DIVERGED_POSITION_MM ||
         std::fabs(row.nut_position_mm) > DIVERGED_POSITION_MM;
}

// A run's figures come from one pass as a rule. A response that keeps too
// many candidate rows for it (a slow, monotone one) is made a second time,
// with its ends known from the first.
struct RunFiguresCollector {
  int pass = 1;
  bool diverged = false;
  StreamedRunFigures streamed;
  std::optional<RunFiguresSecondPass> second;

  void restart() {
    pass = 1;
    diverged = false;
    streamed.restart();
    second.reset();
  }
  // False when the run diverged and need not go on.
  bool accept(const ResultRow& row) {
    if (pass == 1) {
      if (diverged_row(row)) {
        diverged = true;
        return false;
      }
      streamed.accept(row);
    } else {
      second->accept(row);
    }
    return true;
  }
  // True when another pass is needed.
  bool end_pass() {
    if (pass == 1 && !diverged && !streamed.complete()) {
      pass = 2;
      second.emplace(streamed.second_pass());
      return true;
    }
    return false;
  }
  SweepRunResult result() const {
    SweepRunResult r;
    r.diverged = diverged;
    if (!diverged) r.figures = second ? second->figures() : streamed.figures();
    return r;
  }
};

// The batch's lanes, structure of arrays, so the loop over lanes vectorises;
// aligned, so that no vector of them straddles two cache lines.
struct alignas(64) Lanes {
  std::array<double, BATCH_LANES> angle{}, angular_velocity{}, stage_position{}, stage_velocity{};
  std::array<double, BATCH_LANES> elapsed_time{}, control_current{}, previous_count{};
  // Per-lane parameters, with the model's derived selections made once.
  std::array<double, BATCH_LANES> screw_lead{}, coupling_stiffness{}, friction_force{},
      stage_mass{}, rotary_damping{}, torque_constant{}, inertia_a{}, inertia_b{}, position_gain{},
      velocity_gain{}, current_offset{}, time_step{}, resolution{};
  std::array<std::int32_t, BATCH_LANES> angle_feedback{};  // 1 when the angle is fed back
};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
// Wider vectors where the CPU has them; every lane rounds each operation
// exactly as a scalar would, so the choice changes no result.
#define STAGESIM_LANE_CLONES __attribute__((target_clones("avx2", "sse4.1", "default")))
#else
#define STAGESIM_LANE_CLONES
#endif

struct LaneRates {
  double angle, angular_velocity, stage_position, stage_velocity;
};

// One Runge-Kutta stage of one lane, each component times h, with the
// operations of model_detail::scaled_rates in their order. force - F is
// force + (-F) exactly, so the friction branch becomes a select that
// vectorises.
[[gnu::always_inline]] inline LaneRates lane_rates(double a, double w, double x, double v,
                                                   double current, double h, double lead,
                                                   double stiffness, double friction, double mass,
                                                   double damping, double torque_per_current,
                                                   double inertia_sum) {
  const double nut = (a * lead) / (PI_VALUE * 2);
  const double torque = (((nut - x) * stiffness) * lead) / (PI_VALUE * 2);
  const double angular_acceleration =
      (((torque_per_current * current) - (w * damping)) - torque) / inertia_sum;
  const double force = ((x - nut) * stiffness) + (v > 0 ? friction : -friction);
  return {w * h, angular_acceleration * h, v * h, -(force / mass) * h};
}

// One step of the first LANE_COUNT lanes: the sensor sample, the control law
// and the four Runge-Kutta stages, each operation in the order of the
// single-run step. A fixed count lets the compiler unroll the vectors, so
// their independent chains overlap.
template <int LANE_COUNT>
[[gnu::always_inline]] inline void step_lanes_body(Lanes& l) {
  using model_detail::rk4_increment;
  for (int i = 0; i < LANE_COUNT; ++i) {
    const double h = l.time_step[i];
    const double r = l.resolution[i];
    const double sensed = l.angle_feedback[i] != 0 ? l.angle[i] : l.stage_position[i];
    const double count = std::floor(sensed / r + 0.5);
    const double proportional = (count * l.position_gain[i]) * r;
    const double rate = (((count - l.previous_count[i]) * l.velocity_gain[i]) * r) / h;
    const double current = (l.current_offset[i] - proportional) - rate;
    const double lead = l.screw_lead[i], stiffness = l.coupling_stiffness[i],
                 friction = l.friction_force[i], mass = l.stage_mass[i],
                 damping = l.rotary_damping[i], torque_per_current = l.torque_constant[i];
    const double inertia_sum = l.inertia_b[i] + l.inertia_a[i];
    const double a = l.angle[i], w = l.angular_velocity[i], x = l.stage_position[i],
                 v = l.stage_velocity[i];
    auto rates = [&](double ta, double tw, double tx, double tv) {
      return lane_rates(ta, tw, tx, tv, current, h, lead, stiffness, friction, mass, damping,
                        torque_per_current, inertia_sum);
    };
    const LaneRates k1 = rates(a, w, x, v);
    const LaneRates k2 = rates(0.5 * k1.angle + a, 0.5 * k1.angular_velocity + w,
                               0.5 * k1.stage_position + x, 0.5 * k1.stage_velocity + v);
    const LaneRates k3 = rates(0.5 * k2.angle + a, 0.5 * k2.angular_velocity + w,
                               0.5 * k2.stage_position + x, 0.5 * k2.stage_velocity + v);
    const LaneRates k4 = rates(k3.angle + a, k3.angular_velocity + w, k3.stage_position + x,
                               k3.stage_velocity + v);
    l.elapsed_time[i] = h + l.elapsed_time[i];
    l.angle[i] = a + rk4_increment(k1.angle, k2.angle, k3.angle, k4.angle);
    l.angular_velocity[i] = w + rk4_increment(k1.angular_velocity, k2.angular_velocity,
                                              k3.angular_velocity, k4.angular_velocity);
    l.stage_position[i] = x + rk4_increment(k1.stage_position, k2.stage_position,
                                            k3.stage_position, k4.stage_position);
    l.stage_velocity[i] = v + rk4_increment(k1.stage_velocity, k2.stage_velocity,
                                            k3.stage_velocity, k4.stage_velocity);
    l.control_current[i] = current;
    l.previous_count[i] = count;
  }
}

STAGESIM_LANE_CLONES void step_1_lane(Lanes& l, std::int64_t steps) {
  for (std::int64_t k = 0; k < steps; ++k) step_lanes_body<1>(l);
}
STAGESIM_LANE_CLONES void step_2_lanes(Lanes& l, std::int64_t steps) {
  for (std::int64_t k = 0; k < steps; ++k) step_lanes_body<2>(l);
}
STAGESIM_LANE_CLONES void step_4_lanes(Lanes& l, std::int64_t steps) {
  for (std::int64_t k = 0; k < steps; ++k) step_lanes_body<4>(l);
}
STAGESIM_LANE_CLONES void step_8_lanes(Lanes& l, std::int64_t steps) {
  for (std::int64_t k = 0; k < steps; ++k) step_lanes_body<8>(l);
}
STAGESIM_LANE_CLONES void step_16_lanes(Lanes& l, std::int64_t steps) {
  for (std::int64_t k = 0; k < steps; ++k) step_lanes_body<16>(l);
}
static_assert(BATCH_LANES == 16);

// Batches come in powers of two up to BATCH_LANES.
int batch_width(int lane_count) {
  int width = 1;
  while (width < lane_count && width < BATCH_LANES) width *= 2;
  return width;
}

void step_lanes(Lanes& l, int width, std::int64_t steps) {
  switch (width) {
    case 1: return step_1_lane(l, steps);
    case 2: return step_2_lanes(l, steps);
    case 4: return step_4_lanes(l, steps);
    case 8: return step_8_lanes(l, steps);
    default: return step_16_lanes(l, steps);
  }
}

// What one lane is doing.
struct LaneSlot {
  bool busy = false;
  std::uint64_t run = 0;
  ParameterSet params;
  std::int64_t step = 0;
  std::int64_t next_row_step = 0;
  std::int64_t interval = 1;
  RunFiguresCollector collector;
};

void start_pass(Lanes& l, int i, LaneSlot& slot) {
  const ParameterSet& p = slot.params;
  const StageState start = initial_state(p);
  l.angle[i] = start.angle;
  l.angular_velocity[i] = start.angular_velocity;
  l.stage_position[i] = start.stage_position;
  l.stage_velocity[i] = start.stage_velocity;
  l.elapsed_time[i] = 0;
  l.control_current[i] = 0;
  l.previous_count[i] = 0;
  l.screw_lead[i] = p.screw_lead;
  l.coupling_stiffness[i] = p.coupling_stiffness;
  l.friction_force[i] = p.friction_force;
  l.stage_mass[i] = p.stage_mass;
  l.rotary_damping[i] = p.rotary_damping;
  l.torque_constant[i] = p.torque_constant;
  l.inertia_a[i] = p.rotary_inertia_a;
  l.inertia_b[i] = p.rotary_inertia_b;
  l.position_gain[i] = p.position_gain;
  l.velocity_gain[i] = p.velocity_gain;
  l.current_offset[i] = p.current_offset;
  l.time_step[i] = p.time_step;
  l.angle_feedback[i] = p.feedback_source == 0 ? 1 : 0;
  l.resolution[i] = model_detail::feedback_resolution(p);
  slot.step = 0;
  slot.next_row_step = 0;
  slot.interval = row_interval_steps(p.output_interval);
}

ResultRow lane_row(const Lanes& l, int i, const ParameterSet& p) {
  return {l.elapsed_time[i],
          nut_position_of(l.angle[i], p),
          l.stage_position[i],
          l.control_current[i],
          nut_position_of(l.angular_velocity[i], p),
          l.stage_velocity[i]};
}

}  // namespace

void run_in_lanes(int lane_count, const std::function<std::optional<std::uint64_t>()>& next_run,
                  const std::function<ParameterSet(std::uint64_t)>& parameters_of,
                  const std::function<void(std::uint64_t, const SweepRunResult&)>& finished,
                  const std::atomic<bool>& stop) {
  lane_count = batch_width(lane_count);
  auto lanes = std::make_unique<Lanes>();
  std::array<LaneSlot, BATCH_LANES> slots;
  bool runs_left = true;

  auto load_next = [&](int i) {
    LaneSlot& slot = slots[i];
    slot.busy = false;
    if (!runs_left || stop.load(std::memory_order_relaxed)) return;
    const std::optional<std::uint64_t> run = next_run();
    if (!run) {
      runs_left = false;
      return;
    }
    slot.busy = true;
    slot.run = *run;
    slot.params = parameters_of(*run);
    slot.collector.restart();
    start_pass(*lanes, i, slot);
  };
  for (int i = 0; i < lane_count; ++i) load_next(i);

  while (true) {
    bool any_busy = false;
    std::int64_t steps_to_next_event = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < lane_count; ++i) {
      // Rows and ends of runs, as the single-run schedule has them; a lane
      // whose run ends takes the next pass or the next run at once.
      while (slots[i].busy) {
        LaneSlot& slot = slots[i];
        const std::int64_t step_count = slot.params.step_count;
        const bool at_end = slot.step >= step_count;
        if (at_end || slot.step == slot.next_row_step) {
          const bool go_on = slot.collector.accept(lane_row(*lanes, i, slot.params));
          if (at_end || !go_on) {
            if (go_on && slot.collector.end_pass()) {
              start_pass(*lanes, i, slot);
              continue;
            }
            finished(slot.run, slot.collector.result());
            load_next(i);
            continue;
          }
          slot.next_row_step += slot.interval;
        }
        steps_to_next_event =
            std::min(steps_to_next_event, std::min(slot.next_row_step, step_count) - slot.step);
        break;
      }
      any_busy = any_busy || slots[i].busy;
    }
    if (!any_busy) break;
    // Up to the next row of any lane, nothing but steps.
    step_lanes(*lanes, lane_count, steps_to_next_event);
    for (int i = 0; i < lane_count; ++i) {
      if (slots[i].busy) slots[i].step += steps_to_next_event;
    }
  }
}

SweepRunResult single_run_result(const ParameterSet& params) {
  // The plain way: one pass for the ends of the step, one for the figures.
  SweepRunResult result;
  RunContext context;
  RunFiguresFirstPass first;
  run_simulation(params, context, [&](const ResultRow& row) {
    result.diverged = diverged_row(row);
    if (!result.diverged) first.accept(row);
    return !result.diverged;
  });
  if (result.diverged) return result;
  RunFiguresSecondPass second(first);
  run_simulation(params, context, [&](const ResultRow& row) {
    second.accept(row);
    return true;
  });
  result.figures = second.figures();
  return result;
}

}  // namespace stagesim
