#!/usr/bin/python3
"""One figure of a `stagesim sweep` CSV: a heat map over two varied axes, or a line over one.

Diverged runs, runs that did not settle (for a settling time) and runs whose
figure is not defined are drawn apart and counted in the legend; --mask greys
out runs that break a limit, and the best of the others is marked. Where the
CSV has the loop analysis's spectral_radius, the predicted stability boundary
(where it is 1) is drawn over a heat map. Axes that the sweep spaced
geometrically are drawn on log scales.
"""

import argparse
import math
import pathlib
import re
import sys

import numpy
import pandas

UNITS = {"_mm": "mm", "_s": "s", "_percent": "%", "_a": "A", "_iae": "mm s", "_itae": "mm s²",
         "_db": "dB", "_deg": "deg"}
# Columns of a sweep CSV that are not figures; the varied axes come between index and these.
NOT_FIGURES = ("index", "diverged", "diverged_at_s", "diverged_reason")
# The first line of a result table, which tools/plot_result.py draws.
RESULT_HEADER_START = "時間(s)\tﾅｯﾄ変位(mm)"
MASK_FORM = re.compile(r"^\s*([A-Za-z0-9_]+)\s*(<=|>=|<|>)\s*(\S+)\s*$")


class Refused(Exception):
    """A file or an argument this tool cannot draw, said in one line."""


def read_sweep(path):
    """The sweep's runs and its varied axes ({name: log-spaced})."""
    try:
        with open(path, "rb") as csv:
            first_bytes = csv.readline()
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from error
    try:
        first = first_bytes.decode("utf-8").strip()
    except UnicodeDecodeError:
        first = first_bytes.decode("cp932", errors="replace")
    if first.startswith(RESULT_HEADER_START):
        raise Refused(f"{path}: a result table, not a sweep CSV (tools/plot_result.py draws tables)")
    if not first.startswith("# stagesim sweep") or " vary=" not in first:
        raise Refused(f"{path}:1: not a stagesim sweep CSV")
    axes = {}
    for axis_text in first.split(" vary=", 1)[1].split(" ")[0].split(","):
        name, _, rest = axis_text.partition("=")
        axes[name] = rest.endswith(":log")
    try:
        frame = pandas.read_csv(path, comment="#", float_precision="round_trip")
    except (ValueError, UnicodeDecodeError, pandas.errors.ParserError) as error:
        raise Refused(f"{path}: not a readable sweep CSV ({str(error).splitlines()[0]})") from error
    missing = [name for name in (*axes, "diverged") if name not in frame.columns]
    if missing:
        raise Refused(f"{path}: not a sweep CSV of stagesim: no column {missing[0]}")
    return frame, axes


def figures_of(frame, axes):
    return [c for c in frame.columns if c not in NOT_FIGURES and c not in axes]


def unit_of(metric):
    for suffix, unit in UNITS.items():
        if metric.endswith(suffix):
            return unit
    return ""


def check_figure(name, frame, axes, path):
    if name not in figures_of(frame, axes):
        raise Refused(f"{name} is not a figure of {path}; the figures are {', '.join(figures_of(frame, axes))}")


def parse_mask(text, frame, axes, path):
    """'FIGURE<=VALUE' as (figure, operator, value)."""
    match = MASK_FORM.match(text)
    if not match:
        raise Refused(f"--mask '{text}': expected FIGURE<=VALUE (or >=, <, >)")
    figure, operator, value_text = match.groups()
    check_figure(figure, frame, axes, path)
    try:
        value = float(value_text)
    except ValueError:
        raise Refused(f"--mask '{text}': {value_text} is not a number") from None
    if math.isnan(value):
        raise Refused(f"--mask '{text}': {value_text} is not a number")
    return figure, operator, value


def meets(frame, mask):
    """Whether each run keeps the limit; a figure that is not defined keeps none."""
    figure, operator, value = mask
    column = frame[figure]
    kept = {"<=": column <= value, ">=": column >= value, "<": column < value, ">": column > value}[operator]
    return kept & column.notna()


def fixed_at_first_values(frame, axes, drawn):
    for name in axes:
        if name not in drawn and frame[name].nunique() > 1:
            first = frame[name].iloc[0]
            frame = frame[frame[name] == first]
            print(f"plot_sweep: {name} is fixed at its first value, {first}", file=sys.stderr)
    return frame


def classify(frame, metric, masks):
    """Each run's class: 'shown', 'diverged', 'unsettled', 'undefined' or 'masked'."""
    diverged = frame["diverged"] == 1
    prefix = metric.split("_", 1)[0]
    settled = f"{prefix}_settled"
    if metric.endswith("_settling_time_s") and settled in frame.columns:
        unsettled = ~diverged & (frame[settled] == 0)
    else:
        unsettled = pandas.Series(False, index=frame.index)
    undefined = ~diverged & ~unsettled & frame[metric].isna()
    kept = pandas.Series(True, index=frame.index)
    for mask in masks:
        kept &= meets(frame, mask)
    masked = ~diverged & ~unsettled & ~undefined & ~kept
    kind = pandas.Series("shown", index=frame.index)
    kind[masked] = "masked"
    kind[undefined] = "undefined"
    kind[unsettled] = "unsettled"
    kind[diverged] = "diverged"
    return kind


def best_run(frame, metric, kind, maximize):
    """The shown run with the least (or greatest) figure, or None."""
    shown = frame[(kind == "shown") & frame[metric].notna()]
    if shown.empty:
        return None
    return shown.loc[shown[metric].idxmax() if maximize else shown[metric].idxmin()]


# How each class of run is drawn apart, and what the legend calls it.
APART = {
    "diverged": dict(facecolor="lightgrey", hatch="//", edgecolor="grey", label="diverged"),
    "unsettled": dict(facecolor="white", hatch="\\\\", edgecolor="darkorange", label="did not settle"),
    "undefined": dict(facecolor="white", hatch="..", edgecolor="grey", label="not defined"),
    "masked": dict(facecolor="darkgrey", hatch="", edgecolor="darkgrey", label="breaks a limit"),
}


def colour_norm(values, log_color, vmin, vmax):
    import matplotlib.colors as colors

    if not log_color:
        return colors.Normalize(vmin=vmin, vmax=vmax)
    positive = values[values > 0]
    if positive.size == 0:
        raise Refused("--log-color: no run shown has a figure above 0")
    return colors.LogNorm(vmin=vmin if vmin is not None else positive.min(),
                          vmax=vmax if vmax is not None else positive.max())


def best_label(best, metric, drawn):
    unit = unit_of(metric)
    where = ", ".join(f"{name}={best[name]:.6g}" for name in drawn)
    return f"best: {metric} = {best[metric]:.6g}{' ' + unit if unit else ''} at {where}"


def edges(centres, log):
    if len(centres) == 1:
        return numpy.array([centres[0] * 0.9, centres[0] * 1.1]) if log else numpy.array([centres[0] - 0.5, centres[0] + 0.5])
    c = numpy.log(centres) if log else centres
    middle = (c[:-1] + c[1:]) / 2
    e = numpy.concatenate([[c[0] - (middle[0] - c[0])], middle, [c[-1] + (c[-1] - middle[-1])]])
    return numpy.exp(e) if log else e


def draw_heat_map(figure, axis, frame, axes, x, y, metric, masks=(), maximize=False, log_color=False,
                  vmin=None, vmax=None):
    """Draws the map into axis (of figure, for the colour bar)."""
    import matplotlib.colors as colors
    import matplotlib.lines as lines
    import matplotlib.patches as patches

    frame = fixed_at_first_values(frame, axes, (x, y))
    kind = classify(frame, metric, masks)
    xs = numpy.sort(frame[x].unique())
    ys = numpy.sort(frame[y].unique())
    shown_values = frame[metric].where(kind == "shown")
    values = (frame.assign(_shown=shown_values)
              .pivot_table(index=y, columns=x, values="_shown", aggfunc="first", dropna=False)
              .reindex(index=ys, columns=xs).to_numpy(dtype=float))
    x_edges, y_edges = edges(xs, axes.get(x, False)), edges(ys, axes.get(y, False))
    norm = colour_norm(values[numpy.isfinite(values)], log_color, vmin, vmax)
    if log_color:
        values = numpy.where(values > 0, values, numpy.nan)
    mesh = axis.pcolormesh(x_edges, y_edges, numpy.ma.masked_invalid(values), shading="flat",
                           cmap="viridis", norm=norm)
    unit = unit_of(metric)
    figure.colorbar(mesh, ax=axis, label=f"{metric} ({unit})" if unit else metric)
    # One layer of cells for each class of run drawn apart.
    kinds = (frame.assign(_kind=kind).pivot_table(index=y, columns=x, values="_kind", aggfunc="first")
             .reindex(index=ys, columns=xs).to_numpy(dtype=object))
    counts = {}
    for name, apart in APART.items():
        cells = kinds == name
        counts[name] = int(cells.sum())
        if counts[name]:
            axis.pcolor(x_edges, y_edges, numpy.ma.masked_where(~cells, numpy.ones(cells.shape)),
                        cmap=colors.ListedColormap([apart["facecolor"]]), hatch=apart["hatch"],
                        edgecolor=apart["edgecolor"], linewidth=0)
    legend = []
    for name, count in counts.items():
        if count:
            style = dict(APART[name])
            label = style.pop("label")
            if name == "masked":
                label += " (" + ", ".join(f"{f}{o}{v:g}" for f, o, v in masks) + ")"
            legend.append(patches.Patch(label=f"{label}: {count} runs", **style))
    if "spectral_radius" in frame.columns and len(xs) > 1 and len(ys) > 1:
        # log(radius) changes sign at the boundary and is nearly straight across it.
        radius = (frame.pivot_table(index=y, columns=x, values="spectral_radius", aggfunc="first")
                  .reindex(index=ys, columns=xs).to_numpy(dtype=float))
        growth = numpy.log(radius)
        if numpy.nanmin(growth) < 0 < numpy.nanmax(growth):
            axis.contour(xs, ys, numpy.ma.masked_invalid(growth), levels=[0], colors="red", linewidths=2)
            legend.append(lines.Line2D([], [], color="red", linewidth=2,
                                       label="predicted stability boundary (spectral radius 1)"))
    best = best_run(frame, metric, kind, maximize)
    if best is not None:
        axis.plot([best[x]], [best[y]], "*", color="red", markeredgecolor="white", markersize=18)
        legend.append(lines.Line2D([], [], marker="*", color="red", markeredgecolor="white", markersize=12,
                                   linestyle="", label=best_label(best, metric, (x, y))))
    if legend:
        # Beneath the map, which it would hide.
        axis.legend(handles=legend, loc="upper center", bbox_to_anchor=(0.5, -0.12), fontsize="small")
    if axes.get(x, False):
        axis.set_xscale("log")
    if axes.get(y, False):
        axis.set_yscale("log")
    axis.set_xlabel(x)
    axis.set_ylabel(y)
    axis.set_title(f"{metric} over {x} and {y}")


def draw_line(axis, frame, axes, x, metric, masks=(), maximize=False, log_color=False, vmin=None, vmax=None):
    """The figure over one varied axis; runs drawn apart sit on the lower edge."""
    import matplotlib.transforms as transforms

    frame = fixed_at_first_values(frame, axes, (x,)).sort_values(x)
    kind = classify(frame, metric, masks)
    shown = frame[kind == "shown"]
    axis.plot(shown[x], shown[metric], "-o", color="tab:blue", markersize=4, label=metric)
    on_edge = transforms.blended_transform_factory(axis.transData, axis.transAxes)
    markers = {"diverged": ("x", "grey"), "unsettled": ("v", "darkorange"), "undefined": ("o", "grey"),
               "masked": ("s", "darkgrey")}
    for name, (marker, colour) in markers.items():
        runs = frame[kind == name]
        if name == "masked":
            axis.plot(runs[x], runs[metric], marker, color=colour, linestyle="",
                      label=f"breaks a limit: {len(runs)} runs" if len(runs) else None)
        elif len(runs):
            axis.plot(runs[x], numpy.full(len(runs), 0.02), marker, color=colour, linestyle="",
                      transform=on_edge, label=f"{APART[name]['label']}: {len(runs)} runs")
    best = best_run(frame, metric, kind, maximize)
    if best is not None:
        axis.plot([best[x]], [best[metric]], "*", color="red", markersize=16, linestyle="",
                  label=best_label(best, metric, (x,)))
    if log_color:
        axis.set_yscale("log")
    axis.set_ylim(vmin, vmax)
    if axes.get(x, False):
        axis.set_xscale("log")
    unit = unit_of(metric)
    axis.set_xlabel(x)
    axis.set_ylabel(f"{metric} ({unit})" if unit else metric)
    axis.set_title(f"{metric} over {x}")
    axis.legend(loc="best", fontsize="small")


def plot(frame, axes, x, y, metric, output=None, **options):
    import matplotlib
    if output is not None:
        matplotlib.use("svg" if output.suffix.lower() == ".svg" else "agg")
    import matplotlib.pyplot as pyplot

    figure, axis = pyplot.subplots(figsize=(8, 6.5), constrained_layout=True)
    if y is None:
        draw_line(axis, frame, axes, x, metric, **options)
    else:
        draw_heat_map(figure, axis, frame, axes, x, y, metric, **options)
    if output is None:
        pyplot.show()
    else:
        figure.savefig(output)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sweep", metavar="SWEEP.csv")
    parser.add_argument("--x", help="varied field for the horizontal axis (default: the only varied one)")
    parser.add_argument("--y", help="varied field for the vertical axis (without it: a line over --x)")
    parser.add_argument("--metric", required=True, help="figure to draw, a column of the CSV")
    parser.add_argument("--mask", action="append", default=[], metavar="'FIGURE<=VALUE'",
                        help="grey out the runs that break this limit (<=, >=, <, >; one or more)")
    parser.add_argument("--max", action="store_true", help="mark the run with the greatest figure, not the least")
    parser.add_argument("--log-color", action="store_true", help="a logarithmic colour scale (figures above 0)")
    parser.add_argument("--vmin", type=float, help="the colour scale's lower end")
    parser.add_argument("--vmax", type=float, help="the colour scale's upper end")
    parser.add_argument("-o", "--output", type=pathlib.Path, help="PNG or SVG to write (default: a window)")
    arguments = parser.parse_args(argv)
    if arguments.output is not None and arguments.output.suffix.lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    try:
        frame, axes = read_sweep(arguments.sweep)
        x, y = arguments.x, arguments.y
        if x is None:
            varied = [name for name in axes if frame[name].nunique() > 1] or list(axes)
            if len(varied) != 1:
                raise Refused(f"give --x (and --y for a heat map): {arguments.sweep} varies {', '.join(varied)}")
            x = varied[0]
        for name in (x, y):
            if name is not None and name not in axes:
                raise Refused(f"{name} is not a varied axis of {arguments.sweep} ({', '.join(axes)})")
        if x == y:
            raise Refused(f"--x and --y are both {x}")
        check_figure(arguments.metric, frame, axes, arguments.sweep)
        masks = [parse_mask(text, frame, axes, arguments.sweep) for text in arguments.mask]
        plot(frame, axes, x, y, arguments.metric, arguments.output, masks=masks, maximize=arguments.max,
             log_color=arguments.log_color, vmin=arguments.vmin, vmax=arguments.vmax)
    except Refused as error:
        print(f"plot_sweep: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
