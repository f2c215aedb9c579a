#!/usr/bin/python3
"""The three benchmarks of `stagesim tune`, printed as Markdown for the README.

Usage: bench/tune_benchmarks.py [BUILD_DIR] [--scipy-seconds S] [--repeats N] [--scipy-seeds 1,2,...]
                                 [--jobs N] [--speed-only]
       (default: build, 300, 3, 1, every core)

1. Quality: on examples/IN_FM.txt, position_gain 0.01 to 400 and velocity_gain
   1e-4 to 200 (both log), tune with a budget of 3 % of a 300 x 300 log sweep
   of the same ranges must meet the requirements and do at least as well as
   the sweep's best run that meets them; for the settling time, for the ITAE
   where the figures have it, and for a robust case (friction 2 to 6 N).
2. Speed: runs per second inside tune against `stagesim sweep`'s, in turns, and run
   steps per second (the sweep's runs that diverge end early; tune's nearly all run whole).
3. Against a script: SciPy's differential_evolution with its default
   settings calling `stagesim run` and computing the figures from each
   table, against the target, until it does as well as tune's best measured
   the same way (only when SciPy is installed).

Figure names come from the sweep CSV's header, so the newer names (the
current peak after the first sample, the ITAE, a target) are used where the
build has them.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy
import pandas

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "IN_FM.txt"
RANGES = {"position_gain": (0.01, 400.0), "velocity_gain": (1e-4, 200.0)}
GRID = 300
BUDGET_SHARE = 0.03
FRICTION = (2.0, 6.0, 5)


def stagesim(build):
    return pathlib.Path(build) / "apps" / ("stagesim.exe" if os.name == "nt" else "stagesim")


def sweep(exe, folder, target, extra_axes=(), name="sweep.csv", jobs=None):
    path = pathlib.Path(folder) / name
    arguments = [str(exe), "sweep", str(EXAMPLE)]
    if jobs:
        arguments += ["-j", str(jobs)]
    if target is not None:  # the sweep's best must be judged as tune judges
        arguments += ["--target", str(target)]
    for field, (low, high) in RANGES.items():
        arguments += ["--vary", f"{field}={low}:{high}:{GRID}:log"]
    arguments += [argument for axis in extra_axes for argument in ("--vary", axis)]
    started = time.monotonic()
    subprocess.run(arguments + ["-o", str(path)], check=True)
    seconds = time.monotonic() - started
    return pandas.read_csv(path, comment="#", float_precision="round_trip"), seconds


def tune(exe, objective, requirements, budget, target, robust=None, population=None, seed=1, history=None,
         jobs=None):
    arguments = [str(exe), "tune", str(EXAMPLE), "--minimize", objective, "--budget", str(budget), "--json",
                 "--seed", str(seed)]
    if jobs:
        arguments += ["-j", str(jobs)]
    if history:
        arguments += ["--history", str(history)]
    for field, (low, high) in RANGES.items():
        arguments += ["--vary", f"{field}={low}:{high}:log"]
    for figure, bound in requirements:
        arguments += ["--require", f"{figure}<={bound}"]
    if target is not None:
        arguments += ["--target", str(target)]
    if robust:
        arguments += ["--robust", robust]
    if population:
        arguments += ["--population", str(population)]
    started = time.monotonic()
    run = subprocess.run(arguments, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if run.returncode not in (0, 3):
        raise RuntimeError(f"tune failed ({run.returncode}): {run.stderr.strip()}")
    return json.loads(run.stdout), seconds


def example_field(name):
    """A field's value in the example (name, unit, value, comment, tab-separated)."""
    for line in EXAMPLE.read_bytes().split(b"\r\n"):
        fields = line.split(b"\t")
        if fields[0] == name.encode():
            return float(fields[2])
    raise KeyError(name)


def sweep_run_steps(frame):
    """The steps the sweep's runs took: a diverged run ends where it diverged (the engine looks at
    most 256 steps later, which is under 0.2 % of this grid's steps)."""
    step_count, time_step = example_field("step_count"), example_field("time_step")
    diverged = frame["diverged"] == 1
    to_divergence = (frame["diverged_at_s"] / time_step).round().clip(upper=step_count)
    return float(to_divergence.where(diverged, step_count).sum())


def tune_run_steps(history):
    """At least the steps tune's runs took: a candidate whose figures are empty diverged and is
    counted as no steps at all (from 1 % of them to 9 % where restarts begin at random points),
    the others as the whole run."""
    frame = pandas.read_csv(history, comment="#")
    return float(frame["stage_final_mm"].notna().sum() * example_field("step_count"))


def supports_target(exe):
    run = subprocess.run([str(exe), "tune", str(EXAMPLE), "--vary", "position_gain=1:2", "--minimize",
                          "stage_settling_time_s", "--target", "0", "--budget", "0"],
                         capture_output=True, text=True)
    return "--target:" not in run.stderr


def best_of_sweep(frame, objective, requirements, by=None):
    """The sweep's best feasible objective; with by, the worst case over the by axis per grid point."""
    keys = list(RANGES)
    frame = frame.copy()
    ok = frame["diverged"] == 0
    for figure, bound in requirements:
        ok &= frame[figure] <= bound
    ok &= frame[objective].notna()
    frame["ok"] = ok
    if by is not None:
        grouped = frame.groupby(keys)
        worst = grouped.agg(ok=("ok", "all"), value=(objective, "max"))
        feasible = worst[worst["ok"]]
        return feasible["value"].min() if len(feasible) else None
    feasible = frame[frame["ok"]]
    return feasible[objective].min() if len(feasible) else None


SEEDS = range(1, 6)


def quality(exe, folder, names, target):
    """Each case with five seeds: how many do at least as well as the sweep."""
    current = names["current"]
    requirements = [("stage_overshoot_percent", 10), (current, 20)]
    frame, sweep_seconds = sweep(exe, folder, target)
    low, high, count = FRICTION
    robust_axis = f"friction_force={low}:{high}:{count}"
    robust_frame, _ = sweep(exe, folder, target, [robust_axis], "robust.csv")
    cases = [("settling time", "stage_settling_time_s", frame, None)]
    if names["itae"]:
        cases.append(("ITAE", names["itae"], frame, None))
    cases.append((f"settling time, friction {low:g} to {high:g} N ({count} values)", "stage_settling_time_s",
                  robust_frame, robust_axis))
    print("| case | sweep best | sweep runs | tune, median of 5 seeds (best, worst) | tune runs | share | "
          "seeds meeting the requirements | seeds at least as good |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    first = None
    for label, objective, swept_frame, robust in cases:
        runs = len(swept_frame)
        swept = best_of_sweep(swept_frame, objective, requirements, by="friction_force" if robust else None)
        reports = [tune(exe, objective, requirements, int(runs * BUDGET_SHARE), target, robust=robust, seed=seed)
                   for seed in SEEDS]
        values = [r[0]["objective"]["value"] for r in reports]
        defined = sorted(v for v in values if v is not None)
        meets = sum(r[0]["feasible"] for r in reports)
        good = sum(v is not None and swept is not None and v <= swept for v in values)
        median = defined[len(defined) // 2] if defined else float("nan")
        print(f"| {label} (`{objective}`) | {swept:.6g} | {runs:,} | {median:.6g} ({defined[0]:.6g}, "
              f"{defined[-1]:.6g}) | {reports[0][0]['runs']:,} | {100 * reports[0][0]['runs'] / runs:.1f} % | "
              f"{meets} of 5 | {good} of 5 |")
        if first is None:
            first = (objective, runs, sweep_seconds, reports[0][0], reports[0][1])
    return first


def speed(exe, folder, names, target, repeats, jobs=None):
    """Runs per second of tune against the sweep's, measured in turns so that both see the same load;
    and run steps per second, since a tenth of the sweep's runs diverge in their first steps while
    nearly all of tune's run to the end."""
    objective = "stage_settling_time_s"
    requirements = [("stage_overshoot_percent", 10), (names["current"], 20)]
    runs = GRID * GRID
    # The default twice: with the quality benchmark's budget, where every
    # generation has 60 runs, and with a larger one, where IPOP's restarts
    # grow the population. Then 256 and two whole rounds of eight lanes on
    # every thread: a generation that fills the machine, which 256 does only
    # on 16 threads.
    filling = 16 * (jobs or os.cpu_count() or 1)
    cases = [(None, int(runs * BUDGET_SHARE)), (None, 40000)] + [(p, 40000) for p in sorted({filling, 256})]
    rows = {"sweep": [], **{case: [] for case in cases}}
    ratios = {case: [] for case in cases}
    step_ratios = {case: [] for case in cases}
    # A seed's candidates are the same on every turn, so one history tells every turn's steps.
    tune_steps = {}
    for population, budget in cases:
        history = pathlib.Path(folder) / "history.csv"
        tune(exe, objective, requirements, budget, target, population=population, history=history, jobs=jobs)
        tune_steps[population, budget] = tune_run_steps(history)
    sweep_steps = None
    for _ in range(repeats):
        frame, sweep_seconds = sweep(exe, folder, target, jobs=jobs)
        sweep_steps = sweep_run_steps(frame)
        sweep_rate = runs / sweep_seconds
        rows["sweep"].append((runs, sweep_seconds, sweep_rate, sweep_steps / sweep_seconds))
        for population, budget in cases:
            report, _ = tune(exe, objective, requirements, budget, target, population=population, jobs=jobs)
            steps_rate = tune_steps[population, budget] / report["time_s"]
            rows[population, budget].append((report["runs"], report["time_s"], report["runs_per_s"], steps_rate))
            ratios[population, budget].append(report["runs_per_s"] / sweep_rate)
            step_ratios[population, budget].append(steps_rate / (sweep_steps / sweep_seconds))

    def span(values, form):
        return form.format(min(values)) if min(values) == max(values) else \
            (form + " to " + form).format(min(values), max(values))

    step_count = example_field("step_count")
    print()
    where = f"-j {jobs}" if jobs else "every core"
    print(f"Speed, {repeats} turns of a sweep and the tunes on {where} (ranges over the turns); the sweep's runs take "
          f"{sweep_steps / runs / step_count:.3f} of a whole run's steps on average, tune's at least "
          + ", ".join(f"{tune_steps[case] / (rows[case][0][0] * step_count):.3f}" for case in cases) + ":")
    print()
    print("| what | runs | wall time | runs/s | x sweep | M run steps/s | x sweep |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    what = {"sweep": "`stagesim sweep` 300 x 300",
            cases[0]: "`stagesim tune`, default population (60 runs a generation)",
            cases[1]: "`stagesim tune`, default population, budget 40,000 (restarts grow it)",
            **{case: f"`stagesim tune`, population {case[0]}" + (" (16 a thread)" if case[0] == filling else "")
               for case in cases[2:]}}
    for key in ["sweep"] + cases:
        measured = rows[key]
        ratio = "1.00" if key == "sweep" else span(ratios[key], "{:.2f}")
        step_ratio = "1.00" if key == "sweep" else span(step_ratios[key], "{:.2f}")
        print(f"| {what[key]} | {span([m[0] for m in measured], '{:,}')} | "
              f"{span([m[1] for m in measured], '{:.2f}')} s | {span([m[2] for m in measured], '{:,.0f}')} | {ratio} | "
              f"{span([m[3] / 1e6 for m in measured], '{:,.0f}')} | {step_ratio} |")


def scipy_race(exe, folder, report, tune_seconds, limit_s, target, every_step, seed):
    """differential_evolution over `stagesim run`, as a user would script it today: its default settings,
    one process at a time, the figures computed from each result table against the target. The table
    has the example's rows (one every 20 steps), or with every_step a row at every step, so that its
    figures are tune's own."""
    try:
        from scipy.optimize import differential_evolution
    except ImportError:
        print("\nSciPy is not installed: the third benchmark is skipped.")
        return
    params = pathlib.Path(folder) / "candidate.txt"
    table = pathlib.Path(folder) / "candidate.xls"
    lines = EXAMPLE.read_bytes().split(b"\r\n")
    goal = 0.0 if target is None else float(target)

    def figures(gains):
        candidate = list(lines)
        changes = [(12, gains[0]), (13, gains[1])] + ([(21, 1)] if every_step else [])
        for line, value in changes:
            fields = candidate[line].split(b"\t")
            fields[2] = repr(value).encode() if isinstance(value, int) else repr(float(value)).encode()
            candidate[line] = b"\t".join(fields)
        params.write_bytes(b"\r\n".join(candidate))
        subprocess.run([str(exe), "run", str(params), "-o", str(table)], check=True)
        data = pandas.read_csv(table, sep="\t", encoding="shift_jis").to_numpy()
        time_s, stage, current = data[:, 0], data[:, 2], data[:, 3]
        if not numpy.all(numpy.isfinite(data)):
            return None
        initial = stage[0]
        step = goal - initial
        if step == 0:
            return None
        overshoot = max(0.0, numpy.max((stage - goal) * numpy.sign(step)) / abs(step) * 100)
        outside = numpy.nonzero(numpy.abs(stage - goal) > 0.02 * abs(step))[0]
        if not len(outside):
            settling = time_s[0]
        elif outside[-1] + 1 < len(time_s) and time_s[outside[-1] + 1] <= 0.9 * time_s[-1]:
            settling = time_s[outside[-1] + 1]
        else:
            settling = None  # still outside the band in the run's last tenth
        # The second row's current carries the first step's kick; the figure leaves it out.
        return settling, overshoot, numpy.max(numpy.abs(current[2:]))

    def cost_of(result):
        if result is None or result[0] is None:
            return 10.0
        settling, overshoot, peak = result
        penalty = max(0.0, overshoot - 10) / 10 + max(0.0, peak - 20) / 20
        return settling + (1.0 + penalty if penalty > 0 else 0.0)

    # Tune's best measured the script's way: the value the script has to reach.
    values = report["values"]
    target_value = cost_of(figures([values["position_gain"], values["velocity_gain"]]))
    started = time.monotonic()
    reached = {"at": None, "best": numpy.inf, "evaluations": 0}

    def cost(log_gains):
        reached["evaluations"] += 1
        value = cost_of(figures(10.0 ** numpy.asarray(log_gains)))
        if value < reached["best"]:
            reached["best"] = value
        if value <= target_value and reached["at"] is None:
            reached["at"] = time.monotonic() - started
        return value

    def stop_when_done(*_args, **_kwargs):
        return reached["at"] is not None or time.monotonic() - started > limit_s

    bounds = [tuple(numpy.log10(RANGES[name])) for name in RANGES]
    outcome = differential_evolution(cost, bounds, seed=seed, callback=stop_when_done)
    spent = time.monotonic() - started
    what = (f"SciPy {__import__('scipy').__version__} `differential_evolution` + `stagesim run`, "
            f"{'a row at every step' if every_step else 'the rows of the example (every 20 steps)'}, seed {seed}")
    if reached["at"] is not None:
        print(f"| {what} | {target_value:.6g} (tune's) | {reached['at']:.1f} s | "
              f"{reached['evaluations']:,} | {reached['at'] / tune_seconds:.0f} |")
    else:
        if spent > limit_s:
            print(f"| {what} | {reached['best']:.6g} (not tune's {target_value:.6g} within the time limit) | "
                  f"> {spent:.0f} s | {reached['evaluations']:,} | > {spent / tune_seconds:.0f} |")
        else:
            print(f"| {what} | {reached['best']:.6g} (converged, never tune's {target_value:.6g}) | "
                  f"{spent:.1f} s | {reached['evaluations']:,} | never |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--scipy-seconds", type=float, default=300, help="time given to SciPy at most")
    parser.add_argument("--repeats", type=int, default=3, help="turns of the speed benchmark")
    parser.add_argument("--scipy-seeds", type=lambda text: [int(seed) for seed in text.split(",")], default=[1],
                        help="seeds of differential_evolution, comma-separated (default 1)")
    parser.add_argument("--jobs", type=int, default=None,
                        help="-j of the speed benchmark's sweep and tunes (default: every core)")
    parser.add_argument("--speed-only", action="store_true", help="only the speed benchmark")
    arguments = parser.parse_args()
    exe = stagesim(arguments.build)
    with tempfile.TemporaryDirectory() as folder:
        header = subprocess.run([str(exe), "sweep", str(EXAMPLE), "--vary", "position_gain=1:1:1"],
                                capture_output=True, text=True, check=True).stdout.splitlines()[1].split(",")
        names = {"current": "current_peak_after_first_a" if "current_peak_after_first_a" in header
                 else "current_peak_abs_a",
                 "itae": "stage_itae" if "stage_itae" in header else None}
        target = 0 if supports_target(exe) else None
        print(f"CPU: {os.cpu_count()} cores; figures: {names['current']}, "
              f"{names['itae'] or 'no ITAE in this build'}, target {'0' if target is not None else 'none in this build'}")
        print()
        if arguments.speed_only:
            speed(exe, folder, names, target, arguments.repeats, arguments.jobs)
            return 0
        first = quality(exe, folder, names, target)
        speed(exe, folder, names, target, arguments.repeats, arguments.jobs)
        _, _, _, report, seconds = first
        if report["feasible"]:
            print()
            print(f"Against tune's run above, seed 1, {seconds:.2f} s for the whole command: SciPy's default "
                  "settings (popsize 15, tol 0.01, polish, workers 1), until its figure is as good as "
                  "tune's best measured the same way")
            print()
            print("| what | objective reached | wall time | evaluations | x tune's time |")
            print("|---|---:|---:|---:|---:|")
            for every_step in (False, True):
                for seed in arguments.scipy_seeds:
                    scipy_race(exe, folder, report, seconds, arguments.scipy_seconds, target, every_step, seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
