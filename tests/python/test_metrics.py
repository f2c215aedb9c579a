"""metrics(): the figures of `stagesim metrics --json`, of a file or of a run's doubles."""

import json
import math

import pytest

import stagesim
from conftest import EXAMPLE, GOLDEN, cli


def test_a_files_figures_are_those_of_the_cli(golden):
    table = golden / "OUT_M.xls"
    assert stagesim.metrics(table) == json.loads(cli("metrics", "--json", table).stdout)[0]
    assert stagesim.metrics(str(table)) == stagesim.metrics(table)


def flat(figures, prefix=""):
    """{"stage": {"peak": v}} as {"stage_peak": v}."""
    out = {}
    for key, value in figures.items():
        if isinstance(value, dict):
            out.update(flat(value, prefix + key + "_"))
        else:
            out[prefix + key] = value
    return out


def csv_column(columns, key):
    """The sweep CSV's column for a JSON figure: the same name, or with its unit."""
    found = [c for c in columns if c in (key, key + "_mm", key + "_s", key + "_a")]
    assert len(found) == 1, f"{key}: {found}"
    return found[0]


# What the JSON says of the table rather than of the run's figures, and the
# kick's line, which is for people (a table alone gives none).
ABOUT_THE_TABLE = ("row_interval", "target", "stage_target", "nut_target", "diverged", "kick")


@pytest.mark.parametrize("target", [None, 0.5])
def test_a_responses_figures_are_the_sweeps_from_the_same_doubles(golden, target):
    # A sweep takes its figures from every step: the run's rows at every step.
    p = stagesim.read_parameters(golden / "IN_FM.txt")
    r = stagesim.run(p, every=1)
    figures = flat(stagesim.metrics(r, target=target))
    assert "file" not in figures
    assert figures.pop("rows") == len(r)
    assert figures["target"] == target
    row = stagesim.sweep(p, vary={"position_gain": (p.position_gain, p.position_gain, 1)},
                         target=target).iloc[0]
    if row["diverged"]:  # the sweep gives a diverged run no figures
        return
    for key in ABOUT_THE_TABLE:
        figures.pop(key)
    for key, value in figures.items():
        in_sweep = row[csv_column(row.index, key)]
        if value is None:
            assert math.isnan(in_sweep), key
        else:
            assert value == in_sweep, key


def test_a_target_is_what_the_figures_are_taken_against(golden):
    table = golden / "OUT_M.xls"
    figures = stagesim.metrics(table, target=0)
    assert figures == json.loads(cli("metrics", "--json", "--target", "0", table).stdout)[0]
    assert figures["target"] == 0 and figures["stage"]["target"] == 0
    assert figures["stage"]["final_error"] == figures["stage"]["final"]
    assert stagesim.metrics(table)["stage"]["final_error"] == 0
    assert "stage_iae" in stagesim.figure_names()


def test_a_file_that_is_no_table_raises_value_error_naming_it_and_the_line(tmp_path):
    with pytest.raises(ValueError, match=r"IN_FM\.txt:1: "):
        stagesim.metrics(EXAMPLE)
    with pytest.raises(FileNotFoundError) as raised:
        stagesim.metrics(tmp_path / "missing.xls")
    assert raised.value.filename == str(tmp_path / "missing.xls")
    with pytest.raises(TypeError):
        stagesim.metrics(42)


GOLDEN_OPTIONS = GOLDEN.parent / "golden-options"


@pytest.mark.parametrize("name", sorted(d.name for d in GOLDEN_OPTIONS.iterdir() if (d / "IN_FM.txt").exists()))
def test_a_runs_clipped_time_is_the_sweeps_whatever_its_rows(name):
    # Counted at every step of the run, not from the rows it keeps.
    p = stagesim.read_parameters(GOLDEN_OPTIONS / name / "IN_FM.txt")
    r = stagesim.run(p)
    row = stagesim.sweep(p, vary={"time_step": (p.time_step, p.time_step, 1)}, target=0).iloc[0]
    assert not row["diverged"]
    assert r.current_saturated_s == row["current_saturated_s"]
    assert stagesim.metrics(r)["current"]["saturated"] == r.current_saturated_s
    assert (r.current_saturated_s > 0) == (p.current_limit > 0), "each limit of these clips the start"
    assert stagesim.metrics(GOLDEN_OPTIONS / name / "OUT_M.xls")["current"]["saturated"] is None
