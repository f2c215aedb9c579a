"""The child process of test_interrupts.py: long calls that only a Ctrl-C ends.

    interrupt_child.py run|sparse-run|sweep|tune
                                        prints "ready TASKS CPU_SECONDS" (its
                                        threads and CPU time so far), then makes
                                        the call; on KeyboardInterrupt prints
                                        "interrupted"
    interrupt_child.py read-fifo FIFO   the same with read_parameters(FIFO), whose
                                        writer never finishes the file
    interrupt_child.py daemon-KIND      the call of KIND in a daemon thread; the
                                        main thread returns once it is inside
    interrupt_child.py two-sweeps       a short sweep in a second thread while a
                                        long one runs in the main thread, then a
                                        Ctrl-C of its own; prints what it saw

The long calls take many minutes left alone, so a prompt end proves they were
interrupted and a second thread's sweep proves the GIL was free.
"""

import json
import os
import pathlib
import signal
import sys
import threading
import time

import stagesim

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent.parent / "examples" / "IN_FM.txt"
PARAMS = stagesim.read_parameters(EXAMPLE)
LONG_SWEEP = {"position_gain": (2, 100, 1000000)}


def tasks():
    return len(os.listdir("/proc/self/task"))


def long_call(kind, progress=None):
    if kind == "run":
        # Some 2e9 steps, a row every 65536 of them: minutes of stepping.
        stagesim.run(PARAMS.replace(step_count=2**31 - 1, output_interval=2**16))
    elif kind == "sparse-run":
        # The same steps with no row between the first and the last.
        stagesim.run(PARAMS.replace(step_count=2**31 - 1, output_interval=2**31 - 1))
    elif kind == "read-fifo":
        stagesim.read_parameters(sys.argv[2])
    elif kind == "sweep":
        stagesim.sweep(PARAMS, vary=LONG_SWEEP, jobs=2, progress=progress)
    else:
        stagesim.tune(PARAMS, vary={"position_gain": (1, 100, "log"), "velocity_gain": (0.01, 1, "log")},
                      minimize="stage_settling_time_s", budget=10**12, jobs=2, progress=progress)


def interrupted_alone(kind):
    print("ready", tasks(), time.process_time(), flush=True)
    try:
        long_call(kind)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        return
    print("finished", flush=True)


def exit_during(kind):
    """Returns, so the interpreter exits, while a daemon thread is inside the call."""
    inside = threading.Event()
    cpu = time.process_time()
    report = None if kind.endswith("run") else (lambda *_: inside.set())
    threading.Thread(target=long_call, args=(kind, report), daemon=True).start()
    if report:
        inside.wait()  # a sweep's first runs, a tune's first generation
        return
    # A run tells nothing until it ends: inside once it has spent CPU time
    # there (the process's own clock, however loaded the machine).
    while time.process_time() < cpu + 0.3:
        time.sleep(0.005)


def two_sweeps():
    seen = {}
    before_long_sweep = threading.Event()

    def second_thread():
        baseline = tasks()
        before_long_sweep.set()
        # The long sweep has started once its worker threads exist. Until then
        # this thread needs the GIL, which a sweep that kept it would not give.
        while tasks() <= baseline:
            time.sleep(0.001)
        frame = stagesim.sweep(PARAMS.replace(step_count=2000), vary={"position_gain": (2, 100, 16)}, jobs=1)
        seen["second_sweep_runs"] = len(frame)
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=second_thread)
    thread.start()
    before_long_sweep.wait()
    try:
        long_call("sweep")
        seen["long_sweep"] = "finished"
    except KeyboardInterrupt:
        seen["long_sweep"] = "interrupted"
    thread.join()
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "two-sweeps":
        two_sweeps()
    elif sys.argv[1].startswith("daemon-"):
        exit_during(sys.argv[1].removeprefix("daemon-"))
    else:
        interrupted_alone(sys.argv[1])
