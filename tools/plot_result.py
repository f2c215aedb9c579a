#!/usr/bin/python3
"""Plot stagesim result tables (the OUT_M.xls format).

Three panels over a shared time axis: nut and stage position, control
current, nut and stage velocity. Several tables are overlaid, with a legend
naming each file.
"""

import argparse
import pathlib
import sys

import pandas

# The header's Shift-JIS titles need a CJK font to draw, so the columns are
# taken by position and named here.
COLUMNS = ["time_s", "nut_mm", "stage_mm", "current_a", "nut_velocity_mm_s", "stage_velocity_mm_s"]
HEADER_BYTES = bytes.fromhex(
    "8E9E8AD4287329 09 C5AFC495CF88CA286D6D29 09 BDC3B0BCDE95CF88CA286D6D29 09"
    " 90A78CE4936497AC284129 09 C5AFC491AC9378286D6D2F7329 09 BDC3B0BCDE91AC9378286D6D2F7329"
)


class NotATable(Exception):
    pass


def read_table(path):
    """The table's six columns as floats; NotATable when it is no result table."""
    try:
        with open(path, "rb") as table:
            first_line = table.readline().rstrip(b"\r\n")
    except OSError as error:
        raise NotATable(f"cannot read {path}: {error.strerror}") from error
    if first_line != HEADER_BYTES:
        raise NotATable(f"{path}:1: not a result table: the first line is not its header")
    try:
        frame = pandas.read_csv(path, sep="\t", encoding="cp932", header=0, names=COLUMNS,
                                dtype=float, na_filter=True, keep_default_na=False,
                                na_values=["nan", "-nan"])
    except (ValueError, pandas.errors.ParserError) as error:
        raise NotATable(f"{path}: not a result table: {error}") from error
    if frame.empty:
        raise NotATable(f"{path}:2: no rows after the header")
    return frame


def plot(tables, output=None):
    import matplotlib
    if output is not None:
        matplotlib.use("svg" if output.suffix.lower() == ".svg" else "agg")
    import matplotlib.pyplot as pyplot

    figure, (position, current, velocity) = pyplot.subplots(
        3, 1, sharex=True, figsize=(8, 8), constrained_layout=True)
    several = len(tables) > 1
    for name, frame in tables:
        label = f"{name}: " if several else ""
        lines = position.plot(frame.time_s, frame.stage_mm, label=f"{label}stage")
        position.plot(frame.time_s, frame.nut_mm, linestyle="--", color=lines[0].get_color(),
                      label=f"{label}nut")
        current.plot(frame.time_s, frame.current_a, color=lines[0].get_color(), label=name)
        velocity.plot(frame.time_s, frame.stage_velocity_mm_s, color=lines[0].get_color(),
                      label=f"{label}stage")
        velocity.plot(frame.time_s, frame.nut_velocity_mm_s, linestyle="--",
                      color=lines[0].get_color(), label=f"{label}nut")
    position.set_ylabel("position (mm)")
    current.set_ylabel("control current (A)")
    velocity.set_ylabel("velocity (mm/s)")
    velocity.set_xlabel("time (s)")
    for axes in (position, current, velocity):
        axes.grid(True, alpha=0.3)
    position.legend(fontsize="small")
    velocity.legend(fontsize="small")
    if several:
        current.legend(fontsize="small")
    if output is None:
        pyplot.show()
    else:
        figure.savefig(output)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Plot stagesim result tables: position, current and velocity over time.")
    parser.add_argument("results", nargs="+", metavar="RESULT", help="result table (OUT_M.xls format)")
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="figure to write, PNG or SVG by its suffix (default: open a window)")
    arguments = parser.parse_args(argv)
    if arguments.output is not None and arguments.output.suffix.lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    try:
        tables = [(pathlib.Path(path).name, read_table(path)) for path in arguments.results]
    except NotATable as error:
        print(f"plot_result: {error}", file=sys.stderr)
        return 1
    plot(tables, arguments.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
