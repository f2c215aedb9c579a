#!/usr/bin/python3
"""What the Python module costs beside C++, and what it saves beside a table.

Usage: bench/python_module.py [BUILD_DIR]   (default: build)

1. stagesim.run of the example against the same run in C++ in-process, its
   rows kept in six columns (BM_ExampleRunIntoColumns).
2. A 1,000,000-row response into numpy with stagesim.run, against pandas
   reading the table `stagesim run` writes of it (and against the whole
   detour: `stagesim run` into a file, then pandas).
3. Two sweeps of one worker each in two Python threads against one of them
   alone: with the GIL released they take about the time of one.
Every figure is the median of several repetitions. Prints Markdown.
"""

import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "IN_FM.txt"


def median_seconds(call, repeat, number=1):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            call()
        times.append((time.perf_counter() - start) / number)
    return statistics.median(times)


def cpp_example_seconds(build):
    output = subprocess.run([str(build / "bench" / "stage_benchmarks"), "--benchmark_format=json",
                             "--benchmark_filter=BM_ExampleRunIntoColumns", "--benchmark_repetitions=7",
                             "--benchmark_report_aggregates_only=true"],
                            check=True, capture_output=True, text=True).stdout
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[entry["time_unit"]]
            return entry["real_time"] * scale
    raise RuntimeError("no median of BM_ExampleRunIntoColumns")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    sys.path.insert(0, str(build / "python"))
    import pandas
    import stagesim

    example = stagesim.read_parameters(EXAMPLE)
    rows = len(stagesim.run(example))
    cpp_s = cpp_example_seconds(build)
    python_s = median_seconds(lambda: stagesim.run(example), repeat=7, number=200)

    million = example.replace(step_count=1_000_000, output_interval=1)
    numpy_s = median_seconds(lambda: stagesim.run(million), repeat=5)
    with tempfile.TemporaryDirectory() as folder:
        params, table = pathlib.Path(folder) / "IN_FM.txt", pathlib.Path(folder) / "OUT_M.xls"
        million.write(params)

        def write_table():
            subprocess.run([str(build / "apps" / "stagesim"), "run", str(params), "-o", str(table)], check=True)

        def read_table():
            return pandas.read_csv(table, sep="\t", encoding="cp932")

        write_table()
        assert len(read_table()) == len(stagesim.run(million)) == 1_000_001
        pandas_s = median_seconds(read_table, repeat=5)
        detour_s = median_seconds(lambda: (write_table(), read_table()), repeat=3)

    grid = {"position_gain": (2, 100, 48)}

    def one_sweep():
        stagesim.sweep(example, vary=grid, jobs=1)

    def two_sweeps_in_two_threads():
        threads = [threading.Thread(target=one_sweep) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    one_sweep_s = median_seconds(one_sweep, repeat=5)
    two_sweeps_s = median_seconds(two_sweeps_in_two_threads, repeat=5)

    print("| What | Time | Ratio |")
    print("|---|---:|---:|")
    print(f"| the example ({example.step_count:,} steps, {rows:,} rows), C++ in-process into columns | "
          f"{cpp_s * 1e3:.3f} ms | 1 |")
    print(f"| the same, `stagesim.run` from Python | {python_s * 1e3:.3f} ms | {python_s / cpp_s:.3f}x |")
    print(f"| 1,000,001 rows into numpy, `stagesim.run` | {numpy_s:.3f} s | 1 |")
    print(f"| the same rows, pandas reading `stagesim run`'s table | {pandas_s:.3f} s | "
          f"{pandas_s / numpy_s:.1f}x |")
    print(f"| the same rows, `stagesim run` into a file and pandas reading it | {detour_s:.3f} s | "
          f"{detour_s / numpy_s:.1f}x |")
    print(f"| a sweep of {grid['position_gain'][2]} runs of the example on one worker | "
          f"{one_sweep_s:.3f} s | 1 |")
    print(f"| two such sweeps at once in two Python threads | {two_sweeps_s:.3f} s | "
          f"{two_sweeps_s / one_sweep_s:.2f}x |")


if __name__ == "__main__":
    main()
