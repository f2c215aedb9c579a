"""plot_sweep.py draws heat maps of sweep CSVs and refuses other files."""

import unittest

from tool_test import FIXTURES, ToolTest, run_tool

SWEEP = FIXTURES / "sweep_small.csv"  # 4 x 4 runs, some diverged


def plot(*arguments):
    return run_tool("plot_sweep.py", *arguments)


class PlotSweep(ToolTest):
    def test_writes_a_png_and_an_svg_heat_map(self):
        for suffix in (".png", ".svg"):
            figure = self.out / ("map" + suffix)
            run = plot(SWEEP, "--x", "position_gain", "--y", "velocity_gain",
                       "--metric", "stage_settling_time_s", "-o", figure)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertGreater(figure.stat().st_size, 5000)
        svg = (self.out / "map.svg").read_text(encoding="utf-8")
        self.assertIn("diverged", svg)
        self.assertIn("predicted stability boundary", svg)
        self.assertIn("stage_settling_time_s (s)", svg)

    def test_a_sweep_without_the_loop_columns_draws_without_the_boundary(self):
        lines = SWEEP.read_text(encoding="utf-8").splitlines()
        older = self.out / "older.csv"
        older.write_text("\n".join([lines[0]] + [",".join(line.split(",")[:-3]) for line in lines[1:]]) + "\n")
        figure = self.out / "older.svg"
        run = plot(older, "--x", "position_gain", "--y", "velocity_gain", "--metric", "stage_peak_mm", "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        svg = figure.read_text(encoding="utf-8")
        self.assertIn("diverged", svg)
        self.assertNotIn("predicted stability boundary", svg)

    def test_draws_a_margin_in_its_unit(self):
        figure = self.out / "margin.svg"
        run = plot(SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "phase_margin_deg", "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("phase_margin_deg (deg)", figure.read_text(encoding="utf-8"))

    def test_refuses_what_it_cannot_draw(self):
        not_a_sweep = self.out / "table.csv"
        not_a_sweep.write_text("a,b\n1,2\n")
        cases = [
            ([not_a_sweep, "--x", "a", "--y", "b", "--metric", "a"], "not a stagesim sweep"),
            ([SWEEP, "--x", "stage_mass", "--y", "velocity_gain", "--metric", "stage_peak_mm"], "not a varied axis"),
            ([SWEEP, "--x", "position_gain", "--y", "velocity_gain", "--metric", "speed"], "not a figure"),
        ]
        for arguments, says in cases:
            run = plot(*arguments, "-o", self.out / "x.png")
            self.assertEqual(run.returncode, 1, says)
            self.assertIn(says, run.stderr)


if __name__ == "__main__":
    unittest.main()
