"""stability(): the object `stagesim stability --json` prints, or the reason there is none."""

import json
import math

import pytest

import stagesim
from conftest import EXAMPLE, cli


def cli_report(params, folder):
    """`stagesim stability --json` of params written to a file: its exit status and object."""
    path = folder / "IN_FM.txt"
    params.write(path)
    done = cli("stability", "--json", path, check=False)
    return done.returncode, json.loads(done.stdout)


# The example, unstable gains (a doubling time, no delay margin), the stage's
# position fed back past the coupling's resonance, and no control at all (a
# loop gain that never crosses: no margins): the branches that put None into
# the object.
@pytest.mark.parametrize("changes, verdict", [
    ({}, "stable"),
    ({"position_gain": 20000}, "unstable"),
    ({"feedback_source": 1, "position_gain": 12, "velocity_gain": 0.05}, "unstable"),
    ({"velocity_gain": 0, "position_gain": 0}, "marginal"),
    ({"control_delay_steps": 10, "derivative_filter_s": 2e-05, "current_limit": 25, "bumpless_start": 1}, "stable"),
])
def test_the_dict_is_the_clis_json_without_the_file(tmp_path, changes, verdict):
    p = stagesim.read_parameters(EXAMPLE).replace(**changes)
    status, expected = cli_report(p, tmp_path)
    assert status == 0
    expected.pop("file")
    report = stagesim.stability(p)
    assert report == expected
    # A pole for each step of delay and one for the filter.
    poles = 5 + p.control_delay_steps + (1 if p.derivative_filter_s > 0 else 0)
    assert report["defined"] is True and len(report["poles"]) == poles
    assert report["verdict"] == verdict
    assert report["feedback"] == ("angle" if p.feedback_source == 0 else "stage_position")
    if verdict == "marginal":
        assert report["gain_margin"] is None and report["phase_margin"] is None
    if report["verdict"] == "unstable":
        assert report["spectral_radius"] > 1 and report["delay_margin"] is None
        assert report["dominant_mode"]["decay_time_s"] is None
        assert report["dominant_mode"]["doubling_time_s"] > 0


def test_the_examples_margins():
    report = stagesim.stability(stagesim.read_parameters(EXAMPLE))
    assert report["verdict"] == "stable" and report["feedback"] == "angle"
    assert report["phase_margin"]["degrees"] == pytest.approx(60.039, abs=1e-3)
    assert report["gain_margin"]["db"] == pytest.approx(20 * math.log10(report["gain_margin"]["ratio"]))
    assert report["delay_margin"]["seconds"] == report["delay_margin"]["steps"] * 1e-05


@pytest.mark.parametrize("changes, reason", [
    ({"stage_mass": 0}, "stage_mass is 0"),
    ({"screw_lead": 0}, "screw_lead is 0"),
    ({"rotary_inertia_a": 0.02, "rotary_inertia_b": -0.02}, "rotary_inertia_a + rotary_inertia_b is 0"),
    ({"time_step": -1e-5}, "time_step is negative"),
    ({"position_gain": math.inf}, None),
    ({"control_delay_steps": 65}, "a control delay of 65 steps is more than the 64 this analysis takes"),
    ({"derivative_filter_s": math.inf}, "derivative_filter_s is infinite, so its filter coefficient is NaN"),
])
def test_an_undefined_loop_raises_value_error_with_the_clis_reason(tmp_path, changes, reason):
    p = stagesim.read_parameters(EXAMPLE).replace(**changes)
    status, refused = cli_report(p, tmp_path)
    assert status == 1 and refused["defined"] is False
    if reason is not None:
        assert refused["reason"] == reason
    with pytest.raises(ValueError) as raised:
        stagesim.stability(p)
    assert str(raised.value) == "the loop is not defined: " + refused["reason"]


def test_stability_takes_parameters_only():
    with pytest.raises(TypeError):
        stagesim.stability(str(EXAMPLE))
