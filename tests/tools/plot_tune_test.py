"""plot_tune.py draws a tune history's convergence and path, and refuses other files."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE.parent.parent / "tools" / "plot_tune.py"
HISTORY = HERE.parent / "fixtures" / "tune_history_small.csv"  # 48 candidates over two gains
SWEEP = HERE.parent / "fixtures" / "sweep_small.csv"  # the same two gains, 4 x 4 runs


def plot(*arguments):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)


class PlotTune(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = pathlib.Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_draws_the_convergence_and_the_path_with_and_without_a_sweep(self):
        for name, extra in (("alone.svg", []), ("over_sweep.svg", ["--sweep", SWEEP])):
            figure = self.out / name
            run = plot(HISTORY, *extra, "-o", figure)
            self.assertEqual(run.returncode, 0, run.stderr)
            svg = figure.read_text(encoding="utf-8")
            self.assertIn("minimising stage_settling_time_s", svg)
            self.assertIn("best so far", svg)
        self.assertIn("stage_settling_time_s over position_gain and velocity_gain",
                      (self.out / "over_sweep.svg").read_text(encoding="utf-8"))
        run = plot(HISTORY, "-o", self.out / "alone.png")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertGreater((self.out / "alone.png").stat().st_size, 5000)

    def test_refuses_what_it_cannot_draw(self):
        not_a_history = self.out / "table.csv"
        not_a_history.write_text("a,b\n1,2\n")
        cases = [
            ([not_a_history], "not a stagesim tune history"),
            ([SWEEP], "not a stagesim tune history"),
            ([HISTORY, "--sweep", HISTORY], "not a stagesim sweep"),
            ([HISTORY, "--x", "stage_mass"], "stage_mass is not varied"),
        ]
        for arguments, says in cases:
            run = plot(*arguments, "-o", self.out / "x.png")
            self.assertEqual(run.returncode, 1, says)
            self.assertIn(says, run.stderr)


if __name__ == "__main__":
    unittest.main()
