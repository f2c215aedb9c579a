"""plot_sweep.py draws heat maps and lines of sweep CSVs, and refuses other files in one line."""

import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

import pandas

HERE = pathlib.Path(__file__).resolve().parent
TOOLS = HERE.parent.parent / "tools"
SCRIPT = TOOLS / "plot_sweep.py"
FIXTURES = HERE.parent / "fixtures"
# 4 x 4 runs against the target 0: settled, never settled and diverged ones.
SWEEP = FIXTURES / "sweep_small.csv"
# One axis of 12 runs; the higher gains never settle.
LINE = FIXTURES / "sweep_line.csv"
RESULT_TABLE = FIXTURES / "golden" / "base_lf" / "OUT_M.xls"

sys.path.insert(0, str(TOOLS))
import plot_sweep  # noqa: E402


def plot(*arguments):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)


class PlotSweep(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = pathlib.Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def svg_of(self, *arguments):
        """The texts of the figure: matplotlib writes each as a comment before its outlines."""
        figure = self.out / "figure.svg"
        run = plot(*arguments, "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        return "\n".join(re.findall(r"<!-- (.*?) -->", figure.read_text(encoding="utf-8")))

    def test_writes_a_png_and_an_svg_heat_map_with_runs_drawn_apart_and_the_best_marked(self):
        figure = self.out / "map.png"
        run = plot(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_settling_time_s",
                   "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertGreater(figure.stat().st_size, 5000)
        svg = self.svg_of(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_settling_time_s")
        self.assertIn("stage_settling_time_s (s)", svg)
        self.assertIn("diverged: 4 runs", svg)
        self.assertIn("did not settle: 5 runs", svg)
        self.assertIn("best: stage_settling_time_s = 0.06868 s at position_gain=40, velocity_gain=0.170998", svg)

    def test_the_predicted_stability_boundary_is_drawn_where_the_csv_has_the_spectral_radius(self):
        arguments = ["--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_settling_time_s"]
        self.assertIn("predicted stability boundary (spectral radius 1)", self.svg_of(SWEEP, *arguments))
        # A sweep from before the loop columns draws as it did.
        lines = SWEEP.read_text(encoding="utf-8").splitlines()
        older = self.out / "older.csv"
        older.write_text("\n".join([lines[0]] + [line.rsplit(",", 3)[0] for line in lines[1:]]) + "\n",
                         encoding="utf-8")
        svg = self.svg_of(older, *arguments)
        self.assertIn("diverged: 4 runs", svg)
        self.assertNotIn("predicted stability boundary", svg)

    def test_a_margin_is_drawn_in_its_unit(self):
        self.assertIn("phase_margin_deg (deg)", self.svg_of(SWEEP, "--x", "position_gain", "--y", "velocity_gain",
                                                             "--metric", "phase_margin_deg"))
        self.assertIn("gain_margin_db (dB)", self.svg_of(SWEEP, "--x", "position_gain", "--y", "velocity_gain",
                                                          "--metric", "gain_margin_db"))

    def test_a_mask_greys_out_runs_that_break_a_limit_and_the_best_keeps_to_the_rest(self):
        svg = self.svg_of(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_settling_time_s",
                          "--mask", "stage_overshoot_percent<=45", "--mask", "current_peak_after_first_a <= 170")
        self.assertIn("breaks a limit (stage_overshoot_percent&lt;=45, current_peak_after_first_a&lt;=170): 6 runs",
                      svg)
        self.assertIn("best: stage_settling_time_s = 0.07292 s at position_gain=16.6667", svg)

    def test_the_best_run_is_the_least_or_greatest_of_the_runs_shown(self):
        frame, axes = plot_sweep.read_sweep(SWEEP)
        masks = [plot_sweep.parse_mask("stage_overshoot_percent<=45", frame, axes, SWEEP)]
        for metric, maximize in (("stage_iae", False), ("stage_iae", True), ("stage_settling_time_s", False)):
            kind = plot_sweep.classify(frame, metric, masks)
            shown = frame[(frame["diverged"] == 0) & (frame["stage_overshoot_percent"] <= 45) & frame[metric].notna()]
            expected = shown[metric].max() if maximize else shown[metric].min()
            self.assertEqual(plot_sweep.best_run(frame, metric, kind, maximize)[metric], expected, metric)
        self.assertEqual(list(plot_sweep.classify(frame, "stage_settling_time_s", []).value_counts().sort_index()),
                         [4, 7, 5])  # diverged, shown, unsettled

    def test_log_colours_and_a_given_colour_range(self):
        svg = self.svg_of(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric",
                          "current_peak_abs_a", "--log-color", "--vmin", "1", "--vmax", "1e5")
        self.assertIn("current_peak_abs_a (A)", svg)
        self.assertIn("10^{5}", svg)  # a tick of the log scale's given upper end
        run = plot(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_final_error_mm",
                   "--log-color", "--vmin", "1e-4", "-o", self.out / "x.svg")
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_one_varied_axis_gives_a_line(self):
        svg = self.svg_of(LINE, "--metric", "stage_settling_time_s")
        self.assertIn("stage_settling_time_s over position_gain", svg)
        self.assertIn("did not settle: 5 runs", svg)
        self.assertIn("best: stage_settling_time_s = 0.0457 s at position_gain=303.982", svg)
        self.assertIn("stage_overshoot_percent over position_gain",
                      self.svg_of(LINE, "--x", "position_gain", "--metric", "stage_overshoot_percent", "--max"))

    def test_refuses_what_it_cannot_draw_in_one_line(self):
        not_a_sweep = self.out / "table.csv"
        not_a_sweep.write_text("a,b\n1,2\n")
        binary = self.out / "noise.csv"
        binary.write_bytes(bytes(range(256)) * 8)
        cases = [
            ([not_a_sweep, "--metric", "a"], "not a stagesim sweep CSV"),
            ([binary, "--metric", "a"], "not a stagesim sweep CSV"),
            ([RESULT_TABLE, "--metric", "stage_peak_mm"], "a result table, not a sweep CSV"),
            ([self.out / "missing.csv", "--metric", "a"], "cannot read"),
            ([SWEEP, "--x", "stage_mass", "--y", "velocity_gain", "--metric", "stage_peak_mm"], "not a varied axis"),
            ([SWEEP, "--metric", "stage_peak_mm"], "give --x (and --y for a heat map)"),
            ([SWEEP, "--x", "position_gain", "--y", "position_gain", "--metric", "stage_peak_mm"],
             "--x and --y are both position_gain"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "settling"],
             "settling is not a figure of"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "diverged"], "the figures are"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_peak_mm",
              "--mask", "overshoot<=10"], "overshoot is not a figure of"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_peak_mm",
              "--mask", "stage_overshoot_percent=10"], "expected FIGURE<=VALUE"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_peak_mm",
              "--mask", "stage_overshoot_percent<=ten"], "ten is not a number"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_final_error_mm",
              "--log-color", "--mask", "stage_final_error_mm<=0"], "no run shown has a figure above 0"),
        ]
        for arguments, says in cases:
            run = plot(*arguments, "-o", self.out / "x.png")
            self.assertEqual(run.returncode, 1, f"{says}: {run.stderr}")
            self.assertIn(says, run.stderr)
            self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
            self.assertNotIn("Traceback", run.stderr)
        listing = plot(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "settling").stderr
        figures = listing.split("the figures are ", 1)[1].strip().split(", ")
        header = pandas.read_csv(SWEEP, comment="#", nrows=0).columns
        self.assertEqual(figures, list(header[header.get_loc("diverged_reason") + 1:]))


if __name__ == "__main__":
    unittest.main()
