"""plot_loop.py draws a loop's Bode plot and pole map and refuses other files."""

import json
import unittest

from tool_test import FIXTURES, ToolTest, run_tool

REPORT = FIXTURES / "loop_example.json"  # stagesim stability examples/IN_FM.txt --json
BODE = FIXTURES / "loop_example_bode.csv"  # ... --bode


def plot(*arguments):
    return run_tool("plot_loop.py", *arguments)


class PlotLoop(ToolTest):
    def test_draws_both_margins_and_names_the_dominant_mode(self):
        for suffix in (".png", ".svg"):
            figure = self.out / ("loop" + suffix)
            run = plot(REPORT, BODE, "-o", figure)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertGreater(figure.stat().st_size, 5000)
        svg = (self.out / "loop.svg").read_text(encoding="utf-8")
        for text in ("gain margin 54 dB", "phase margin 60 deg", "dominant: 238.6 Hz", "spectral radius"):
            self.assertIn(text, svg)

    def test_names_what_the_model_options_put_in_the_loop(self):
        report = json.loads(REPORT.read_text(encoding="utf-8"))
        report["control_delay_steps"] = 10
        report["derivative_filter"] = {"time_constant_s": 2e-05, "coefficient": 2 / 3}
        report["current_limit"] = {"limit_a": 25, "holds_while": "|current| stays within current_limit 25 A"}
        optioned = self.out / "optioned.json"
        optioned.write_text(json.dumps(report), encoding="utf-8")
        figure = self.out / "optioned.svg"
        run = plot(optioned, BODE, "-o", figure)
        self.assertEqual(run.returncode, 0, run.stderr)
        svg = figure.read_text(encoding="utf-8")
        for text in ("a control delay of 10 steps", "the derivative filter (a = 0.666667)",
                     f"{len(report['poles'])} closed-loop poles", "holds while |current| stays within current_limit 25 A"):
            self.assertIn(text, svg)

    def test_refuses_what_it_cannot_draw(self):
        undefined = self.out / "undefined.json"
        undefined.write_text('{"file": "x.txt", "defined": false, "reason": "stage_mass is 0"}')
        not_json = self.out / "table.json"
        not_json.write_text("a,b\n1,2\n")
        not_bode = self.out / "bode.csv"
        not_bode.write_text("a,b\n1,2\n")
        cases = [
            ([undefined, BODE], "the loop is not defined: stage_mass is 0"),
            ([not_json, BODE], "not a stability report"),
            ([REPORT, not_bode], "not a frequency response"),
            ([REPORT, self.out / "missing.csv"], "cannot read"),
        ]
        for arguments, says in cases:
            run = plot(*arguments, "-o", self.out / "x.png")
            self.assertEqual(run.returncode, 1, says)
            self.assertIn(says, run.stderr)


if __name__ == "__main__":
    unittest.main()
