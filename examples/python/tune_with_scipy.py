#!/usr/bin/python3
"""Tunes the two gains with scipy.optimize over stagesim.run and stagesim.metrics.

The cost is the stage's settling time, plus a penalty for each percent of
overshoot above 5 %; runs that never settle cost a full second. Nelder-Mead
searches the logarithms of the gains, so both stay positive.

Usage: tune_with_scipy.py [PARAMS] [--max-evaluations N] [-o TUNED_PARAMS]
"""

import argparse
import math
import pathlib

import scipy.optimize

import stagesim


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("params", nargs="?", default=pathlib.Path(__file__).resolve().parent.parent / "IN_FM.txt")
    parser.add_argument("--max-evaluations", type=int, default=200)
    parser.add_argument("-o", "--output", help="parameter file to write with the tuned gains")
    args = parser.parse_args()
    start = stagesim.read_parameters(args.params)

    def with_gains(log_gains):
        return start.replace(position_gain=math.exp(log_gains[0]), velocity_gain=math.exp(log_gains[1]))

    def cost(log_gains):
        stage = stagesim.metrics(stagesim.run(with_gains(log_gains)))["stage"]
        if stage["settling_time"] is None:
            return 1.0
        return stage["settling_time"] + 0.001 * max(0.0, (stage["overshoot_percent"] or 0) - 5)

    first = [math.log(start.position_gain), math.log(start.velocity_gain)]
    result = scipy.optimize.minimize(cost, first, method="Nelder-Mead",
                                     options={"maxfev": args.max_evaluations, "xatol": 1e-3})
    tuned = with_gains(result.x)
    print(f"position_gain {start.position_gain:.6g} -> {tuned.position_gain:.6g}")
    print(f"velocity_gain {start.velocity_gain:.6g} -> {tuned.velocity_gain:.6g}")
    print(f"cost {cost(first):.6g} -> {result.fun:.6g} after {result.nfev} runs")
    if args.output:
        tuned.write(args.output)


if __name__ == "__main__":
    main()
