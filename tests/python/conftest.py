"""What the module's tests share: the real executables, the fixtures, a CLI runner."""

import os
import pathlib
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE.parent / "fixtures" / "golden"
EXAMPLE = HERE.parent.parent / "examples" / "IN_FM.txt"
GOLDEN_NAMES = sorted(d.name for d in GOLDEN.iterdir() if (d / "IN_FM.txt").exists())


def cli(*arguments, check=True):
    """Runs the real `stagesim` with the given arguments; its completed process."""
    return subprocess.run([os.environ["STAGESIM_CLI"], *map(str, arguments)],
                          capture_output=True, check=check, timeout=300)


@pytest.fixture(params=GOLDEN_NAMES)
def golden(request):
    """One golden fixture folder: IN_FM.txt and the OUT_M.xls it must give."""
    return GOLDEN / request.param
