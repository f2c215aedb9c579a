#!/usr/bin/python3
"""Heat map of one figure of a `stagesim sweep` CSV over two varied axes.

Diverged runs are drawn apart (grey, hatched) and named in the legend, and
the predicted stability boundary (where the spectral radius of the loop
analysis is 1) is drawn over the map; axes that the sweep spaced
geometrically are drawn on log scales.
"""

import argparse
import pathlib
import sys

import numpy
import pandas

UNITS = {"_mm": "mm", "_s": "s", "_percent": "%", "_a": "A", "_db": "dB", "_deg": "deg"}


class NotASweep(Exception):
    pass


def read_sweep(path):
    try:
        with open(path, encoding="utf-8") as csv:
            first = csv.readline().strip()
    except OSError as error:
        raise NotASweep(f"cannot read {path}: {error.strerror}") from error
    if not first.startswith("# stagesim sweep") or " vary=" not in first:
        raise NotASweep(f"{path}:1: not a stagesim sweep CSV")
    axes = {}
    for axis_text in first.split(" vary=", 1)[1].split(" ")[0].split(","):
        name, _, rest = axis_text.partition("=")
        axes[name] = rest.endswith(":log")
    frame = pandas.read_csv(path, comment="#")
    return frame, axes


def unit_of(metric):
    for suffix, unit in UNITS.items():
        if metric.endswith(suffix):
            return unit
    return ""


def draw_heat_map(figure, axis, frame, axes, x, y, metric):
    """Draws the map into axis (of figure, for the colour bar)."""
    import matplotlib.lines as lines
    import matplotlib.patches as patches

    others = [name for name in axes if name not in (x, y)]
    for name in others:
        if frame[name].nunique() > 1:
            first = frame[name].iloc[0]
            frame = frame[frame[name] == first]
            print(f"plot_sweep: {name} is fixed at its first value, {first}", file=sys.stderr)
    xs = numpy.sort(frame[x].unique())
    ys = numpy.sort(frame[y].unique())
    values = frame.pivot_table(index=y, columns=x, values=metric, aggfunc="first").reindex(index=ys, columns=xs)
    diverged = frame.pivot_table(index=y, columns=x, values="diverged", aggfunc="first").reindex(index=ys, columns=xs)

    def edges(centres, log):
        if len(centres) == 1:
            return numpy.array([centres[0] * 0.9, centres[0] * 1.1]) if log else numpy.array([centres[0] - 0.5, centres[0] + 0.5])
        c = numpy.log(centres) if log else centres
        middle = (c[:-1] + c[1:]) / 2
        e = numpy.concatenate([[c[0] - (middle[0] - c[0])], middle, [c[-1] + (c[-1] - middle[-1])]])
        return numpy.exp(e) if log else e

    x_edges, y_edges = edges(xs, axes.get(x, False)), edges(ys, axes.get(y, False))
    mesh = axis.pcolormesh(x_edges, y_edges, numpy.ma.masked_invalid(values.to_numpy(dtype=float)),
                           shading="flat", cmap="viridis")
    unit = unit_of(metric)
    figure.colorbar(mesh, ax=axis, label=f"{metric} ({unit})" if unit else metric)
    legend = []
    if "spectral_radius" in frame.columns:
        # log(radius) changes sign at the boundary and is nearly straight across it.
        radius = frame.pivot_table(index=y, columns=x, values="spectral_radius", aggfunc="first")
        growth = numpy.log(radius.reindex(index=ys, columns=xs).to_numpy(dtype=float))
        if numpy.nanmin(growth) < 0 < numpy.nanmax(growth) and len(xs) > 1 and len(ys) > 1:
            axis.contour(xs, ys, numpy.ma.masked_invalid(growth), levels=[0], colors="red", linewidths=2)
            legend.append(lines.Line2D([], [], color="red", linewidth=2,
                                       label="predicted stability boundary (spectral radius 1)"))
    diverged_cells = 0
    for j, y_value in enumerate(ys):
        for i, x_value in enumerate(xs):
            if diverged.iloc[j, i] == 1:
                diverged_cells += 1
                axis.add_patch(patches.Rectangle((x_edges[i], y_edges[j]), x_edges[i + 1] - x_edges[i],
                                                 y_edges[j + 1] - y_edges[j], facecolor="lightgrey",
                                                 hatch="//", edgecolor="grey", linewidth=0))
    if diverged_cells:
        legend.insert(0, patches.Patch(facecolor="lightgrey", hatch="//", edgecolor="grey",
                                       label=f"diverged ({diverged_cells} runs)"))
    if legend:
        axis.legend(handles=legend, loc="upper right")
    if axes.get(x, False):
        axis.set_xscale("log")
    if axes.get(y, False):
        axis.set_yscale("log")
    axis.set_xlabel(x)
    axis.set_ylabel(y)
    axis.set_title(f"{metric} over {x} and {y}")


def plot(frame, axes, x, y, metric, output=None):
    import matplotlib
    if output is not None:
        matplotlib.use("svg" if output.suffix.lower() == ".svg" else "agg")
    import matplotlib.pyplot as pyplot

    figure, axis = pyplot.subplots(figsize=(8, 6), constrained_layout=True)
    draw_heat_map(figure, axis, frame, axes, x, y, metric)
    if output is None:
        pyplot.show()
    else:
        figure.savefig(output)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sweep", metavar="SWEEP.csv")
    parser.add_argument("--x", required=True, help="varied field for the horizontal axis")
    parser.add_argument("--y", required=True, help="varied field for the vertical axis")
    parser.add_argument("--metric", required=True, help="figure to draw, a column of the CSV")
    parser.add_argument("-o", "--output", type=pathlib.Path, help="PNG or SVG to write (default: a window)")
    arguments = parser.parse_args(argv)
    if arguments.output is not None and arguments.output.suffix.lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    try:
        frame, axes = read_sweep(arguments.sweep)
    except NotASweep as error:
        print(f"plot_sweep: {error}", file=sys.stderr)
        return 1
    for name in (arguments.x, arguments.y):
        if name not in axes:
            print(f"plot_sweep: {name} is not a varied axis of {arguments.sweep} ({', '.join(axes)})", file=sys.stderr)
            return 1
    if arguments.metric not in frame.columns or arguments.metric in axes or arguments.metric in ("index", "diverged"):
        print(f"plot_sweep: {arguments.metric} is not a figure of {arguments.sweep}", file=sys.stderr)
        return 1
    plot(frame, axes, arguments.x, arguments.y, arguments.metric, arguments.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
