"""Parameters: read as the C++ reader reads a file, changed only by replace(), written back exactly."""

import errno
import math

import pytest

import stagesim
from conftest import EXAMPLE, PAST_WHAT_COUNTS, cli

INTEGER_FIELDS = {"feedback_source", "step_count", "output_interval", "bumpless_start",
                  "control_delay_steps"}
MODEL_OPTIONS = ["bumpless_start", "derivative_filter_s", "current_limit", "control_delay_steps",
                 "move_velocity", "move_acceleration"]


def test_every_field_is_an_attribute_by_its_name_in_the_file_order():
    p = stagesim.read_parameters(EXAMPLE)
    names = stagesim.parameter_names()
    assert len(names) == 21 + len(MODEL_OPTIONS)
    assert names[21:] == MODEL_OPTIONS
    assert list(p.to_dict()) == names
    for name in names:
        value = getattr(p, name)
        assert type(value) is (int if name in INTEGER_FIELDS else float), name
        assert p.to_dict()[name] == value
    assert (p.position_gain, p.velocity_gain, p.time_step, p.step_count) == (20.0, 0.08, 1e-05, 20000)
    assert [getattr(p, name) for name in MODEL_OPTIONS] == [0] * len(MODEL_OPTIONS)


def test_the_model_options_are_read_from_their_lines_and_written_back(tmp_path):
    text = open(EXAMPLE, "rb").read() + b"current_limit\tA\t25\r\nbumpless_start\t-\t1\r\n"
    path = tmp_path / "IN_FM.txt"
    path.write_bytes(text)
    p = stagesim.read_parameters(path)
    assert (p.current_limit, p.bumpless_start, p.control_delay_steps) == (25.0, 1, 0)
    p.replace(control_delay_steps=2).write(tmp_path / "out.txt", like=path)
    assert (tmp_path / "out.txt").read_bytes() == text + b"control_delay_steps\tsteps\t2\r\n"


def test_replace_makes_a_changed_copy_and_leaves_the_original():
    p = stagesim.read_parameters(EXAMPLE)
    q = p.replace(position_gain=30, velocity_gain=0.125, step_count=1200)
    assert (q.position_gain, q.velocity_gain, q.step_count) == (30.0, 0.125, 1200)
    assert (p.position_gain, p.velocity_gain, p.step_count) == (20.0, 0.08, 20000)
    assert q != p and q.replace(position_gain=20, velocity_gain=0.08, step_count=20000) == p


@pytest.mark.parametrize("value, stored", [
    (7.4, 7), (7.5, 8), (-2.5, -2), (1e12, 2**31 - 1), (-1e12, -2**31), (math.nan, 0)])
def test_integer_fields_take_the_nearest_whole_value_clamped_to_32_bits(value, stored):
    assert stagesim.read_parameters(EXAMPLE).replace(output_interval=value).output_interval == stored


def test_replace_refuses_unknown_fields_and_values_that_are_no_numbers():
    p = stagesim.read_parameters(EXAMPLE)
    with pytest.raises(TypeError, match="position_gian"):
        p.replace(position_gian=3)
    with pytest.raises(TypeError):
        p.replace(position_gain="thirty")
    with pytest.raises(AttributeError):
        p.position_gain = 3


def test_write_gives_a_file_that_reads_back_and_runs_to_the_same_table(golden, tmp_path):
    # The real CLI runs the written file to the golden table: every value
    # was read, kept and written to the last bit.
    p = stagesim.read_parameters(golden / "IN_FM.txt")
    written = tmp_path / "IN_FM.txt"
    p.write(written)
    assert repr(stagesim.read_parameters(written)) == repr(p)  # a NaN is never == itself
    table = cli("run", written).stdout
    assert table.replace(b"-nan", b"nan") == (golden / "OUT_M.xls").read_bytes().replace(b"-nan", b"nan")


def test_files_that_cannot_be_read_raise_the_os_error_naming_them(tmp_path):
    missing = tmp_path / "no_such_file.txt"
    with pytest.raises(FileNotFoundError) as raised:
        stagesim.read_parameters(missing)
    assert raised.value.filename == str(missing) and raised.value.errno == errno.ENOENT
    with pytest.raises(IsADirectoryError) as raised:
        stagesim.read_parameters(tmp_path)
    assert raised.value.filename == str(tmp_path)
    with pytest.raises(FileNotFoundError) as raised:
        stagesim.read_parameters(EXAMPLE).write(missing / "IN_FM.txt")
    assert raised.value.filename == str(missing / "IN_FM.txt")


def test_write_like_the_original_changes_only_the_numbers_of_changed_fields(golden, tmp_path):
    original = golden / "IN_FM.txt"
    p = stagesim.read_parameters(original)
    p.write(tmp_path / "same.txt", like=original)
    assert (tmp_path / "same.txt").read_bytes() == original.read_bytes()
    q = p.replace(position_gain=p.position_gain * 1.5 + 0.1, step_count=p.step_count + 3)
    q.write(tmp_path / "changed.txt", like=original)
    assert repr(stagesim.read_parameters(tmp_path / "changed.txt")) == repr(q)
    before = original.read_bytes().split(b"\n")
    after = (tmp_path / "changed.txt").read_bytes().split(b"\n")
    assert len(after) == len(before)
    assert [i for i in range(len(before)) if before[i] != after[i]] == [12, 20]


def test_write_like_refuses_a_file_whose_field_cannot_hold_the_value(tmp_path):
    lines = EXAMPLE.read_bytes().split(b"\r\n")
    lines[12] = b"position_gain"  # no value field
    short = tmp_path / "short.txt"
    short.write_bytes(b"\r\n".join(lines))
    p = stagesim.read_parameters(short)
    with pytest.raises(ValueError, match="short.txt"):
        p.replace(position_gain=3).write(tmp_path / "out.txt", like=short)
    assert not (tmp_path / "out.txt").exists()
    with pytest.raises(FileNotFoundError):
        p.write(tmp_path / "out.txt", like=tmp_path / "missing.txt")


MIB = 1 << 20
NOTE = b"a note\r\n"
EXAMPLE_LINES = EXAMPLE.read_bytes().splitlines(keepends=True)  # 22: lines 0 to 21


# What a reader takes ends with line 99 or the first MiB, whichever comes first.
@pytest.mark.parametrize("content, counted", [
    (b"".join(EXAMPLE_LINES) + NOTE * 78, "the example"),             # line 99 the last
    (b"".join(EXAMPLE_LINES) + NOTE * 1000, "the example"),           # lines past 99
    (b"#" * MIB + b"\r\n" + b"".join(EXAMPLE_LINES[1:]), "nothing"),  # the values past the first MiB
], ids=["line 99 the last", "lines past 99", "values past the first MiB"])
def test_a_file_counts_up_to_line_99_or_its_first_mib(tmp_path, content, counted):
    (tmp_path / "IN_FM.txt").write_bytes(content)
    (tmp_path / "empty.txt").write_bytes(b"")
    expected = stagesim.read_parameters(EXAMPLE if counted == "the example" else tmp_path / "empty.txt")
    assert stagesim.read_parameters(tmp_path / "IN_FM.txt") == expected


@pytest.mark.parametrize("content, refused", [
    (b"".join(EXAMPLE_LINES) + NOTE * 78, False),
    (b"".join(EXAMPLE_LINES) + NOTE * 79, True),
    (b"".join(EXAMPLE_LINES[:-1]) + b"#" * MIB + b"\r\n" + EXAMPLE_LINES[-1], True),
], ids=["line 99 the last", "line 100", "past the first MiB"])
def test_write_like_refuses_a_file_that_goes_on_past_what_counts(tmp_path, content, refused):
    # Its bytes there are never read, so the written file could not keep them.
    like = tmp_path / "IN_FM.txt"
    like.write_bytes(content)
    changed = stagesim.read_parameters(like).replace(position_gain=30)
    if not refused:
        changed.write(tmp_path / "out.txt", like=like)
        assert (tmp_path / "out.txt").read_bytes() == content.replace(b"\t20.0\t", b"\t30\t")
        return
    with pytest.raises(ValueError) as raised:
        changed.write(tmp_path / "out.txt", like=like)
    assert str(raised.value) == f"cannot write the values into {like}: {PAST_WHAT_COUNTS}"
    assert not (tmp_path / "out.txt").exists()
