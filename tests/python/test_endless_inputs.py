"""A parameter file that never ends is read only as far as it counts: line 99, or its first MiB.

A link to /dev/zero once read for ever, and a FIFO once held the GIL while
it waited; each case runs in a child process (endless_input_child.py) whose
timeout only bounds a failure.
"""

import pathlib
import subprocess
import sys

import pytest

from conftest import PAST_WHAT_COUNTS

CHILD = pathlib.Path(__file__).resolve().parent / "endless_input_child.py"


def run_child(tmp_path, *arguments):
    child = subprocess.run([sys.executable, str(CHILD), *arguments, str(tmp_path)], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout


@pytest.mark.parametrize("kind", ["zero", "fifo"])
def test_read_parameters_stops_at_what_counts(tmp_path, kind):
    assert run_child(tmp_path, kind, "read") == "equal\n"


@pytest.mark.parametrize("kind", ["zero", "fifo"])
def test_write_like_reads_what_counts_and_refuses_a_file_that_goes_on(tmp_path, kind):
    like = tmp_path / "IN_FM.txt"
    assert run_child(tmp_path, kind, "like") == (
        f"ValueError: cannot write the values into {like}: {PAST_WHAT_COUNTS}\nnot written\n")
