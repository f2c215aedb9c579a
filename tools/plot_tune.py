#!/usr/bin/python3
"""Convergence of a `stagesim tune --history` CSV, and the path of its best candidate.

The first panel draws every candidate's objective (those that miss a
requirement in grey) and the best so far against the candidates run. With
--sweep, a second panel draws the sweep's heat map of the objective over two
varied fields and the path the best candidate took across it; without a
sweep, the path is drawn over the candidates alone.
"""

import argparse
import pathlib
import sys

import numpy
import pandas

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import plot_sweep  # noqa: E402

FIXED_COLUMNS = ("generation", "restart")
JUDGEMENT_COLUMNS = ("feasible", "failures", "violation", "objective")


class NotAHistory(Exception):
    pass


def read_history(path):
    """The candidates, the varied fields, the objective's figure and whether it is maximised."""
    try:
        with open(path, encoding="utf-8") as csv:
            first = csv.readline().strip()
    except (OSError, UnicodeDecodeError) as error:
        raise NotAHistory(f"cannot read {path}: {error}") from error
    goal = first.split(" ")[3] if first.startswith("# stagesim tune ") and len(first.split(" ")) > 3 else ""
    direction, _, objective = goal.partition("=")
    if direction not in ("minimize", "maximize") or not objective:
        raise NotAHistory(f"{path}:1: not a stagesim tune history")
    frame = pandas.read_csv(path, comment="#")
    columns = list(frame.columns)
    if columns[:2] != list(FIXED_COLUMNS) or "feasible" not in columns:
        raise NotAHistory(f"{path}:2: not a stagesim tune history")
    at = columns.index("feasible")
    varied = columns[2:at]
    if columns[at:at + 4] != list(JUDGEMENT_COLUMNS) or not varied:
        raise NotAHistory(f"{path}:2: not a stagesim tune history")
    return frame, varied, objective, direction == "maximize"


def best_path(frame, maximize):
    """Rows of the best so far, each time it changes, ranked as tune ranks them."""
    best = None
    rows = []
    for position, row in enumerate(frame.itertuples(index=False)):
        cost = numpy.inf if numpy.isnan(row.objective) else (-row.objective if maximize else row.objective)
        key = (0, 0, 0, cost) if row.feasible == 1 else (1, row.failures, row.violation, cost)
        if best is None or key < best:
            best = key
            rows.append(position)
    return frame.iloc[rows]


def log_scaled(values):
    values = values.dropna()
    return len(values) > 0 and values.min() > 0 and values.max() / values.min() > 100


def plot(frame, varied, name, maximize, sweep=None, x=None, y=None, output=None):
    import matplotlib
    if output is not None:
        matplotlib.use("svg" if output.suffix.lower() == ".svg" else "agg")
    import matplotlib.pyplot as pyplot

    unit = plot_sweep.unit_of(name)
    with_path = len(varied) >= 2
    figure, panels = pyplot.subplots(1, 2 if with_path else 1, figsize=(14 if with_path else 8, 6),
                                     constrained_layout=True, squeeze=False)
    convergence = panels[0][0]
    candidate = numpy.arange(1, len(frame) + 1)
    feasible = frame["feasible"] == 1
    convergence.scatter(candidate[~feasible], frame["objective"][~feasible], s=6, color="lightgrey",
                        label="misses a requirement")
    convergence.scatter(candidate[feasible], frame["objective"][feasible], s=6, color="tab:blue",
                        label="meets the requirements")
    feasible_objective = frame["objective"].where(feasible)
    best_so_far = (feasible_objective.cummax() if maximize else feasible_objective.cummin()).ffill()
    convergence.step(candidate, best_so_far, where="post", color="tab:red", label="best so far")
    convergence.set_xlabel("candidates run")
    convergence.set_ylabel(f"{name} ({unit})" if unit else name)
    convergence.set_title(f"{'maximising' if maximize else 'minimising'} {name}")
    convergence.legend(loc="upper right")

    if with_path:
        x = x or varied[0]
        y = y or varied[1]
        plane = panels[0][1]
        if sweep is not None:
            sweep_frame, sweep_axes = sweep
            plot_sweep.draw_heat_map(figure, plane, sweep_frame, sweep_axes, x, y, name)
        else:
            plane.set_xlabel(x)
            plane.set_ylabel(y)
            plane.set_title(f"candidates over {x} and {y}")
            if log_scaled(frame[x]):
                plane.set_xscale("log")
            if log_scaled(frame[y]):
                plane.set_yscale("log")
        plane.scatter(frame[x], frame[y], s=4, color="white", edgecolors="black", linewidths=0.3,
                      label="candidates")
        path = best_path(frame, maximize)
        plane.plot(path[x], path[y], "-o", color="tab:red", markersize=4, label="best so far")
        plane.plot(path[x].iloc[-1:], path[y].iloc[-1:], "*", color="gold", markeredgecolor="black",
                   markersize=16, label="best")
        plane.legend(loc="best")
    if output is None:
        pyplot.show()
    else:
        figure.savefig(output)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("history", metavar="HISTORY.csv")
    parser.add_argument("--sweep", metavar="SWEEP.csv", help="a sweep of the same fields, drawn beneath the path")
    parser.add_argument("--x", help="varied field for the horizontal axis of the path (default: the first)")
    parser.add_argument("--y", help="varied field for the vertical axis of the path (default: the second)")
    parser.add_argument("-o", "--output", type=pathlib.Path, help="PNG or SVG to write (default: a window)")
    arguments = parser.parse_args(argv)
    if arguments.output is not None and arguments.output.suffix.lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    try:
        frame, varied, objective, maximize = read_history(arguments.history)
    except NotAHistory as error:
        print(f"plot_tune: {error}", file=sys.stderr)
        return 1
    for name in (arguments.x, arguments.y):
        if name is not None and name not in varied:
            print(f"plot_tune: {name} is not varied in {arguments.history} ({', '.join(varied)})", file=sys.stderr)
            return 1
    sweep = None
    if arguments.sweep is not None:
        try:
            sweep = plot_sweep.read_sweep(arguments.sweep)
        except plot_sweep.NotASweep as error:
            print(f"plot_tune: {error}", file=sys.stderr)
            return 1
        x = arguments.x or varied[0]
        y = arguments.y or (varied[1] if len(varied) > 1 else None)
        missing = [name for name in (x, y) if name is not None and name not in sweep[1]]
        if missing:
            print(f"plot_tune: {', '.join(missing)} is not a varied axis of {arguments.sweep}", file=sys.stderr)
            return 1
    if sweep is not None and objective not in sweep[0].columns:
        print(f"plot_tune: {objective} is not a figure of {arguments.sweep}", file=sys.stderr)
        return 1
    plot(frame, varied, objective, maximize, sweep, arguments.x, arguments.y, arguments.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
