"""run(): the C++ run's own doubles in numpy arrays, and write_table() the bytes of `stagesim run`."""

import os
import subprocess

import numpy
import pytest

import stagesim
from conftest import EXAMPLE, cli

COLUMNS = ["time", "nut_position", "stage_position", "control_current", "nut_velocity", "stage_velocity"]


def cpp_rows(params_path):
    """Every row's six doubles as the C++ run computes them."""
    raw = subprocess.run([os.environ["STAGESIM_ROW_DOUBLES"], str(params_path)],
                         capture_output=True, check=True, timeout=300).stdout
    return numpy.frombuffer(raw, dtype=numpy.float64).reshape(-1, len(COLUMNS))


def columns_of(response):
    return numpy.column_stack([getattr(response, name) for name in COLUMNS])


def test_every_golden_table_byte_for_byte_and_its_arrays_bit_for_bit(golden, tmp_path):
    r = stagesim.run(stagesim.read_parameters(golden / "IN_FM.txt"))
    table = tmp_path / "OUT_M.xls"
    r.write_table(table)
    assert table.read_bytes() == cli("run", golden / "IN_FM.txt").stdout
    assert table.read_bytes().replace(b"-nan", b"nan") == \
        (golden / "OUT_M.xls").read_bytes().replace(b"-nan", b"nan")
    arrays = columns_of(r)
    assert arrays.dtype == numpy.float64 and len(r) == arrays.shape[0]
    # Bit for bit, NaNs and signed zeros included.
    assert numpy.array_equal(arrays.view(numpy.uint64), cpp_rows(golden / "IN_FM.txt").view(numpy.uint64))


def test_the_reference_is_the_move_profiles_set_point_at_each_row_and_else_zero():
    p = stagesim.read_parameters(EXAMPLE)
    assert not stagesim.run(p).reference.any()
    # 2 and 200 revolutions of a 10 mm lead: 20 mm/s and 2000 mm/s^2 of nut travel.
    r = stagesim.run(p.replace(move_velocity=2 * 3.14159265358979 * 2,
                               move_acceleration=2 * 3.14159265358979 * 200))
    reference = r.reference
    # From where the first count puts the stage (within a count of 2 mm) ...
    assert len(reference) == len(r) and abs(reference[0] - 2.0) < 1e-3
    # 2 mm at 20 mm/s of nut travel: 0.11 s, then the set point stays at 0.
    assert numpy.all(numpy.diff(reference) <= 0) and reference[-1] == 0
    moving = r.time[(reference > 0) & (reference < 2)]
    assert abs(moving[-1] - 0.11) < 0.001


@pytest.mark.parametrize("step_count, every, rows", [
    (20000, None, 1001), (20000, 1, 20001), (20000, 3, 6668), (20000, -3, 6668), (20000, 0, 20001),
    (20000, 50000, 2), (0, None, 1), (-5, 20, 1)])
def test_every_overrides_the_output_interval_and_rows_follow_the_schedule(tmp_path, step_count, every, rows):
    p = stagesim.read_parameters(EXAMPLE).replace(step_count=step_count)
    r = stagesim.run(p, every=every)
    assert len(r) == rows and r.time.shape == (rows,)
    if every is not None:
        assert r.parameters.output_interval == every
        same = p.replace(output_interval=every)
        assert numpy.array_equal(columns_of(r), columns_of(stagesim.run(same)))
        same.write(tmp_path / "IN_FM.txt")
        assert numpy.array_equal(columns_of(r), cpp_rows(tmp_path / "IN_FM.txt"))


def test_arrays_are_read_only_and_to_pandas_holds_the_same_values():
    r = stagesim.run(stagesim.read_parameters(EXAMPLE))
    with pytest.raises(ValueError):
        r.stage_position[0] = 1.0
    frame = r.to_pandas()
    assert list(frame.columns) == COLUMNS
    assert numpy.array_equal(frame.to_numpy(), columns_of(r))


def test_a_table_that_cannot_be_written_raises_os_error_naming_it(tmp_path):
    r = stagesim.run(stagesim.read_parameters(EXAMPLE))
    target = tmp_path / "no_such_folder" / "OUT_M.xls"
    with pytest.raises(OSError, match="no_such_folder"):
        r.write_table(target)
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError, match="/dev/full"):
            r.write_table("/dev/full")


def test_run_takes_parameters_only():
    with pytest.raises(TypeError):
        stagesim.run(str(EXAMPLE))
