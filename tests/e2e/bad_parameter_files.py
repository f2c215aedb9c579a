#!/usr/bin/python3
"""Bad parameter files through `stagesim run` and the server: each must give
a table in bounded memory, without hanging, endless inputs too. Prints what
each case cost.

Usage: bad_parameter_files.py --stagesim EXE --server EXE
"""

import argparse
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
GOLDEN = ROOT / "fixtures" / "golden" / "ten_by_three"
HEADER = bytes.fromhex(
    "8E9E8AD4287329 09 C5AFC495CF88CA286D6D29 09 BDC3B0BCDE95CF88CA286D6D29 09"
    " 90A78CE4936497AC284129 09 C5AFC491AC9378286D6D2F7329 09 BDC3B0BCDE91AC9378286D6D2F7329") + b"\r\n"
# Sanitizer builds carry shadow memory; their runs set a higher limit.
PEAK_LIMIT_KIB = int(os.environ.get("STAGESIM_PEAK_LIMIT_MIB", "32")) * 1024
# Only turns a hang into a failure: time is the benchmarks' business, and a
# loaded machine may be many times slower than an idle one.
HANG_BOUND_S = 120


def golden_lines():
    return GOLDEN.joinpath("IN_FM.txt").read_bytes().split(b"\n")


class PipeFeeder:
    """A FIFO at path that a thread feeds with first, then with repeat for
    ever (or not at all), until its reader goes away."""

    def __init__(self, path, first, repeat=b""):
        self.path, self.first, self.repeat = path, first, repeat
        os.mkfifo(path)

    def start(self):
        def feed():
            try:
                with open(self.path, "wb") as pipe:
                    pipe.write(self.first)
                    while self.repeat:
                        pipe.write(self.repeat * 1000)
            except BrokenPipeError:
                pass
        thread = threading.Thread(target=feed, daemon=True)
        thread.start()
        return thread


def make_cases(folder, stagesim):
    """name: (content, expected): content is bytes, a file or a PipeFeeder;
    expected is "golden", the bytes of a file that must give the same table,
    or None for any table."""
    rng = random.Random(5)
    cases = {}
    cases["random bytes (1 MiB)"] = (bytes(rng.getrandbits(8) for _ in range(1 << 20)), None)
    hundred = folder / "hundred_mb.txt"
    with open(hundred, "wb") as out:
        out.write(GOLDEN.joinpath("IN_FM.txt").read_bytes())
        filler = b"ignored\t-\t99\t" + b"x" * 100 + b"\r\n"
        for _ in range(100 * 1024 * 1024 // len(filler)):
            out.write(filler)
    cases["100 MB file (a table with 850,000 lines after line 21)"] = (hundred, "golden")
    cases["binary file (the stagesim executable)"] = (pathlib.Path(stagesim).read_bytes(), None)
    long_lines = []
    for index, line in enumerate(golden_lines()):
        fields = line.rstrip(b"\r").split(b"\t")
        if len(fields) >= 3 and index > 0:
            fields[0] = fields[0] + b"_" * 5000
            fields[2] = fields[2] + b"0" * 5000 if b"." in fields[2] else fields[2] + b" " + b"z" * 5000
        long_lines.append(b"\t".join(fields))
    cases["lines of 10,000 characters"] = (b"\n".join(long_lines), "golden")
    wide = [line.rstrip(b"\r") + b"\t" + b"\t".join(b"%d" % c for c in range(10_000)) if line else line
            for line in golden_lines()]
    cases["10,000 columns"] = (b"\n".join(wide), "golden")
    # The reader stops after line 99 or the first MiB: endless inputs end.
    zero = folder / "zero.txt"
    zero.symlink_to("/dev/zero")
    cases["a link to /dev/zero (NUL bytes without end)"] = (zero, b"")
    line = b"name\t-\t7\r\n"
    cases["a pipe of lines without end"] = (PipeFeeder(folder / "endless_lines", b"", line), line * 100)
    cases["a pipe of one line without end"] = (PipeFeeder(folder / "endless_line", b"", b"x\t"), b"")
    cases["the golden file through a pipe"] = (
        PipeFeeder(folder / "golden_pipe", GOLDEN.joinpath("IN_FM.txt").read_bytes()), "golden")
    return cases


def run_one(stagesim, params, result):
    """The exit status (None when it hung), the peak memory in KiB and the time."""
    started = time.monotonic()
    try:
        run = subprocess.run(["/usr/bin/time", "-f", "%M", stagesim, "run", str(params), "-o", str(result)],
                             capture_output=True, timeout=HANG_BOUND_S)
    except subprocess.TimeoutExpired:
        return None, 0, time.monotonic() - started
    elapsed = time.monotonic() - started
    peak_kib = int(run.stderr.decode().strip().splitlines()[-1])
    return run.returncode, peak_kib, elapsed


def through_server(stagesim, server, params, folder):
    """The table the server gave for params, or the reason it gave none."""
    serving = folder / "serving"
    serving.mkdir(exist_ok=True)
    process = subprocess.Popen([server], cwd=serving)
    try:
        deadline = time.monotonic() + HANG_BOUND_S
        flag = serving / "flag.txt"
        while not (flag.exists() and flag.read_bytes() == b"0"):
            if time.monotonic() > deadline:
                return None, "the server did not start"
            time.sleep(0.02)
        served = subprocess.run([stagesim, "request", str(serving), "--params", str(params),
                                 "--timeout", str(HANG_BOUND_S)], capture_output=True,
                                timeout=2 * HANG_BOUND_S)
        if served.returncode != 0:
            return None, served.stderr.decode()
        return served.stdout, ""
    except subprocess.TimeoutExpired:
        return None, "stagesim request hung"
    finally:
        (serving / "flag.txt").write_bytes(b"Z")
        try:
            process.wait(timeout=HANG_BOUND_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stagesim", required=True)
    parser.add_argument("--server", required=True)
    arguments = parser.parse_args()
    failures = []
    expected_golden = GOLDEN.joinpath("OUT_M.xls").read_bytes()
    with tempfile.TemporaryDirectory() as folder_name:
        folder = pathlib.Path(folder_name)
        print("| case | size | exit | peak memory | time |")
        print("|---|---:|---:|---:|---:|")
        for name, (content, expected) in make_cases(folder, arguments.stagesim).items():
            feeder = None
            if isinstance(content, PipeFeeder):
                feeder = content.start()
                params = content.path
            elif isinstance(content, pathlib.Path):
                params = content
            else:
                params = folder / "params.txt"
                params.write_bytes(content)
            result = folder / "result.xls"
            status, peak_kib, elapsed = run_one(arguments.stagesim, params, result)
            if feeder is not None:
                feeder.join(timeout=HANG_BOUND_S)
                if feeder.is_alive():
                    failures.append(f"{name}: the pipe was never closed by its reader")
            if isinstance(content, PipeFeeder):
                size = f"{len(content.first):,} B" if not content.repeat else "endless"
            else:
                size = f"{params.stat().st_size:,} B" if params.is_file() else "endless"
            print(f"| {name} | {size} | {status} | {peak_kib / 1024:.1f} MiB | {elapsed:.2f} s |")
            if status is None:
                failures.append(f"{name}: stagesim run did not end within {HANG_BOUND_S} s")
                continue
            table = result.read_bytes() if result.exists() else b""
            if status != 0 or not table.startswith(HEADER):
                failures.append(f"{name}: exit {status}, no table")
            if expected == "golden" and table != expected_golden:
                failures.append(f"{name}: the table differs from the golden one")
            if isinstance(expected, bytes):
                same = folder / "same.txt"
                same.write_bytes(expected)
                same_result = folder / "same.xls"
                run_one(arguments.stagesim, same, same_result)
                if table != same_result.read_bytes():
                    failures.append(f"{name}: the table differs from that of its first MiB or 100 lines")
            if peak_kib > PEAK_LIMIT_KIB:
                failures.append(f"{name}: peak memory {peak_kib} KiB")
            if name.startswith("random") or name.startswith("100 MB"):
                served, reason = through_server(arguments.stagesim, arguments.server, params, folder)
                if served != table:
                    failures.append(f"{name}: through the server: {reason or 'another table'}")
    for failure in failures:
        print(f"bad parameter files: FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
