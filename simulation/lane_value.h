#pragma once

// The model's value types. A run is stepped on doubles; a batch steps W runs
// side by side on LaneValue<W, Tag>, whose every operation is the double
// operation applied to each lane, so lane i of a batch rounds exactly as run
// i alone. Tag lets each vector-variant translation unit instantiate the
// model on a type of its own (an unnamed-namespace tag there), so that code
// compiled for one instruction set is never shared with another by the linker.

#include <cmath>

#if defined(_MSC_VER)
#define STAGESIM_ALWAYS_INLINE __forceinline
#else
#define STAGESIM_ALWAYS_INLINE [[gnu::always_inline]] inline
#endif

namespace stagesim {

// Plain storage of W lanes' values, the form in which batches keep their state
// between calls of a stepping kernel.
template <int W>
struct LaneArray {
  double v[W];
};

template <int W, class Tag>
struct LaneMask {
  bool m[W];
};

template <int W, class Tag>
struct LaneValue {
  double v[W];

  STAGESIM_ALWAYS_INLINE static LaneValue broadcast(double x) {
    LaneValue r;
    for (int i = 0; i < W; ++i) r.v[i] = x;
    return r;
  }
};

#define STAGESIM_LANE_BINARY(OP)                                                          \
  template <int W, class Tag>                                                             \
  STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator OP(const LaneValue<W, Tag>& a,        \
                                                       const LaneValue<W, Tag>& b) {      \
    LaneValue<W, Tag> r;                                                                  \
    for (int i = 0; i < W; ++i) r.v[i] = a.v[i] OP b.v[i];                                \
    return r;                                                                             \
  }                                                                                       \
  template <int W, class Tag>                                                             \
  STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator OP(const LaneValue<W, Tag>& a, double b) { \
    LaneValue<W, Tag> r;                                                                  \
    for (int i = 0; i < W; ++i) r.v[i] = a.v[i] OP b;                                     \
    return r;                                                                             \
  }                                                                                       \
  template <int W, class Tag>                                                             \
  STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator OP(double a, const LaneValue<W, Tag>& b) { \
    LaneValue<W, Tag> r;                                                                  \
    for (int i = 0; i < W; ++i) r.v[i] = a OP b.v[i];                                     \
    return r;                                                                             \
  }
STAGESIM_LANE_BINARY(+)
STAGESIM_LANE_BINARY(-)
STAGESIM_LANE_BINARY(*)
STAGESIM_LANE_BINARY(/)
#undef STAGESIM_LANE_BINARY

#define STAGESIM_LANE_COMPARE(OP)                                                          \
  template <int W, class Tag>                                                              \
  STAGESIM_ALWAYS_INLINE LaneMask<W, Tag> operator OP(const LaneValue<W, Tag>& a, double b) { \
    LaneMask<W, Tag> r;                                                                    \
    for (int i = 0; i < W; ++i) r.m[i] = a.v[i] OP b;                                      \
    return r;                                                                              \
  }                                                                                        \
  template <int W, class Tag>                                                              \
  STAGESIM_ALWAYS_INLINE LaneMask<W, Tag> operator OP(const LaneValue<W, Tag>& a,          \
                                                      const LaneValue<W, Tag>& b) {        \
    LaneMask<W, Tag> r;                                                                    \
    for (int i = 0; i < W; ++i) r.m[i] = a.v[i] OP b.v[i];                                 \
    return r;                                                                              \
  }
STAGESIM_LANE_COMPARE(>)
STAGESIM_LANE_COMPARE(<)
STAGESIM_LANE_COMPARE(>=)
STAGESIM_LANE_COMPARE(<=)
STAGESIM_LANE_COMPARE(!=)
#undef STAGESIM_LANE_COMPARE

template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator-(const LaneValue<W, Tag>& a) {
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.v[i] = -a.v[i];
  return r;
}

template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> select(const LaneMask<W, Tag>& mask,
                                                const LaneValue<W, Tag>& if_true,
                                                const LaneValue<W, Tag>& if_false) {
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.v[i] = mask.m[i] ? if_true.v[i] : if_false.v[i];
  return r;
}

template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> floor_of(const LaneValue<W, Tag>& a) {
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.v[i] = std::floor(a.v[i]);
  return r;
}

template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> abs_of(const LaneValue<W, Tag>& a) {
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.v[i] = std::fabs(a.v[i]);
  return r;
}

// The same operations on one run's doubles.
STAGESIM_ALWAYS_INLINE double select(bool mask, double if_true, double if_false) {
  return mask ? if_true : if_false;
}
STAGESIM_ALWAYS_INLINE double floor_of(double a) { return std::floor(a); }
STAGESIM_ALWAYS_INLINE double abs_of(double a) { return std::fabs(a); }

// The first W lanes of a storage array, and back.
template <int W, class Tag, int N>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> load_lanes(const LaneArray<N>& a) {
  static_assert(W <= N);
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.v[i] = a.v[i];
  return r;
}
template <int W, class Tag, int N>
STAGESIM_ALWAYS_INLINE void store_lanes(LaneArray<N>& a, const LaneValue<W, Tag>& x) {
  static_assert(W <= N);
  for (int i = 0; i < W; ++i) a.v[i] = x.v[i];
}

}  // namespace stagesim
