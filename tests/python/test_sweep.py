"""sweep(): the DataFrame of the CSV `stagesim sweep` writes for the same grid."""

import os

import pandas
import pytest

import stagesim
from conftest import EXAMPLE, cli

# Both axes of the README's example, small: linear and log-spaced, and with
# diverged runs (empty figures) at the high velocity gains.
VARY = {"position_gain": (2, 100, 4), "velocity_gain": (0.005, 50, 5, "log")}


def read_cli_csv(path):
    return pandas.read_csv(path, skiprows=1, float_precision="round_trip")


def arguments_of(vary):
    return [argument for name, axis in vary.items()
            for argument in ("--vary", name + "=" + ":".join(map(str, axis)))]


# Columns of every type pandas gives the CSV's: with diverged runs, text
# reasons and figures with gaps; with none, empty reasons and whole numbers.
@pytest.mark.parametrize("vary, diverged", [
    (VARY, {0, 1}),
    ({"step_count": (200, 300, 2), "output_interval": (1, 3, 2)}, {0}),
])
def test_the_frame_is_the_clis_csv_read_by_pandas(tmp_path, vary, diverged):
    csv = tmp_path / "sweep.csv"
    cli("sweep", EXAMPLE, *arguments_of(vary), "-j", "3", "-o", csv)
    expected = read_cli_csv(csv)
    assert set(expected["diverged"]) == diverged
    p = stagesim.read_parameters(EXAMPLE)
    for jobs in (1, 3, None):
        frame = stagesim.sweep(p, vary=vary, jobs=jobs)
        pandas.testing.assert_frame_equal(frame, expected, check_exact=True)
    first_line = csv.read_text(encoding="utf-8").splitlines()[0]
    assert "# " + frame.attrs["sweep"] == first_line


def test_a_target_is_the_clis_target(tmp_path):
    csv = tmp_path / "sweep.csv"
    p = stagesim.read_parameters(EXAMPLE).replace(step_count=3000)
    cli("sweep", EXAMPLE, *arguments_of(VARY), "--vary", "step_count=3000:3000:1",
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
    with pytest.raises(ValueError, match=message) as raised:
        stagesim.sweep(stagesim.read_parameters(EXAMPLE), vary=vary, jobs=jobs)
    assert "--" not in str(raised.value)  # Python's arguments have no dashes


def test_a_failing_progress_callback_stops_the_sweep_with_its_exception():
    def progress(done, total):
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        stagesim.sweep(stagesim.read_parameters(EXAMPLE), vary={"position_gain": (2, 100, 200)},
                       progress=progress)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="the resident size is read from /proc")
def test_a_loop_of_sweeps_does_not_grow_the_process():
    # A few dozen bytes kept by each call made 1.5 MB over these 30,000.
    p = stagesim.read_parameters(EXAMPLE).replace(step_count=2)

    def one_sweep():
        stagesim.sweep(p, vary={"position_gain": (2, 100, 1)}, jobs=1, progress=lambda done, total: None)

    for _ in range(2000):  # the allocator's and pandas' first use
        one_sweep()
    before = resident_bytes()
    for _ in range(30_000):
        one_sweep()
    assert resident_bytes() - before < 200_000
