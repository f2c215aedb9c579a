"""Long calls release the GIL and end promptly on Ctrl-C with KeyboardInterrupt.

Each case runs in a child process (tests/python/interrupt_child.py) whose
long call would take many minutes; the timeouts only bound a failure.
"""

import errno
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from conftest import EXAMPLE

CHILD = pathlib.Path(__file__).resolve().parent / "interrupt_child.py"


def start_child(*arguments):
    return subprocess.Popen([sys.executable, str(CHILD), *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def task_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


@pytest.mark.parametrize("kind", ["run", "sparse-run", "sweep", "tune"])
def test_ctrl_c_during_a_long_call_raises_keyboard_interrupt(kind):
    child = start_child(kind)
    try:
        ready, tasks, cpu = child.stdout.readline().split()
        assert ready == "ready"
        # Inside the call once the child has spent CPU time there (a run) or
        # started its worker threads (a sweep, a tune): the line is its last
        # Python before the call.
        def inside():
            if kind.endswith("run"):
                return cpu_seconds(child.pid) > float(cpu) + 0.3
            return task_count(child.pid) > int(tasks)

        while not inside():
            assert child.poll() is None, child.stderr.read()
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert out == "interrupted\n", err
    assert child.returncode == 0


def test_ctrl_c_while_a_parameter_file_waits_for_its_writer_raises_keyboard_interrupt(tmp_path):
    fifo = tmp_path / "IN_FM.txt"
    os.mkfifo(fifo)
    child = start_child("read-fifo", str(fifo))
    writer = None
    try:
        assert child.stdout.readline().startswith("ready")
        # A writer's open succeeds once the child, inside read_parameters, has
        # the FIFO open; the file's first lines then come, never its end.
        deadline = time.monotonic() + 120  # only the bound that turns a hang into a failure
        while writer is None:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                assert error.errno == errno.ENXIO and child.poll() is None, child.stderr.read()
                assert time.monotonic() < deadline, "the child never opened the FIFO"
                time.sleep(0.005)
        os.write(writer, b"".join(EXAMPLE.read_bytes().splitlines(keepends=True)[:5]))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        if writer is not None:
            os.close(writer)
    assert out == "interrupted\n", err
    assert child.returncode == 0


def test_a_second_thread_sweeps_while_a_long_sweep_runs():
    child = start_child("two-sweeps")
    try:
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert json.loads(out) == {"second_sweep_runs": 16, "long_sweep": "interrupted"}


@pytest.mark.parametrize("kind", ["run", "sparse-run", "sweep", "tune"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_inside_a_long_call(kind):
    # At exit CPython ends a daemon thread where it next takes the GIL; inside
    # a call that aborted the process.
    child = start_child("daemon-" + kind)
    try:
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (child.returncode, out, err) == (0, "", "")
