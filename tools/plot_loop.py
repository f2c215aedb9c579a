#!/usr/bin/python3
"""Bode plot and pole map of a loop that `stagesim stability` analysed.

Takes the report of `stagesim stability PARAMS --json` and the frequency
response that `--bode` wrote: magnitude and phase over frequency with the
gain and phase margins marked, the closed-loop poles on the unit circle, and
a close-up around the dominant mode, named.
"""

import argparse
import json
import math
import pathlib
import sys

import numpy
import pandas

BODE_COLUMNS = ["frequency_hz", "magnitude_db", "phase_deg"]


class NotALoop(Exception):
    pass


def read_report(path):
    try:
        with open(path, encoding="utf-8") as text:
            report = json.load(text)
    except OSError as error:
        raise NotALoop(f"cannot read {path}: {error.strerror}") from error
    except ValueError as error:
        raise NotALoop(f"{path}: not a stability report: {error}") from error
    if not isinstance(report, dict) or "defined" not in report:
        raise NotALoop(f"{path}: not a stability report of stagesim stability --json")
    if not report["defined"]:
        raise NotALoop(f"{path}: the loop is not defined: {report.get('reason', '?')}")
    return report


def read_bode(path):
    try:
        with open(path, encoding="utf-8") as csv:
            header = csv.readline().strip()
    except OSError as error:
        raise NotALoop(f"cannot read {path}: {error.strerror}") from error
    if header != ",".join(BODE_COLUMNS):
        raise NotALoop(f"{path}:1: not a frequency response of stagesim stability --bode")
    frame = pandas.read_csv(path, dtype=float)
    if frame.empty:
        raise NotALoop(f"{path}:2: no points after the header")
    return frame


def nearest_minus_180(phase_deg):
    """The line -180 + 360 k nearest to an unwrapped phase."""
    return -180 + 360 * round((phase_deg + 180) / 360)


def mode_label(mode):
    if mode["pair"]:
        return f"{mode['natural_frequency_hz']:.4g} Hz, damping {mode['damping_ratio']:.3g}"
    return f"real, z = {mode['re']:.6g}"


def plot(report, bode, output=None):
    import matplotlib
    if output is not None:
        matplotlib.use("svg" if output.suffix.lower() == ".svg" else "agg")
    import matplotlib.pyplot as pyplot

    figure, ((magnitude, whole), (phase, close)) = pyplot.subplots(
        2, 2, figsize=(12, 8), constrained_layout=True, gridspec_kw={"width_ratios": [3, 2]})
    f = bode.frequency_hz.to_numpy()
    magnitude.semilogx(f, bode.magnitude_db, color="tab:blue")
    magnitude.axhline(0, color="grey", linewidth=0.8)
    magnitude.set_ylabel("|L| (dB)")
    phase.semilogx(f, bode.phase_deg, color="tab:blue")
    phase.set_ylabel("phase of L (deg)")
    phase.set_xlabel("frequency (Hz)")
    magnitude.sharex(phase)

    gm, pm = report.get("gain_margin"), report.get("phase_margin")
    if gm is not None and gm["frequency_hz"] is not None:
        at = gm["frequency_hz"]
        level = numpy.interp(math.log(at), numpy.log(f), bode.magnitude_db)
        magnitude.plot([at, at], [level, 0], color="tab:red", linewidth=2)
        magnitude.annotate(f"gain margin {gm['db']:.3g} dB\nat {at:.5g} Hz", (at, level / 2),
                           xytext=(-8, 0), textcoords="offset points", ha="right", color="tab:red")
        phase.axvline(at, color="tab:red", linestyle=":", linewidth=1)
    if pm is not None and pm["frequency_hz"] is not None:
        at = pm["frequency_hz"]
        level = numpy.interp(math.log(at), numpy.log(f), bode.phase_deg)
        base = nearest_minus_180(level - pm["degrees"])
        phase.axhline(base, color="grey", linewidth=0.8)
        phase.plot([at, at], [base, level], color="tab:green", linewidth=2)
        phase.annotate(f"phase margin {pm['degrees']:.3g} deg\nat {at:.5g} Hz", (at, (base + level) / 2),
                       xytext=(8, 0), textcoords="offset points", color="tab:green")
        magnitude.axvline(at, color="tab:green", linestyle=":", linewidth=1)
    # What the model options put in the loop, and the bound a current limit sets.
    in_loop = ""
    if report.get("control_delay_steps"):
        in_loop += f", a control delay of {report['control_delay_steps']} steps"
    if report.get("derivative_filter"):
        in_loop += f", the derivative filter (a = {report['derivative_filter']['coefficient']:.6g})"
    magnitude.set_title(f"open loop L(z): {report['feedback'].replace('_', ' ')} fed back, "
                        f"time_step {report['time_step_s']:g} s{in_loop}")

    poles = [complex(p["re"], p["im"]) for p in report["poles"]]
    dominant = report["dominant_mode"]
    dominant_z = complex(dominant["re"], dominant["im"])
    circle = numpy.exp(1j * numpy.linspace(0, 2 * math.pi, 721))
    for axis in (whole, close):
        axis.plot(circle.real, circle.imag, color="grey", linewidth=0.8)
        axis.plot([p.real for p in poles], [p.imag for p in poles], "x", color="tab:blue", markersize=9)
        axis.set_aspect("equal")
        axis.set_xlabel("Re z")
    whole.set_ylabel("Im z")
    verdict = report["verdict"]
    title = f"closed-loop poles: {verdict}\nspectral radius {report['spectral_radius']:.9g} per step"
    if in_loop:
        title = f"{len(poles)} " + title
    if report.get("current_limit"):
        title += f"\nholds while {report['current_limit']['holds_while']}"
    whole.set_title(title)
    whole.set_xlim(-1.25, 1.25)
    whole.set_ylim(-1.25, 1.25)

    # Near z = 1 at fast sampling the poles crowd together: the close-up
    # shows the dominant one against the circle.
    span = max(abs(dominant_z - 1), abs(abs(dominant_z) - 1), 1e-6) * 1.5
    close.set_xlim(dominant_z.real - span, dominant_z.real + span)
    close.set_ylim(dominant_z.imag - span, dominant_z.imag + span)
    close.plot([dominant_z.real], [dominant_z.imag], "o", markerfacecolor="none", color="tab:red", markersize=14)
    name = "dominant" if verdict != "unstable" else "fastest-growing"
    close.annotate(f"{name}: {mode_label(dominant)}", (dominant_z.real, dominant_z.imag),
                   xytext=(0, -28), textcoords="offset points", ha="center", color="tab:red")
    close.set_title("close-up of the dominant mode")
    if output is None:
        pyplot.show()
    else:
        figure.savefig(output)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report", metavar="STABILITY.json", help="what stagesim stability --json printed")
    parser.add_argument("bode", metavar="BODE.csv", help="what stagesim stability --bode wrote")
    parser.add_argument("-o", "--output", type=pathlib.Path, help="PNG or SVG to write (default: a window)")
    arguments = parser.parse_args(argv)
    if arguments.output is not None and arguments.output.suffix.lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    try:
        report = read_report(arguments.report)
        bode = read_bode(arguments.bode)
    except NotALoop as error:
        print(f"plot_loop: {error}", file=sys.stderr)
        return 1
    plot(report, bode, arguments.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
