#!/usr/bin/python3
"""How a sweep's throughput grows with lanes per batch and with threads.

Usage: bench/sweep_scaling.py [BUILD_DIR]   (default: build)

Lanes come from the benchmark BM_Sweep_Lanes (one thread); threads from
whole `stagesim sweep` runs of 24,000 runs of 20,000 steps each (about 16 s
on one thread). For comparison it also times a single-thread sweep of one
core's share of the runs alone, then one copy per core side by side: what
the machine itself gives independent processes of this code.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
DIVISIONS_PER_STEP = 22  # sensor 1, control law 1, four stages of 4, four increments of 1
RUNS = 24_000
STEPS = 20_000


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    output = subprocess.run([str(build / "bench" / "stage_benchmarks"), "--benchmark_format=json",
                             "--benchmark_filter=BM_Sweep_Lanes|BM_Step_Fast|BM_Throughput_Div_Lanes"],
                            check=True, capture_output=True, text=True).stdout
    report = json.loads(output)
    results = {b["name"]: b for b in report["benchmarks"] if "error_occurred" not in b}
    single_ns = results["BM_Step_Fast"]["ns_per_step"] * 1e9
    print(f"One run alone: {single_ns:.1f} ns per step ({1e9 / single_ns / 1e6:.2f} M steps/s)")
    # The divider at the width of the lanes the engine takes here.
    bits = report["context"]["lane_vector_bits"]
    if f"BM_Throughput_Div_Lanes/{bits}" in results:
        division_ns = results[f"BM_Throughput_Div_Lanes/{bits}"]["ns_per_op"] * 1e9
        floor_ns = division_ns * DIVISIONS_PER_STEP
        print(f"The divider alone: {division_ns:.2f} ns per division in {bits}-bit lanes "
              f"({report['context']['lane_kernels']}); a step's "
              f"{DIVISIONS_PER_STEP} divisions keep a lane step above {floor_ns:.1f} ns, "
              f"{single_ns / floor_ns:.2f} x the single run at most")
    print()
    print("| runs per batch | ns per run step | M run steps/s per core | x single run |")
    print("|---:|---:|---:|---:|")
    for lanes in (1, 2, 4, 8, 16):
        ns = results[f"BM_Sweep_Lanes/{lanes}/real_time"]["ns_per_run_step"] * 1e9
        print(f"| {lanes} | {ns:.1f} | {1e3 / ns:.2f} | {single_ns / ns:.2f} |")

    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as folder:
        def sweep_command(runs, jobs, name):
            return [str(build / "apps" / "stagesim"), "sweep", str(ROOT / "examples" / "IN_FM.txt"),
                    "--vary", f"position_gain=5:40:{runs}", "--vary", f"step_count={STEPS}:{STEPS}:1",
                    "--target", "0",  # one pass a run: without a target each run is made twice
                    "-j", str(jobs), "-o", os.path.join(folder, name)]

        threads = sorted({1, 2, 4, 8, cores} & set(range(1, cores + 1)))
        print(f"\n| threads | wall time | M run steps/s | per thread, x one thread |")
        print("|---:|---:|---:|---:|")
        base_rate = None
        for jobs in threads:
            started = time.monotonic()
            subprocess.run(sweep_command(RUNS, jobs, "sweep.csv"), check=True)
            seconds = time.monotonic() - started
            rate = RUNS * STEPS / seconds
            base_rate = base_rate or rate
            print(f"| {jobs} | {seconds:.2f} s | {rate / 1e6:.1f} | {rate / base_rate / jobs:.2f} |")

        share = RUNS // cores
        started = time.monotonic()
        subprocess.run(sweep_command(share, 1, "alone.csv"), check=True)
        alone = time.monotonic() - started
        started = time.monotonic()
        copies = [subprocess.Popen(sweep_command(share, 1, f"copy{i}.csv")) for i in range(cores)]
        if any(copy.wait() != 0 for copy in copies):
            sys.exit("a side-by-side sweep failed")
        side_by_side = time.monotonic() - started
        print(f"\nThe machine's own ceiling: one single-thread sweep of {share} runs takes {alone:.2f} s alone, "
              f"{side_by_side:.2f} s with {cores} copies side by side ({alone / side_by_side:.2f} per core).")


if __name__ == "__main__":
    main()
