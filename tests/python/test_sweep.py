"""sweep(): the DataFrame of the CSV `stagesim sweep` writes for the same grid."""

import pandas
import pytest

import stagesim
from conftest import EXAMPLE, cli

# Both axes of the README's example, small: linear and log-spaced, and with
# diverged runs (empty figures) at the high velocity gains.
VARY = {"position_gain": (2, 100, 4), "velocity_gain": (0.005, 50, 5, "log")}
VARY_ARGUMENTS = ["--vary", "position_gain=2:100:4", "--vary", "velocity_gain=0.005:50:5:log"]


def read_cli_csv(path):
    return pandas.read_csv(path, skiprows=1, float_precision="round_trip")


def test_the_frame_is_the_clis_csv_read_by_pandas(tmp_path):
    csv = tmp_path / "sweep.csv"
    cli("sweep", EXAMPLE, *VARY_ARGUMENTS, "-j", "3", "-o", csv)
    expected = read_cli_csv(csv)
    assert expected["diverged"].any() and not expected["diverged"].all()
    p = stagesim.read_parameters(EXAMPLE)
    for jobs in (1, 3, None):
        frame = stagesim.sweep(p, vary=VARY, jobs=jobs)
        pandas.testing.assert_frame_equal(frame, expected, check_exact=True)
    first_line = csv.read_text(encoding="utf-8").splitlines()[0]
    assert "# " + frame.attrs["sweep"] == first_line


def test_a_target_is_the_clis_target(tmp_path):
    csv = tmp_path / "sweep.csv"
    p = stagesim.read_parameters(EXAMPLE).replace(step_count=3000)
    cli("sweep", EXAMPLE, *VARY_ARGUMENTS, "--vary", "step_count=3000:3000:1",
        "--target", "0.5", "-o", csv)
    frame = stagesim.sweep(p, vary=dict(VARY, step_count=(3000, 3000, 1)), target=0.5)
    pandas.testing.assert_frame_equal(frame, read_cli_csv(csv), check_exact=True)
    settled = frame[frame["diverged"] == 0]
    assert (settled["stage_final_error_mm"] == settled["stage_final_mm"] - 0.5).all()


def test_ranges_as_text_are_the_same_axes():
    p = stagesim.read_parameters(EXAMPLE).replace(step_count=2000)
    as_text = {name: ":".join(map(str, axis)) for name, axis in VARY.items()}
    pandas.testing.assert_frame_equal(stagesim.sweep(p, vary=as_text), stagesim.sweep(p, vary=VARY))


def test_progress_reports_runs_done_up_to_the_total():
    reports = []
    stagesim.sweep(stagesim.read_parameters(EXAMPLE).replace(step_count=2000), vary=VARY, jobs=2,
                   progress=lambda done, total: reports.append((done, total)))
    assert reports[-1] == (20, 20)
    assert all(total == 20 for _, total in reports)
    assert [done for done, _ in reports] == sorted(done for done, _ in reports)


@pytest.mark.parametrize("vary, jobs, message", [
    ({"position_gian": (2, 100, 4)}, None, "no parameter is called 'position_gian'"),
    ({"position_gain": (2, 100, 0)}, None, "the range is empty"),
    ({"position_gain": (2, 100, 2.5)}, None, "COUNT must be a whole number"),
    ({"velocity_gain": (0, 50, 5, "log")}, None, "log-spaced range needs FROM and TO above 0"),
    ({"position_gain": (2, 100)}, None, "expected NAME=FROM:TO:COUNT"),
    ({}, None, "at least one"),
    ({name: (1, 2, 2) for name in ["position_gain", "velocity_gain", "stage_mass", "screw_lead",
                                   "friction_force"]}, None, "at most four"),
    ({"position_gain": (2, 100, 4000), "velocity_gain": (1, 2, 4000)}, None, "more than the 10000000"),
    ({"position_gain": (2, 100, 4)}, 0, "jobs must be from 1 to 1024"),
    ({"position_gain": (2, 100, 4)}, 1025, "jobs must be from 1 to 1024"),
])
def test_grids_that_cannot_run_raise_value_error_before_any_run(vary, jobs, message):
    with pytest.raises(ValueError, match=message):
        stagesim.sweep(stagesim.read_parameters(EXAMPLE), vary=vary, jobs=jobs)


def test_a_failing_progress_callback_stops_the_sweep_with_its_exception():
    def progress(done, total):
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        stagesim.sweep(stagesim.read_parameters(EXAMPLE), vary={"position_gain": (2, 100, 200)},
                       progress=progress)
