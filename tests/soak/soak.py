#!/usr/bin/python3
"""Soak test of the real server: many consecutive requests through
`stagesim request`, each with a fresh random but physically plausible
parameter file. Every table must equal `stagesim run` of the same file, and
the server's resident memory must stay flat from the tenth request on.

Usage: soak.py --stagesim EXE --server EXE [--requests N] [--seed S]
"""

import argparse
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

NAMES = ["feedback_source", "angle_resolution", "stage_resolution", "rotary_inertia_a",
         "rotary_inertia_b", "screw_lead", "rotary_damping", "torque_constant", "stage_mass",
         "friction_force", "coupling_stiffness", "position_gain", "velocity_gain", "current_offset",
         "initial_nut_position", "initial_nut_velocity", "initial_stage_position",
         "initial_stage_velocity", "time_step", "step_count", "output_interval"]
# Growth from the tenth request on that still counts as flat: a few pages of
# allocator bookkeeping.
FLAT_TOLERANCE_KIB = 64
# Only turns a hang into a failure, however loaded the machine.
HANG_BOUND_S = 60


def plausible_parameters(rng):
    lead = rng.choice([2.0, 5.0, 10.0, 20.0])
    position = rng.uniform(-3, 3)
    values = [
        rng.choice([0, 1, 2]),
        2 * 3.14159265358979 / rng.choice([1000, 4096, 10000]),
        rng.choice([0.0001, 0.0005, 0.001]),
        rng.uniform(0.02, 0.1), rng.uniform(0.01, 0.05), lead,
        rng.uniform(0.1, 2.0), rng.uniform(200, 800), rng.uniform(0.002, 0.01),
        rng.uniform(0, 8), rng.uniform(2000, 20000),
        rng.uniform(5, 30), rng.uniform(0.02, 0.2), rng.uniform(-0.5, 0.5),
        position, 0.0, position + rng.uniform(-0.01, 0.01), 0.0,
        rng.choice([5e-6, 1e-5, 2e-5]), rng.randint(1000, 20000), rng.randint(1, 50),
    ]
    lines = ["name\tunit\tvalue"] + [f"{name}\t-\t{value!r}" for name, value in zip(NAMES, values)]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def resident_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def wait_for_flag(path, expected, timeout_s=HANG_BOUND_S):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if path.exists() and path.read_bytes() == expected:
            return True
        time.sleep(0.02)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stagesim", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--requests", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    rng = random.Random(arguments.seed)

    with tempfile.TemporaryDirectory() as folder_name:
        folder = pathlib.Path(folder_name)
        serving = folder / "serving"
        serving.mkdir()
        stderr = open(folder / "server.stderr", "wb")
        server = subprocess.Popen([arguments.server], cwd=serving, stderr=stderr)
        failures = []
        memory = []
        started = time.monotonic()
        try:
            requests = arguments.requests
            if not wait_for_flag(serving / "flag.txt", b"0"):
                failures.append("the server did not start")
                requests = 0
            for request in range(1, requests + 1):
                params = folder / "params.txt"
                params.write_bytes(plausible_parameters(rng))
                served = subprocess.run([arguments.stagesim, "request", str(serving), "--params",
                                         str(params), "--timeout", str(HANG_BOUND_S)],
                                        capture_output=True, check=False, timeout=2 * HANG_BOUND_S)
                expected = subprocess.run([arguments.stagesim, "run", str(params)],
                                          capture_output=True, check=False, timeout=HANG_BOUND_S)
                if served.returncode != 0 or expected.returncode != 0:
                    failures.append(f"request {request}: {served.stderr.decode()}{expected.stderr.decode()}")
                elif served.stdout != expected.stdout:
                    failures.append(f"request {request}: the table differs from stagesim run")
                memory.append(resident_kib(server.pid))
        except subprocess.TimeoutExpired as hung:
            failures.append(f"stagesim {hung.cmd[1]} did not end within {hung.timeout} s")
        finally:
            (serving / "flag.txt").write_bytes(b"Z")
            try:
                status = server.wait(timeout=HANG_BOUND_S)
            except subprocess.TimeoutExpired:
                server.kill()
                status = "killed"
            stderr.close()
        elapsed = time.monotonic() - started
        messages = (folder / "server.stderr").read_bytes()

    if status != 0:
        failures.append(f"the server ended with {status}")
    if messages:
        failures.append(f"the server printed: {messages!r}")
    settled = memory[9:] if len(memory) >= 10 else memory
    growth = max(settled) - min(settled) if settled else 0
    # AddressSanitizer keeps freed blocks in quarantine, so its RSS only grows.
    sanitized = os.environ.get("STAGESIM_SANITIZED") == "1"
    if sanitized:
        print("soak: sanitizer build: resident memory is not judged")
    elif growth > FLAT_TOLERANCE_KIB:
        failures.append(f"resident memory grew by {growth} KiB from the tenth request: {memory}")
    print(f"soak: {len(memory)} requests in {elapsed:.1f} s; server resident memory "
          f"{min(memory, default=0)}-{max(memory, default=0)} KiB, {growth} KiB range from the tenth request on")
    for failure in failures:
        print(f"soak: FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
