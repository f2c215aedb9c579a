"""Python refuses what the CLI refuses, in the CLI's words without the dashes of its options."""

import math
import re

import pytest

import stagesim
from conftest import GOLDEN, cli

STAGE = GOLDEN.parent / "tune_stage.txt"
TABLE = GOLDEN / "base_crlf" / "OUT_M.xls"
# Each call's arguments that run, and the CLI's for the same.
BASE = {
    "sweep": ({"vary": {"position_gain": (1, 2, 2)}}, ["sweep", STAGE, "--vary", "position_gain=1:2:2"]),
    "tune": ({"vary": {"position_gain": (0.1, 5, "log")}, "minimize": "stage_iae"},
             ["tune", STAGE, "--vary", "position_gain=0.1:5:log", "--minimize", "stage_iae"]),
    "metrics": ({}, ["metrics", TABLE]),
}
OPTION_DASHES = re.compile(r"--(?=(vary|robust|require|budget|minimize|maximize|target)\b)")


def the_clis_words(arguments):
    refused = cli(*arguments, check=False)
    assert refused.returncode != 0
    words = refused.stderr.decode().removeprefix("stagesim: ").removesuffix("\n").removesuffix(" (see --help)")
    return OPTION_DASHES.sub("", words)


def call(name, changes):
    keywords = dict(BASE[name][0], **changes)
    if name == "metrics":
        return stagesim.metrics(TABLE, **keywords)
    return getattr(stagesim, name)(stagesim.read_parameters(STAGE), **keywords)


@pytest.mark.parametrize("name, changes, arguments, message", [
    ("sweep", {"target": math.nan}, ["--target", "nan"], "target: nan is no finite number"),
    ("tune", {"target": math.inf}, ["--target", "inf"], "target: inf is no finite number"),
    ("metrics", {"target": -math.inf}, ["--target=-inf"], "target: -inf is no finite number"),
    ("sweep", {"vary": {"position_gian": (1, 2, 3)}}, ["--vary", "position_gian=1:2:3"],
     "vary position_gian=1:2:3: no parameter is called 'position_gian'; did you mean 'position_gain'?"),
    ("tune", {"budget": 0}, ["--budget", "0"], "budget must be at least one generation of runs, not 0"),
    ("tune", {"budget": 5}, ["--budget", "5"], "budget 5 is less than one generation (60 runs)"),
    ("tune", {"require": "stage_iae<1"}, ["--require", "stage_iae<1"],
     "require 'stage_iae<1': expected FIGURE<=VALUE or FIGURE>=VALUE"),
    ("tune", {"robust": {"stage_mass": (1, 2, 0)}}, ["--robust", "stage_mass=1:2:0"],
     "robust stage_mass=1:2:0: the range is empty (COUNT must be at least 1)"),
    ("tune", {"robust": {"position_gain": (1, 2, 2)}}, ["--robust", "position_gain=1:2:2"],
     "'position_gain' is both varied and a robust variation"),
])
def test_a_refusal_says_what_the_cli_says(name, changes, arguments, message):
    with pytest.raises(ValueError) as raised:
        call(name, changes)
    assert str(raised.value) == message
    assert the_clis_words(BASE[name][1] + arguments) == message
