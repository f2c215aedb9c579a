#!/usr/bin/python3
"""Runs a parameter file and plots its step response from the run's own arrays.

Usage: plot_response.py [PARAMS] [-o FIGURE]
(default PARAMS: the example beside this folder; without -o the figure is shown)
"""

import argparse
import pathlib

import matplotlib.pyplot as plt

import stagesim


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("params", nargs="?", default=pathlib.Path(__file__).resolve().parent.parent / "IN_FM.txt")
    parser.add_argument("-o", "--output", help="figure file to write (PNG, SVG, PDF)")
    args = parser.parse_args()

    r = stagesim.run(stagesim.read_parameters(args.params))
    stage = stagesim.metrics(r)["stage"]

    figure, (position, current) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
    position.plot(r.time, r.stage_position, label="stage")
    position.plot(r.time, r.nut_position, label="nut", alpha=0.7)
    if stage["settling_time"] is not None:
        position.axvline(stage["settling_time"], color="grey", linestyle=":",
                         label=f"stage settled at {stage['settling_time'] * 1000:.1f} ms")
    position.set_ylabel("position (mm)")
    position.legend()
    current.plot(r.time, r.control_current, color="tab:red")
    current.set_ylabel("current (A)")
    current.set_xlabel("time (s)")
    figure.suptitle(f"{args.params}: overshoot {stage['overshoot_percent']:.1f} %")
    figure.tight_layout()
    if args.output:
        figure.savefig(args.output)
    else:
        plt.show()


if __name__ == "__main__":
    main()
