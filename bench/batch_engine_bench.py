#!/usr/bin/python3
"""The batch engine's three figures, from whole processes of the real executable.

Usage: bench/batch_engine_bench.py [BUILD_DIR] [--quick]

1. Latency: a sweep of one run against `stagesim run` of it (median of 21 each).
2. Lanes: 16 runs of 125,000 steps on one thread against one run of 2,000,000
   steps, and against the divider's bound (BM_Throughput_Div_Lanes at the
   width of the variant the engine takes), beside that variant's kernels at 16
   lanes in process with the figures and without.
3. Threads: 1,000,000 runs of 100 steps with -j 1 and -j all cores, beside the
   machine's own ceiling: one -j 1 copy per core side by side, each a core's share.
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# With a target the figures come from one pass; without one a second pass
# takes them against the final value (see `stagesim sweep`).
ONE_PASS = ["--target", "0"]
DIVISIONS_PER_STEP = 22


def with_fields(path, out, **fields):
    lines = pathlib.Path(path).read_bytes().split(b"\r\n")
    for i, line in enumerate(lines):
        cells = line.split(b"\t")
        if cells and cells[0].decode("ascii", "replace") in fields:
            cells[2] = str(fields[cells[0].decode()]).encode()
            lines[i] = b"\t".join(cells)
    pathlib.Path(out).write_bytes(b"\r\n".join(lines))


def wall(command, repeats=1):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    build = pathlib.Path(args[0] if args else ROOT / "build").resolve()
    stagesim = str(build / "apps" / "stagesim")
    cores = os.cpu_count() or 1
    example = ROOT / "examples" / "IN_FM.txt"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        # 1. One run, as a sweep and as a run.
        run_s = wall([stagesim, "run", str(example), "-o", str(tmp / "one.xls")], 21)
        sweep_s = wall([stagesim, "sweep", str(example), "--vary", "position_gain=20:20:1", *ONE_PASS,
                        "-o", str(tmp / "one.csv")], 21)
        print(f"1. one run: stagesim run {run_s * 1e3:.2f} ms, a sweep of it {sweep_s * 1e3:.2f} ms "
              f"(+{(sweep_s - run_s) * 1e3:.2f} ms; median of 21 processes)")

        # 2. Lanes on one thread against one long run.
        long_run = tmp / "long.txt"
        with_fields(example, long_run, step_count=2_000_000, output_interval=2_000_000)
        run_long_s = wall([stagesim, "run", str(long_run), "-o", str(tmp / "long.xls")], 3)
        short_runs = tmp / "short.txt"
        with_fields(example, short_runs, step_count=125_000, output_interval=125_000)
        sweep16_s = wall([stagesim, "sweep", str(short_runs), "--vary", "position_gain=10:30:16", *ONE_PASS,
                          "-j", "1", "-o", str(tmp / "16.csv")], 3)
        # The divider at the width of the variant the engine takes, and in
        # the same process that variant's lanes without figures and with.
        lanes_filter = "BM_Throughput_Div_Lanes|BM_Lanes_16x125k_With"
        bench = json.loads(subprocess.run([str(build / "bench" / "stage_benchmarks"), "--benchmark_format=json",
                                           f"--benchmark_filter={lanes_filter}"],
                                          check=True, capture_output=True, text=True).stdout)
        variant, bits = bench["context"]["lane_kernels"], bench["context"]["lane_vector_bits"]
        figures = {b["name"]: b for b in bench["benchmarks"] if "error_occurred" not in b}
        division_ns = figures[f"BM_Throughput_Div_Lanes/{bits}"]["ns_per_op"] * 1e9
        bound_s = 16 * 125_000 * DIVISIONS_PER_STEP * division_ns * 1e-9
        print(f"2. 16 x 125,000 steps on -j 1: {sweep16_s:.3f} s, one 2,000,000-step run "
              f"{run_long_s:.3f} s: {run_long_s / sweep16_s:.2f} x its rate; the divider's bound "
              f"{bound_s:.3f} s in {bits}-bit lanes ({bound_s / sweep16_s * 100:.0f} % of it reached)")
        bound_ns = DIVISIONS_PER_STEP * division_ns
        for kind in ("WithoutFigures", "WithFigures"):
            name = f"BM_Lanes_16x125k_{kind}/{variant}/16/real_time"
            if name in figures:
                ns = figures[name]["ns_per_run_step"] * 1e9
                print(f"   in process, {variant} kernels at 16 lanes, {kind}: {ns:.2f} ns a run step, "
                      f"{bound_ns / ns * 100:.0f} % of the bound ({bound_ns:.2f} ns)")

        # 3. Many short runs over threads.
        hundred = tmp / "hundred.txt"
        with_fields(example, hundred, step_count=100, output_interval=100)
        total = 100_000 if quick else 1_000_000
        side = int(round(total ** 0.5))
        vary = ["--vary", f"position_gain=10:30:{side}", "--vary", f"velocity_gain=0.01:0.1:{side}",
                *ONE_PASS]
        one_s = wall([stagesim, "sweep", str(hundred), *vary, "-j", "1", "-o", str(tmp / "j1.csv")])
        all_s = wall([stagesim, "sweep", str(hundred), *vary, "-j", str(cores),
                      "-o", str(tmp / "jall.csv")])
        # The machine's ceiling: every core running its own share, as separate processes.
        start = time.perf_counter()
        copies = [subprocess.Popen([stagesim, "sweep", str(hundred), *vary, "-j", "1",
                                    "--shard", f"{k}/{cores}", "-o", str(tmp / f"s{k}.csv")],
                                   stdout=subprocess.DEVNULL) for k in range(cores)]
        for c in copies:
            c.wait()
        ceiling_s = time.perf_counter() - start
        print(f"3. {total:,} runs of 100 steps: -j 1 {one_s:.2f} s, -j {cores} {all_s:.2f} s "
              f"({one_s / all_s:.2f} x, {one_s / all_s / cores:.2f} per core); {cores} copies side "
              f"by side {ceiling_s:.2f} s ({one_s / ceiling_s:.2f} x: the machine's ceiling; "
              f"-j {cores} reaches {ceiling_s / all_s * 100:.0f} % of it)")


if __name__ == "__main__":
    main()
