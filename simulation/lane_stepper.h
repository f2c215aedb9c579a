#pragma once

// Many runs side by side. One run is bound by the latency of its chain of
// divisions; a batch advances up to MAX_LANES runs in one loop on
// LaneValue's, each lane with exactly the operations of a single run (the
// same templates of stage_model.h), so every lane's rows are the single
// run's. The rows follow run_simulation's schedule, lane by lane.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "data_files/parameter_set.h"
#include "data_files/result_table.h"
#include "simulation/control_delay.h"
#include "simulation/lane_value.h"
#include "simulation/simulation_run.h"
#include "simulation/stage_model.h"

namespace stagesim {

inline constexpr int MAX_LANES = 16;
// A stop is looked for at least this often inside long runs.
inline constexpr std::int64_t STOP_CHECK_STEPS = 65536;
// A source that takes no rows is looked at this often instead: returning
// from the kernel and copying a lane out at every row of a table cost a
// sweep a fifth of its time, and up to this many steps more of a run already
// ended are cheap.
inline constexpr std::int64_t LOOK_STEPS = 256;

// Something a batch computes from the state after every step, beside the
// rows; per lane, generic over the value type as the model is. It is handed
// each step's time, stage and nut positions and current, as the step's row
// would show them. This one computes nothing.
template <class V>
struct NoStepObserver {
  auto tie_members() { return std::tuple<>(); }
  auto tie_members() const { return std::tuple<>(); }
  STAGESIM_ALWAYS_INLINE void accept(const V&, const V&, const V&, const V&) {}
};

// A batch's state between calls of a stepping kernel, structure of arrays,
// and each lane's delayed currents.
template <template <class> class Observer>
struct LaneBatchState {
  RunContextOf<LaneArray<MAX_LANES>> context;
  ModelCoefficients<LaneArray<MAX_LANES>> model;
  Observer<LaneArray<MAX_LANES>> observer;
  LaneDelayRing<MAX_LANES> delays;
  // Whether the busy lanes share one delay, and which: they then take their
  // currents with vector loads.
  bool one_delay = true;
  std::int32_t shared_delay_steps = 0;
};

namespace lane_detail {

template <class Out, class In, class F, std::size_t... I>
STAGESIM_ALWAYS_INLINE void zip_members(Out&& out, In&& in, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(out), std::get<I>(in)), ...);
}
// f(member of a, the same member of b) for every member the two structs tie.
template <class A, class B, class F>
STAGESIM_ALWAYS_INLINE void for_each_member_pair(A& a, B& b, F&& f) {
  auto out = a.tie_members();
  auto in = b.tie_members();
  static_assert(std::tuple_size_v<decltype(out)> == std::tuple_size_v<decltype(in)>);
  zip_members(out, in, f, std::make_index_sequence<std::tuple_size_v<decltype(out)>>());
}

// The delays of a kernel's lanes: this step's currents go into the ring's
// next row, and each lane takes the one its delay's rows back, which for a
// delay of 0 is the one just written.
template <class V>
struct LaneDelays {
  LaneDelayRing<MAX_LANES>& ring;
  bool one_delay;
  std::int32_t shared_steps;
  STAGESIM_ALWAYS_INLINE V exchange(const V& computed) {
    if (one_delay && shared_steps == 0) return computed;
    double* const now = ring.row(ring.written_row());
    for (int i = 0; i < V::LANES; ++i) now[i] = computed.lane(i);
    V applied;
    if (one_delay) {
      const double* const then = ring.row(ring.rows_back(shared_steps));
      for (int i = 0; i < V::LANES; ++i) applied.set_lane(i, then[i]);
    } else {
      for (int i = 0; i < V::LANES; ++i) {
        applied.set_lane(i, ring.row(ring.rows_back(ring.steps_of(i)))[i]);
      }
    }
    ring.next_row();
    return applied;
  }
};

}  // namespace lane_detail

// One lane of a batch's storage, as one run's values, and back.
template <template <class> class S>
S<double> lane_of(const S<LaneArray<MAX_LANES>>& storage, int lane) {
  S<double> one;
  lane_detail::for_each_member_pair(one, storage,
                                    [lane](double& out, const auto& in) { out = in.v[lane]; });
  return one;
}
template <template <class> class S>
void set_lane(S<LaneArray<MAX_LANES>>& storage, int lane, const S<double>& one) {
  lane_detail::for_each_member_pair(storage, one,
                                    [lane](auto& out, const double& in) { out.v[lane] = in; });
}
template <template <class> class S>
void move_lane(S<LaneArray<MAX_LANES>>& storage, int from, int to) {
  lane_detail::for_each_member_pair(storage, storage,
                                    [from, to](auto& out, const auto&) { out.v[to] = out.v[from]; });
}

// Steps the batch's first W lanes `steps` steps, with the model options or
// with the plain law (which gives the same bits for lanes without options).
// Instantiated by each vector variant's translation unit with a Tag of its own.
//
// The observer works chunk by chunk (a vector register's lanes): it needs no
// chain of divisions but many values, and one chunk's operations spill far
// less than all chunks' side by side. A step's sample is taken while the next
// step runs, a few chunks after each of its stages, where the divider's
// chains leave the other units room; the nut position of that sample is the
// next step's first, computed once.
template <int W, class Tag, bool WITH_OPTIONS, template <class> class Observer>
STAGESIM_ALWAYS_INLINE void step_lanes(LaneBatchState<Observer>& batch, std::int64_t steps) {
  using V = LaneValue<W, Tag>;
  constexpr int CHUNKS = V::N;
  RunContextOf<V> context;
  ModelCoefficients<V> model;
  std::array<Observer<LaneValue<V::C, Tag>>, CHUNKS> observers;
  auto load = [](auto& out, const auto& in) { out = load_lanes<W, Tag>(in); };
  lane_detail::for_each_member_pair(context, batch.context, load);
  lane_detail::for_each_member_pair(model, batch.model, load);
  for (int k = 0; k < CHUNKS; ++k) {
    lane_detail::for_each_member_pair(observers[k], batch.observer, [k](auto& out, const auto& in) {
      out = load_lanes<V::C, Tag>(in, k * V::C);
    });
  }
  // The sample of `after` (the state after a step) for the chunks of one of
  // the next step's four gaps between stages.
  auto observe = [&](const RunContextOf<V>& after, int gap) STAGESIM_LAMBDA_INLINE {
    const V nut_mm = nut_travel(after.state.angle, model);
#pragma GCC unroll 16
    for (int k = 0; k < CHUNKS; ++k) {
      if (k * 4 / CHUNKS != gap) continue;
      observers[k].accept(chunk_of(after.elapsed_time, k), chunk_of(after.state.stage_position, k),
                          chunk_of(nut_mm, k), chunk_of(after.control_current, k));
    }
  };
  lane_detail::LaneDelays<V> delays{batch.delays, batch.one_delay, batch.shared_delay_steps};
  auto advance = [&](auto&& between) STAGESIM_LAMBDA_INLINE {
    if constexpr (WITH_OPTIONS) {
      advance_one_step_with_options(context, model, delays, between);
    } else {
      advance_one_step(context, model, between);
    }
  };
  if (steps > 0) {
    advance(NothingBetweenStages{});
    for (std::int64_t n = 1; n < steps; ++n) {
      const RunContextOf<V> after = context;
      advance([&](int gap) STAGESIM_LAMBDA_INLINE { observe(after, gap); });
    }
    for (int gap = 0; gap < 4; ++gap) observe(context, gap);
  }
  auto store = [](auto& out, const auto& in) { store_lanes(out, in); };
  lane_detail::for_each_member_pair(batch.context, context, store);
  for (int k = 0; k < CHUNKS; ++k) {
    lane_detail::for_each_member_pair(batch.observer, observers[k], [k](auto& out, const auto& in) {
      store_lanes(out, in, k * V::C);
    });
  }
}

// The kernels of one vector variant, for widths 1, 2, 4, 8 and 16, without
// and with the model options.
template <template <class> class Observer>
struct LaneKernels {
  using Kernel = void (*)(LaneBatchState<Observer>&, std::int64_t steps);
  std::array<Kernel, 5> by_width_log2;
  std::array<Kernel, 5> with_options_by_width_log2;
  const char* name;
};

template <template <class> class Observer, class Tag, bool WITH_OPTIONS>
std::array<typename LaneKernels<Observer>::Kernel, 5> lane_kernels_by_width() {
  return {[](LaneBatchState<Observer>& b, std::int64_t n) { step_lanes<1, Tag, WITH_OPTIONS>(b, n); },
          [](LaneBatchState<Observer>& b, std::int64_t n) { step_lanes<2, Tag, WITH_OPTIONS>(b, n); },
          [](LaneBatchState<Observer>& b, std::int64_t n) { step_lanes<4, Tag, WITH_OPTIONS>(b, n); },
          [](LaneBatchState<Observer>& b, std::int64_t n) { step_lanes<8, Tag, WITH_OPTIONS>(b, n); },
          [](LaneBatchState<Observer>& b, std::int64_t n) { step_lanes<16, Tag, WITH_OPTIONS>(b, n); }};
}

template <template <class> class Observer, class Tag>
LaneKernels<Observer> lane_kernels_for(const char* name) {
  return {lane_kernels_by_width<Observer, Tag, false>(), lane_kernels_by_width<Observer, Tag, true>(),
          name};
}

// A run for a lane: tag is the caller's name for it, handed back with its rows.
struct LaneJob {
  std::uint64_t tag = 0;
  ParameterSet params;
};

// Where the divider is full width, four lanes take about the time of one run
// (its latency bounds them), so a batch of more gives lanes away to one that
// has none; one of four or fewer keeps its own unless its runs are far behind.
inline constexpr int FEW_LANES = 4;

// A run taken out of one batch part way, to go on in another: all that its
// lane holds, so that it goes on exactly as it would have.
template <template <class> class Observer>
struct LaneHandover {
  std::uint64_t tag = 0;
  ModelCoefficients<double> model;
  bool with_options = false;
  std::int64_t step = 0, interval = 1, step_count = 0;
  RunContext context;
  Observer<double> observer;
  std::int32_t delay_steps = 0;
  std::vector<double> pending_currents;  // the next first
};

// What feeds a batch and takes its rows (duck-typed):
//   static constexpr bool TAKES_ROWS;               false: accept_row is asked
//                                                   every LOOK_STEPS steps and at
//                                                   the end, not at the rows
//   std::optional<LaneJob> next_job();             nothing: no more runs
//   bool accept_row(std::uint64_t tag, const ResultRow&, const Observer<double>&);
//                                                   false: the run ends here
//   void finished(std::uint64_t tag, const RunContext&, const Observer<double>&);
//   bool stop_requested();                          looked at every STOP_CHECK_STEPS
//   Observer<double> start_observer(const LaneJob&);
//   static constexpr bool HANDS_OVER;               true: runs may move between
//                                                   batches part way, and free
//                                                   lanes are offered runs at
//                                                   every look, with
//   int lanes_to_hand_over(int busy, std::int64_t clock, std::int64_t steps_left);
//                                                   asked at every look, with
//                                                   the steps the batch has taken
//                                                   and those its longest run has left
//   void hand_over(LaneHandover<Observer>&&);       a run that goes on elsewhere
//   std::optional<LaneHandover<Observer>> take_over(int busy);
//                                                   one given away by another batch,
//                                                   for one with busy lanes (0: it
//                                                   may wait for one)
// Rows come in each run's order, as run_simulation gives them. Returns false
// when stopped: runs not yet finished are dropped.
template <template <class> class Observer, class Source>
bool run_lanes(int max_width, const LaneKernels<Observer>& kernels, Source& source) {
  struct Slot {
    std::uint64_t tag = 0;
    ModelCoefficients<double> model;
    bool with_options = false;
    std::int64_t step = 0, next_row = 0, interval = 1, step_count = 0;
  };
  auto batch = std::make_unique<LaneBatchState<Observer>>();
  std::array<Slot, MAX_LANES> slots;
  // No more runs at once than asked for, even where the kernel is wider:
  // callers size their share of the work by it.
  const int width = std::clamp(max_width, 1, MAX_LANES);
  int busy = 0;  // lanes 0 .. busy-1 hold runs
  std::int64_t clock = 0;  // steps the batch has taken

  // A run into a lane: its schedule beside the batch, its values in the lanes.
  auto place = [&](int lane, const Slot& slot, const RunContext& context,
                   const Observer<double>& observer) {
    slots[lane] = slot;
    set_lane(batch->context, lane, context);
    set_lane(batch->model, lane, slot.model);
    set_lane(batch->observer, lane, observer);
  };
  // A run given away by another batch, where the source has no new one.
  auto take_over = [&](int lane, int others_busy) {
    if constexpr (Source::HANDS_OVER) {
      std::optional<LaneHandover<Observer>> run = source.take_over(others_busy);
      if (!run) return false;
      place(lane,
            {run->tag, run->model, run->with_options, run->step, run->step, run->interval,
             run->step_count},
            run->context, run->observer);
      batch->delays.start(lane, run->delay_steps, run->pending_currents);
      return true;
    } else {
      return false;
    }
  };
  // The source is asked whenever a lane is free: a run's next pass may come
  // after it had nothing else to give.
  auto load = [&](int lane, int others_busy) {
    std::optional<LaneJob> job = source.next_job();
    if (!job) return take_over(lane, others_busy);
    place(lane,
          {job->tag, model_coefficients(job->params), has_model_options(job->params), 0, 0,
           row_interval_steps(job->params.output_interval), job->params.step_count},
          start_context(job->params), source.start_observer(*job));
    batch->delays.start(lane, control_delay_of(job->params));
    return true;
  };
  auto release = [&](int lane) {
    // The last busy lane takes the freed place, so busy lanes stay in front.
    const int last = busy - 1;
    if (lane != last) {
      slots[lane] = slots[last];
      move_lane(batch->context, last, lane);
      move_lane(batch->model, last, lane);
      move_lane(batch->observer, last, lane);
      batch->delays.move(last, lane);
    }
    --busy;
  };
  while (busy < width && load(busy, busy)) ++busy;

  while (busy > 0) {
    // Rows and ends of runs, as the single-run schedule has them; a lane
    // whose run ends takes the next run at once.
    std::int64_t steps = STOP_CHECK_STEPS;
    std::int64_t steps_left = 0;
    for (int lane = 0; lane < busy;) {
      Slot& slot = slots[lane];
      const bool at_end = slot.step >= slot.step_count;
      if (at_end || slot.step == slot.next_row) {
        const RunContext context = lane_of(batch->context, lane);
        const auto observer = lane_of(batch->observer, lane);
        const bool go_on = source.accept_row(slot.tag, current_row(context, slot.model), observer);
        if (at_end || !go_on) {
          source.finished(slot.tag, context, observer);
          if (!load(lane, busy - 1)) release(lane);
          continue;  // the lane's new run, or the lane moved here, is looked at again
        }
        // Looks on the batch's own clock, so that lanes begun at different
        // times do not cut each other's stretches short.
        slot.next_row = Source::TAKES_ROWS
                            ? next_row_step(slot.step, slot.interval, slot.step_count)
                            : std::min(slot.step + (LOOK_STEPS - clock % LOOK_STEPS), slot.step_count);
      }
      steps = std::min(steps, slot.next_row - slot.step);
      steps_left = std::max(steps_left, slot.step_count - slot.step);
      ++lane;
    }
    if (busy == 0) break;
    if constexpr (Source::HANDS_OVER) {
      // The last lanes go, so busy lanes stay in front; every one left is
      // between its looks.
      for (int n = source.lanes_to_hand_over(busy, clock, steps_left); n > 0; --n) {
        const Slot& slot = slots[--busy];
        source.hand_over({slot.tag, slot.model, slot.with_options, slot.step, slot.interval,
                          slot.step_count, lane_of(batch->context, busy),
                          lane_of(batch->observer, busy), batch->delays.steps_of(busy),
                          batch->delays.pending(busy)});
      }
      // Runs taken now are looked at before the batch steps on.
      const int before = busy;
      while (busy < width && load(busy, busy)) ++busy;
      if (busy != before) continue;
    }
    if (source.stop_requested()) return false;
    // The narrowest kernel that holds the busy lanes: they empty at the end
    // of the work, and runs taken over fill them again.
    int width_log2 = 0;
    while ((1 << width_log2) < busy) ++width_log2;
    bool with_options = false;
    batch->shared_delay_steps = batch->delays.steps_of(0);
    batch->one_delay = true;
    for (int lane = 0; lane < busy; ++lane) {
      with_options = with_options || slots[lane].with_options;
      batch->one_delay = batch->one_delay && batch->delays.steps_of(lane) == batch->shared_delay_steps;
    }
    (with_options ? kernels.with_options_by_width_log2 : kernels.by_width_log2)[width_log2](*batch, steps);
    for (int lane = 0; lane < busy; ++lane) slots[lane].step += steps;
    clock += steps;
  }
  return true;
}

}  // namespace stagesim
