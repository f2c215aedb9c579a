#!/usr/bin/python3
"""The latency bound of one simulation step.

Replays the step's operations in the model's order on values that carry only
the time at which they are ready, given each operation's latency. After many
steps the ready time grows by the loop-carried critical path per step: no
implementation that keeps the operations (and their order) can step faster on
one core. Branches are taken as predicted and cost nothing.
"""

import argparse


class Timed:
    """A value known only by when it is ready (in whatever unit latencies are in)."""

    latency = {}

    def __init__(self, ready=0.0):
        self.ready = ready

    def _op(self, other, kind):
        other_ready = other.ready if isinstance(other, Timed) else 0.0
        return Timed(max(self.ready, other_ready) + Timed.latency[kind])

    def __add__(self, other): return self._op(other, "add")
    __radd__ = __add__
    def __sub__(self, other): return self._op(other, "add")
    def __rsub__(self, other): return self._op(other, "add")
    def __mul__(self, other): return self._op(other, "mul")
    __rmul__ = __mul__
    def __truediv__(self, other): return self._op(other, "div")
    def __rtruediv__(self, other): return self._op(other, "div")
    def __neg__(self): return Timed(self.ready)  # a sign flip folds into the next operation


def floor(value):
    return Timed(value.ready + Timed.latency["floor"])


TWO_PI = 1.0  # PI_VALUE * 2 is a constant, folded at compile time


def nut_position_of(angle, lead):
    return (angle * lead) / TWO_PI


def derivative(state, current, p):
    angle, omega, x, v = state
    y = nut_position_of(angle, p["L"])
    torque = (((y - x) * p["K"]) * p["L"]) / TWO_PI
    acceleration = (((p["Kt"] * current) - (omega * p["c"])) - torque) / p["J"]
    force = ((x - y) * p["K"]) + p["F"]
    return [omega, acceleration, v, -(force / p["M"])]


def step(state, counts, p):
    count = floor(state[0] / p["r"] + 0.5)
    previous = counts
    proportional = (count * p["Kp"]) * p["r"]
    rate = (((count - previous) * p["Kd"]) * p["r"]) / p["h"]
    current = (p["I0"] - proportional) - rate
    h = p["h"]
    k1 = [d * h for d in derivative(state, current, p)]
    k2 = [d * h for d in derivative([0.5 * k + s for k, s in zip(k1, state)], current, p)]
    k3 = [d * h for d in derivative([0.5 * k + s for k, s in zip(k2, state)], current, p)]
    k4 = [d * h for d in derivative([k + s for k, s in zip(k3, state)], current, p)]
    new_state = [s + ((((b * 2) + a) + (c * 2)) + d) / 6 for s, a, b, c, d in zip(state, k1, k2, k3, k4)]
    return new_state, count


def bound_per_step(div, mul, add, floor_latency, steps=2000):
    Timed.latency = {"div": div, "mul": mul, "add": add, "floor": floor_latency}
    p = {name: Timed() for name in ("L", "K", "Kt", "c", "J", "F", "M", "r", "Kp", "Kd", "h", "I0")}
    state = [Timed(), Timed(), Timed(), Timed()]
    counts = Timed()
    history = []
    for _ in range(steps):
        state, counts = step(state, counts, p)
        history.append(max(v.ready for v in state))
    half = steps // 2
    return (history[-1] - history[half]) / (steps - 1 - half)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--div", type=float, default=13.5, help="division latency (default: cycles)")
    parser.add_argument("--mul", type=float, default=3, help="multiplication latency")
    parser.add_argument("--add", type=float, default=3, help="addition latency")
    parser.add_argument("--floor", type=float, default=4, help="floor latency")
    a = parser.parse_args()
    unit_divisions = bound_per_step(1, 0, 0, 0)
    print(f"divisions on the critical path: {unit_divisions:g}")
    print(f"bound per step: {bound_per_step(a.div, a.mul, a.add, a.floor):.1f}")


if __name__ == "__main__":
    main()
