#!/usr/bin/python3
"""Runs the benchmarks and prints the performance table (Markdown).

Usage: bench/run_benchmarks.py [BUILD_DIR]   (default: build)

Every ratio compares the product's fast path with the literal baseline in
the same run on the same machine. Peak memory is read off whole runs of
`stagesim run` for a short and a long run.
"""

import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile

import critical_path

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "tests" / "fixtures" / "golden" / "base_lf" / "IN_FM.txt"


def cpu_model():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def run_benchmarks(executable):
    output = subprocess.run([str(executable), "--benchmark_format=json",
                             "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                            check=True, capture_output=True, text=True).stdout
    results = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        results[entry["run_name"]] = entry
    return results


def ns_per(entry, counter):
    if counter in entry:
        return entry[counter] * 1e9  # counters that invert a rate are in seconds
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
    return entry["real_time"] * scale


def with_steps(step_count, output_interval, folder):
    lines = EXAMPLE.read_text(encoding="latin-1").splitlines()
    lines[20] = f"step_count\t-\t{step_count}"
    lines[21] = f"output_interval\t-\t{output_interval}"
    path = pathlib.Path(folder) / f"params_{step_count}.txt"
    path.write_text("\n".join(lines) + "\n", encoding="latin-1")
    return path


def peak_memory_kib(stagesim, params):
    # GNU time reads the run's own peak; a child's rusage seen from here would
    # also count the memory of this Python process it was forked from.
    with open(os.devnull, "wb") as discard:
        run = subprocess.run(["/usr/bin/time", "-f", "%M", str(stagesim), "run", str(params)],
                             stdout=discard, stderr=subprocess.PIPE, text=True, check=True)
    return int(run.stderr.strip().splitlines()[-1])


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    results = run_benchmarks(build / "bench" / "stage_benchmarks")

    def figure(name, counter="ns_per_step"):
        return ns_per(results[name], counter)

    div = figure("BM_Latency_Div", "ns_per_op")
    mul = figure("BM_Latency_Mul", "ns_per_op")
    add = figure("BM_Latency_Add", "ns_per_op")
    floor = figure("BM_Latency_FloorAdd", "ns_per_op") - add
    bound_ns = critical_path.bound_per_step(div, mul, add, floor)
    counts = {kind: critical_path.bound_per_step(*(1 if k == kind else 0 for k in ("div", "mul", "add", "floor")))
              for kind in ("div", "mul", "add", "floor")}

    step_fast, step_literal = figure("BM_Step_Fast"), figure("BM_Step_Literal")
    row_fast, row_literal = figure("BM_Row_Fast", "-"), figure("BM_Row_Snprintf", "-")
    every_fast = figure("BM_Run_Fast/1000000/1")
    every_literal = figure("BM_Run_Literal/1000000/1")
    sparse_fast = figure("BM_Run_Fast/10000000/10000")
    sparse_literal = figure("BM_Run_Literal/10000000/10000")

    with tempfile.TemporaryDirectory() as folder:
        short_kib = peak_memory_kib(build / "apps" / "stagesim", with_steps(10_000, 10, folder))
        long_kib = peak_memory_kib(build / "apps" / "stagesim", with_steps(10_000_000, 10, folder))

    print(f"CPU: {cpu_model()}, {os.cpu_count()} cores\n")
    print("| What | Fast path | Literal | Speed-up |")
    print("|---|---:|---:|---:|")
    print(f"| one step | {step_fast:.1f} ns | {step_literal:.1f} ns | {step_literal / step_fast:.2f}x |")
    print(f"| one row formatted | {row_fast:.0f} ns | {row_literal:.0f} ns | {row_literal / row_fast:.2f}x |")
    print(f"| 1,000,000 steps, a row every step | {every_fast * 1e6 / 1e9:.3f} s "
          f"({1e9 / every_fast / 1e6:.2f} M rows/s) | {every_literal * 1e6 / 1e9:.3f} s | "
          f"{every_literal / every_fast:.2f}x |")
    print(f"| 10,000,000 steps, a row every 10,000th | {sparse_fast:.1f} ns/step | "
          f"{sparse_literal:.1f} ns/step | {sparse_literal / sparse_fast:.2f}x |")
    print()
    print(f"Critical path of one step: {counts['div']:g} divisions, {counts['mul']:g} multiplications, "
          f"{counts['add']:g} additions and {counts['floor']:g} floor (bench/critical_path.py); with the "
          f"latencies measured here (division {div:.2f} ns, multiplication {mul:.2f} ns, addition "
          f"{add:.2f} ns, floor {floor:.2f} ns) the bound is {bound_ns:.1f} ns per step. The "
          f"10,000,000-step run takes {sparse_fast / bound_ns:.2f} times the bound.")
    print()
    print(f"Peak memory of `stagesim run`: {short_kib / 1024:.1f} MiB for 10,000 steps, "
          f"{long_kib / 1024:.1f} MiB for 10,000,000 steps "
          f"(difference {(long_kib - short_kib) / 1024:.2f} MiB).")


if __name__ == "__main__":
    main()
