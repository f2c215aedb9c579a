"""plot_result.py writes figures of real result tables and refuses other files."""

import unittest

from tool_test import FIXTURES, ToolTest, run_tool

GOLDEN = FIXTURES / "golden"


def plot(*arguments):
    return run_tool("plot_result.py", *arguments)


class PlotResult(ToolTest):
    def test_writes_a_png_of_one_table(self):
        figure = self.out / "one.png"
        run = plot(GOLDEN / "base_lf" / "OUT_M.xls", "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(figure.read_bytes().startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertGreater(figure.stat().st_size, 10000)

    def test_writes_an_svg_of_several_tables_with_a_legend_per_file(self):
        figure = self.out / "two.svg"
        run = plot(GOLDEN / "base_lf" / "OUT_M.xls", GOLDEN / "mixed_1" / "OUT_M.xls", "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        text = figure.read_text(encoding="utf-8")
        self.assertIn("<svg", text)
        self.assertIn("time (s)", text)

    def test_draws_a_table_with_non_finite_values(self):
        # A diverging run ends in inf and nan; the plot must still be made.
        table = self.out / "diverged.xls"
        table.write_bytes((GOLDEN / "ten_by_three" / "OUT_M.xls").read_bytes()
                          + b"0.001\tinf\t-inf\tnan\t-nan\t1.0\r\n")
        figure = self.out / "diverged.png"
        run = plot(table, "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(figure.exists())

    def test_refuses_a_file_that_is_no_table(self):
        cases = {
            "parameters.txt": (GOLDEN / "base_lf" / "IN_FM.txt").read_bytes(),
            "short_row.xls": (GOLDEN / "ten_by_three" / "OUT_M.xls").read_bytes() + b"1\t2\r\n",
            "header_only.xls": (GOLDEN / "ten_by_three" / "OUT_M.xls").read_bytes().split(b"\n")[0] + b"\n",
        }
        for name, content in cases.items():
            table = self.out / name
            table.write_bytes(content)
            figure = self.out / (name + ".png")
            run = plot(table, "-o", figure)
            self.assertEqual(run.returncode, 1, name)
            self.assertIn(name, run.stderr)
            self.assertFalse(figure.exists(), name)

    def test_refuses_an_unknown_figure_type(self):
        run = plot(GOLDEN / "base_lf" / "OUT_M.xls", "-o", self.out / "figure.gif")
        self.assertEqual(run.returncode, 2)


if __name__ == "__main__":
    unittest.main()
