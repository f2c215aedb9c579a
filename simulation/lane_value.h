#pragma once

// The model's value types. A run is stepped on doubles; a batch steps W runs
// side by side on LaneValue<W, Tag>, whose every operation is the double
// operation applied to each lane, so lane i of a batch rounds exactly as run
// i alone. Tag lets each vector-variant translation unit instantiate the
// model on a type of its own (an unnamed-namespace tag there), so that code
// compiled for one instruction set is never shared with another by the linker;
// its VECTOR_DOUBLES is the widest vector that instruction set has. A lane
// value is held in chunks of that width, the compiler's own vector types, so
// that every operation is one vector instruction per chunk whatever else the
// loop does (plain arrays leave that to the vectoriser, which gives up on
// loops as large as a step with its figures).

#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(_MSC_VER)
#define STAGESIM_ALWAYS_INLINE __forceinline
#define STAGESIM_LAMBDA_INLINE [[msvc::forceinline]]
#else
#define STAGESIM_ALWAYS_INLINE [[gnu::always_inline]] inline
#define STAGESIM_LAMBDA_INLINE __attribute__((always_inline))
#endif

namespace stagesim {

// Plain storage of W lanes' values, the form in which batches keep their state
// between calls of a stepping kernel.
template <int W>
struct LaneArray {
  double v[W];
};

namespace lane_chunk {

// C doubles, and their masks: all bits set where a comparison holds. One
// lane is a plain double and a bool, which need no vector lowering.
template <int C>
struct Types {
  using Values [[gnu::vector_size(C * sizeof(double))]] = double;
  using Bits [[gnu::vector_size(C * sizeof(double))]] = std::int64_t;
};
template <>
struct Types<1> {
  using Values = double;
  using Bits = bool;
};

// A comparison's result as Bits: a bool, or the compiler's own vector of
// all-ones and zeros, whose element type may differ by platform.
template <class Bits, class Compared>
STAGESIM_ALWAYS_INLINE Bits mask_of(Compared compared) {
  if constexpr (std::is_same_v<Bits, bool>) {
    return compared;
  } else {
    return reinterpret_cast<Bits>(compared);
  }
}

template <class Bits, class Values>
STAGESIM_ALWAYS_INLINE Values blend(Bits mask, Values if_true, Values if_false) {
  return mask ? if_true : if_false;
}

STAGESIM_ALWAYS_INLINE double without_sign(double x) { return std::fabs(x); }
template <class Values>
STAGESIM_ALWAYS_INLINE Values without_sign(Values x) {
  using Bits [[gnu::vector_size(sizeof(Values))]] = std::int64_t;
  return reinterpret_cast<Values>(reinterpret_cast<Bits>(x) & INT64_MAX);
}

}  // namespace lane_chunk

template <int W, class Tag>
inline constexpr int LANE_CHUNK = W < Tag::VECTOR_DOUBLES ? W : Tag::VECTOR_DOUBLES;

// All bits set in the lanes where a comparison holds.
template <int W, class Tag>
struct LaneMask {
  static constexpr int C = LANE_CHUNK<W, Tag>;
  using Bits = typename lane_chunk::Types<C>::Bits;
  Bits c[W / C];
};

template <int W, class Tag>
struct LaneValue {
  static constexpr int LANES = W;
  static constexpr int C = LANE_CHUNK<W, Tag>;
  static constexpr int N = W / C;
  static_assert(N * C == W);
  typename lane_chunk::Types<C>::Values c[N];

  STAGESIM_ALWAYS_INLINE double lane(int i) const {
    if constexpr (C == 1) {
      return c[i];
    } else {
      return c[i / C][i % C];
    }
  }
  STAGESIM_ALWAYS_INLINE void set_lane(int i, double x) {
    if constexpr (C == 1) {
      c[i] = x;
    } else {
      c[i / C][i % C] = x;
    }
  }
  STAGESIM_ALWAYS_INLINE static LaneValue broadcast(double x) {
    LaneValue r;
    for (int i = 0; i < W; ++i) r.set_lane(i, x);
    return r;
  }
};

#define STAGESIM_LANE_BINARY(OP)                                                          \
  template <int W, class Tag>                                                             \
  STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator OP(const LaneValue<W, Tag>& a,        \
                                                       const LaneValue<W, Tag>& b) {      \
    LaneValue<W, Tag> r;                                                                  \
    for (int k = 0; k < LaneValue<W, Tag>::N; ++k) r.c[k] = a.c[k] OP b.c[k];             \
    return r;                                                                             \
  }                                                                                       \
  template <int W, class Tag>                                                             \
  STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator OP(const LaneValue<W, Tag>& a, double b) { \
    LaneValue<W, Tag> r;                                                                  \
    for (int k = 0; k < LaneValue<W, Tag>::N; ++k) r.c[k] = a.c[k] OP b;                  \
    return r;                                                                             \
  }                                                                                       \
  template <int W, class Tag>                                                             \
  STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> operator OP(double a, const LaneValue<W, Tag>& b) { \
    LaneValue<W, Tag> r;                                                                  \
    for (int k = 0; k < LaneValue<W, Tag>::N; ++k) r.c[k] = a OP b.c[k];                  \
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
    using Bits = typename LaneMask<W, Tag>::Bits;                                          \
    LaneMask<W, Tag> r;                                                                    \
    for (int k = 0; k < LaneValue<W, Tag>::N; ++k) {                                       \
      r.c[k] = lane_chunk::mask_of<Bits>(a.c[k] OP b);                                     \
    }                                                                                      \
    return r;                                                                              \
  }                                                                                        \
  template <int W, class Tag>                                                              \
  STAGESIM_ALWAYS_INLINE LaneMask<W, Tag> operator OP(const LaneValue<W, Tag>& a,          \
                                                      const LaneValue<W, Tag>& b) {        \
    using Bits = typename LaneMask<W, Tag>::Bits;                                          \
    LaneMask<W, Tag> r;                                                                    \
    for (int k = 0; k < LaneValue<W, Tag>::N; ++k) {                                       \
      r.c[k] = lane_chunk::mask_of<Bits>(a.c[k] OP b.c[k]);                                \
    }                                                                                      \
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
  for (int k = 0; k < LaneValue<W, Tag>::N; ++k) r.c[k] = -a.c[k];
  return r;
}

template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> select(const LaneMask<W, Tag>& mask,
                                                const LaneValue<W, Tag>& if_true,
                                                const LaneValue<W, Tag>& if_false) {
  LaneValue<W, Tag> r;
  for (int k = 0; k < LaneValue<W, Tag>::N; ++k) {
    r.c[k] = lane_chunk::blend(mask.c[k], if_true.c[k], if_false.c[k]);
  }
  return r;
}

template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> floor_of(const LaneValue<W, Tag>& a) {
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.set_lane(i, std::floor(a.lane(i)));
  return r;
}

// The sign bit cleared, as fabs does.
template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> abs_of(const LaneValue<W, Tag>& a) {
  LaneValue<W, Tag> r;
  for (int k = 0; k < LaneValue<W, Tag>::N; ++k) r.c[k] = lane_chunk::without_sign(a.c[k]);
  return r;
}

// A constant in every lane, or the double itself.
template <class V>
STAGESIM_ALWAYS_INLINE V constant_of(double x) {
  if constexpr (std::is_same_v<V, double>) {
    return x;
  } else {
    return V::broadcast(x);
  }
}

// The same operations on one run's doubles.
STAGESIM_ALWAYS_INLINE double select(bool mask, double if_true, double if_false) {
  return mask ? if_true : if_false;
}
STAGESIM_ALWAYS_INLINE double floor_of(double a) { return std::floor(a); }
STAGESIM_ALWAYS_INLINE double abs_of(double a) { return std::fabs(a); }

// W lanes of a storage array from lane `first` on, and back.
template <int W, class Tag, int N>
STAGESIM_ALWAYS_INLINE LaneValue<W, Tag> load_lanes(const LaneArray<N>& a, int first = 0) {
  static_assert(W <= N);
  LaneValue<W, Tag> r;
  for (int i = 0; i < W; ++i) r.set_lane(i, a.v[first + i]);
  return r;
}
template <int W, class Tag, int N>
STAGESIM_ALWAYS_INLINE void store_lanes(LaneArray<N>& a, const LaneValue<W, Tag>& x,
                                        int first = 0) {
  static_assert(W <= N);
  for (int i = 0; i < W; ++i) a.v[first + i] = x.lane(i);
}

// Chunk k of a lane value, as a value of one chunk's width.
template <int W, class Tag>
STAGESIM_ALWAYS_INLINE LaneValue<LANE_CHUNK<W, Tag>, Tag> chunk_of(const LaneValue<W, Tag>& x,
                                                                  int k) {
  LaneValue<LANE_CHUNK<W, Tag>, Tag> r;
  r.c[0] = x.c[k];
  return r;
}

}  // namespace stagesim
