"""tune(): the search `stagesim tune` makes, its result and its tuned file."""

import json

import pytest

import stagesim
from conftest import GOLDEN, cli

STAGE = GOLDEN.parent / "tune_stage.txt"
# The problem of the fixture's stage that the CLI's tests solve in a few hundred runs.
VARY = {"position_gain": (0.1, 5, "log"), "velocity_gain": "0.003:0.1:log"}
VARY_ARGUMENTS = ["--vary", "position_gain=0.1:5:log", "--vary", "velocity_gain=0.003:0.1:log"]
GOAL = {"minimize": "stage_settling_time_s", "require": ["stage_overshoot_percent<=5"], "budget": 400}
GOAL_ARGUMENTS = ["--minimize", "stage_settling_time_s", "--require", "stage_overshoot_percent<=5",
                  "--budget", "400"]


def comparable(report):
    """The report without what depends on the machine's speed or the output file."""
    return {key: value for key, value in report.items() if key not in ("time_s", "runs_per_s", "output")}


# Against each response's final value, and against the target the stage is
# sent to, where friction leaves a final error and so other settling times.
@pytest.mark.parametrize("target", [None, 0.0])
def test_the_result_and_the_tuned_file_are_the_clis(tmp_path, target):
    tuned = tmp_path / "TUNED.txt"
    target_arguments = [] if target is None else ["--target", target]
    expected = json.loads(cli("tune", STAGE, *VARY_ARGUMENTS, *GOAL_ARGUMENTS, *target_arguments,
                              "--json", "-o", tuned).stdout)
    if target is not None:
        assert expected["figures"]["stage_final_error_mm"] == expected["figures"]["stage_final_mm"] - target != 0
    p = stagesim.read_parameters(STAGE)
    generations = []
    result = stagesim.tune(p, vary=VARY, **GOAL, target=target, jobs=2,
                           progress=lambda g, runs: generations.append(g))
    assert comparable(result.report) == comparable(expected)
    assert result.feasible and result.unmet is None
    assert result.values == expected["values"] and result.figures == expected["figures"]
    assert result.parameters == p.replace(**expected["values"])
    assert generations == list(range(1, expected["generations"] + 1))
    # The same bytes as the CLI's -o: only the two numbers changed.
    result.parameters.write(tmp_path / "from_python.txt", like=STAGE)
    assert (tmp_path / "from_python.txt").read_bytes() == tuned.read_bytes()


def test_nothing_feasible_says_why_as_the_cli_does():
    refused = cli("tune", STAGE, *VARY_ARGUMENTS, "--minimize", "stage_settling_time_s",
                  "--require", "stage_overshoot_percent<=-1", "--budget", "128", check=False)
    assert refused.returncode == 3
    goal = dict(GOAL, require=["stage_overshoot_percent<=-1"], budget=128)
    result = stagesim.tune(stagesim.read_parameters(STAGE), vary=VARY, **goal)
    assert not result.feasible and result.report["feasible"] is False
    assert result.unmet.startswith("no candidate met stage_overshoot_percent<=-1")
    assert refused.stderr.decode() == f"stagesim: {result.unmet}\n"


@pytest.mark.parametrize("changes, message", [
    ({"minimize": "stage_setling_time_s"}, "no figure is called 'stage_setling_time_s'"),
    ({"maximize": "stage_peak_mm"}, "give one of minimize=FIGURE and maximize=FIGURE"),
    ({"require": ["stage_overshoot_percent<5"]}, "stage_overshoot_percent<5"),
    ({"vary": {"position_gain": (0.1, 5, 7)}}, "position_gain"),
    ({"vary": {}}, "at least one"),
    ({"robust": {"stage_mass": (0.003, 0.005, 0)}}, "the range is empty"),
    ({"population": 1}, "population"),
    # Taken, it filled memory before its first generation ended.
    ({"population": 2**31 - 1}, "population must be 0 \\(the default\\) or 2 to 1000000"),
])
def test_options_that_cannot_run_raise_value_error(changes, message):
    options = dict(GOAL, vary=VARY)
    options.update(changes)
    with pytest.raises(ValueError, match=message) as raised:
        stagesim.tune(stagesim.read_parameters(STAGE), **options)
    assert "--" not in str(raised.value)  # Python's arguments have no dashes


def test_one_requirement_may_be_given_as_a_plain_string():
    p = stagesim.read_parameters(STAGE)
    as_list = stagesim.tune(p, vary=VARY, **GOAL)
    as_text = stagesim.tune(p, vary=VARY, **dict(GOAL, require=GOAL["require"][0]))
    assert comparable(as_text.report) == comparable(as_list.report)
    assert [r["requirement"] for r in as_text.report["requirements"]] == GOAL["require"]
    with pytest.raises(TypeError, match="require takes FIGURE<=VALUE or FIGURE>=VALUE as text"):
        stagesim.tune(p, vary=VARY, **dict(GOAL, require=[b"stage_overshoot_percent<=5"]))
