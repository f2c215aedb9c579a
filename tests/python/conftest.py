"""What the module's tests share: the real executables, the fixtures, a CLI runner."""

import os
import pathlib
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE.parent / "fixtures" / "golden"
EXAMPLE = HERE.parent.parent / "examples" / "IN_FM.txt"
# Why write(like=) refuses a file past line 99 or its first MiB.
PAST_WHAT_COUNTS = "it goes on past line 99 or past its first MiB, where nothing is read"
# The tables of the 21 fields, then those with the model options' lines.
GOLDEN_FOLDERS = [d for s in (GOLDEN, HERE.parent / "fixtures" / "golden-options")
                  for d in sorted(s.iterdir()) if (d / "IN_FM.txt").exists()]


def cli(*arguments, check=True):
    """Runs the real `stagesim` with the given arguments; its completed process."""
    return subprocess.run([os.environ["STAGESIM_CLI"], *map(str, arguments)],
                          capture_output=True, check=check, timeout=300)


@pytest.fixture(params=GOLDEN_FOLDERS, ids=lambda d: f"{d.parent.name}/{d.name}")
def golden(request):
    """One golden fixture folder: IN_FM.txt and the OUT_M.xls it must give."""
    return request.param
