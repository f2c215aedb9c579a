"""The workbench page in a real browser: Debian's Chromium, headless, under
Selenium. Every wait is for the event it checks (the page's data-state, a
file appearing), never for a fixed time.

Usage: workbench_browser_test.py --stagesim PATH --screenshots DIR
Exits 77 (a skip for ctest) when Chromium, ChromeDriver or Selenium is missing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "IN_FM.txt")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

OPTIONS = None  # the command line's, set in main

# The stability panel's cells and where `stagesim stability --json` has their values.
LOOP_FIGURES = {"spectral_radius": ("spectral_radius",), "gain_margin_db": ("gain_margin", "db"),
                "gain_margin_ratio": ("gain_margin", "ratio"),
                "gain_margin_frequency_hz": ("gain_margin", "frequency_hz"),
                "phase_margin_deg": ("phase_margin", "degrees"),
                "phase_margin_frequency_hz": ("phase_margin", "frequency_hz"),
                "delay_margin_steps": ("delay_margin", "steps"), "delay_margin_s": ("delay_margin", "seconds"),
                "dominant_frequency_hz": ("dominant_mode", "natural_frequency_hz"),
                "dominant_damping_ratio": ("dominant_mode", "damping_ratio"),
                "dominant_decay_time_s": ("dominant_mode", "decay_time_s"),
                "dominant_doubling_time_s": ("dominant_mode", "doubling_time_s")}
POLE_COLOURS = {"stable": (0x1f, 0x5f, 0xbf), "unstable": (0xc5, 0x22, 0x1f)}


def loop_figures(stability):
    """`stagesim stability --json`'s answer by the panel's names; None where it has none."""
    named = {}
    for name, path in LOOP_FIGURES.items():
        value = stability
        for key in path:
            value = None if value is None else value[key]
        named[name] = value
    return named


# The figure cells' names (the sweep CSV's) and where `stagesim metrics --json` has their values.
RESPONSE_FIGURES = {"initial_mm": "initial", "final_mm": "final", "final_error_mm": "final_error",
                    "peak_mm": "peak", "peak_time_s": "peak_time", "overshoot_percent": "overshoot_percent",
                    "rise_time_s": "rise_time", "settling_time_s": "settling_time", "settled": "settled",
                    "iae": "iae", "itae": "itae"}
RUN_FIGURES = {"current_peak_abs_a": ("current", "peak_abs"), "current_peak_time_s": ("current", "peak_time"),
               "current_peak_after_first_a": ("current", "peak_after_first"), "current_rms_a": ("current", "rms"),
               "current_saturated_s": ("current", "saturated"), "max_deflection_mm": ("max_deflection",)}


def metrics_figures(metrics):
    """A `stagesim metrics --json` object's figures by the cells' names; settled as 1 or 0."""
    named = {}
    for signal in ("stage", "nut"):
        for name, key in RESPONSE_FIGURES.items():
            value = metrics[signal][key]
            named[f"{signal}_{name}"] = int(value) if isinstance(value, bool) else value
    for name, path in RUN_FIGURES.items():
        value = metrics
        for key in path:
            value = value[key]
        named[name] = value
    return named


def with_values(params_bytes, values):
    """The parameter file with the value fields (third column) of the named lines replaced,
    and a line of its own after the last for each model option it does not name."""
    lines = params_bytes.split(b"\r\n")
    left = dict(values)
    for i, line in enumerate(lines):
        cells = line.split(b"\t")
        if len(cells) > 2 and cells[0].decode("ascii", "replace") in left:
            cells[2] = repr(left.pop(cells[0].decode())).encode()
            lines[i] = b"\t".join(cells)
    if lines[-1] == b"":
        lines.pop()
    lines += [f"{name}\t-\t{value!r}".encode() for name, value in left.items()]
    return b"\r\n".join(lines) + b"\r\n"


class Workbench:
    """A real `stagesim workbench` on a port of its choosing, in a folder of its own."""

    def __init__(self, folder, params):
        self.process = subprocess.Popen(
            [OPTIONS.stagesim, "workbench", params, "--no-browser", "--port", "0"],
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://"):
            raise RuntimeError("no address printed: " + self.process.stderr.read())

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class WorkbenchPage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="stagesim-workbench-")
        self.params = os.path.join(self.folder, "IN_FM.txt")
        shutil.copyfile(EXAMPLE, self.params)
        self.downloads = os.path.join(self.folder, "downloads")
        os.mkdir(self.downloads)
        self.workbench = Workbench(self.folder, self.params)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--window-size=1600,1250", "--disable-gpu"):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.driver.get(self.workbench.url)
        self.wait_until_ready()

    def tearDown(self):
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.driver.quit()
        self.workbench.stop()
        shutil.rmtree(self.folder)
        self.assertEqual(errors, [], "the page logged errors")

    # ---- helpers ----

    def wait(self, condition, timeout=60):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(condition)

    def state(self):
        return self.driver.find_element(By.TAG_NAME, "body").get_attribute("data-state")

    def drawn(self):
        return int(self.driver.find_element(By.TAG_NAME, "body").get_attribute("data-drawn") or 0)

    def wait_until_ready(self, drawn_before=-1):
        """Until a run after drawn_before is drawn and no other is on its way."""
        self.wait(lambda d: self.state() == "error" or (self.state() == "ready" and self.drawn() > drawn_before))
        self.assertEqual(self.state(), "ready", self.driver.find_element(By.ID, "status").text)

    def field(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, f'#params input[name="{name}"]')

    def type_value(self, name, text, field=None):
        drawn = self.drawn()
        field = field or self.field(name)
        field.send_keys(Keys.CONTROL + "a")
        if text == "":
            field.send_keys(Keys.DELETE)
        field.send_keys(text)
        field.send_keys(Keys.TAB)  # the change event
        self.wait_until_ready(drawn)

    def page_figures(self, table="figures"):
        figures = {}
        for cell in self.driver.find_elements(By.CSS_SELECTOR, f"#{table} td[data-figure]"):
            text = cell.text
            figures[cell.get_attribute("data-figure")] = None if text in ("not defined", "none") else float(text)
        return figures

    def stability_state(self):
        return self.driver.find_element(By.ID, "stability-panel").get_attribute("data-state")

    def pole_marks(self, canvas_id):
        """The crosses on a z-plane, each with the colour of the canvas under its centre."""
        return self.driver.execute_script("""
            const c = document.getElementById(arguments[0]), ctx = c.getContext('2d');
            return c.stagesimMarks.map((m) => ({re: m.re, im: m.im,
                rgb: Array.from(ctx.getImageData(Math.floor(m.x), Math.floor(m.y), 1, 1).data).slice(0, 3)}));""",
                                          canvas_id)

    def stagesim(self, *arguments, **kwargs):
        return subprocess.run([OPTIONS.stagesim, *arguments], cwd=self.folder, check=True,
                              capture_output=True, **kwargs).stdout

    def changed_params(self, values):
        changed = os.path.join(self.folder, "changed.txt")
        with open(self.params, "rb") as f:
            original = f.read()
        with open(changed, "wb") as f:
            f.write(with_values(original, values))
        return changed

    def cli_table(self, values):
        return self.stagesim("run", self.changed_params(values))

    def cli_metrics(self, values, target=None):
        """`stagesim metrics --json --params` of `stagesim run`'s table of the values: its one object."""
        arguments = ["metrics", "-", "--json", "--params", self.changed_params(values)] + (
            [] if target is None else ["--target", target])
        return json.loads(self.stagesim(*arguments, input=self.cli_table(values)))[0]

    def cli_stability(self, values):
        return json.loads(self.stagesim("stability", self.changed_params(values), "--json"))

    def screenshot(self, element_id, name):
        os.makedirs(OPTIONS.screenshots, exist_ok=True)
        self.driver.find_element(By.ID, element_id).screenshot(os.path.join(OPTIONS.screenshots, name))

    # ---- the tests ----

    def assert_figures(self, expected):
        shown = self.page_figures()
        self.assertEqual(set(shown), set(expected))
        for name in shown:
            self.assertEqual(shown[name], expected[name], name)  # bit for bit: the cell reads back to the double

    def test_the_figures_table_is_stagesim_metrics_of_stagesim_run(self):
        self.type_value("position_gain", "35")
        expected = self.cli_metrics({"position_gain": 35})
        self.assert_figures(metrics_figures(expected))
        # Said as `stagesim metrics` says it: the rows, one every output_interval steps.
        rows = self.driver.find_element(By.ID, "figures-rows").text
        self.assertEqual(rows, f"its {expected['rows']} rows, one every {expected['row_interval']!r} s")
        # The example's gains kick in the first step, which no row shows: the line says so.
        self.assertTrue(expected["kick"])
        self.assertEqual(self.driver.find_element(By.ID, "kick").text, expected["kick"])
        self.screenshot("figures-panel", "figures.png")
        self.screenshot("form-panel", "parameters.png")

    def test_the_figures_are_taken_against_the_target_typed(self):
        target = self.driver.find_element(By.ID, "target")
        self.type_value("target", "0.5", field=target)
        self.assert_figures(metrics_figures(self.cli_metrics({}, target="0.5")))
        shown = self.page_figures()
        self.assertEqual(shown["stage_final_error_mm"], shown["stage_final_mm"] - 0.5)
        self.assertEqual(shown["stage_settled"], 0)  # 0.5 mm from where it comes to rest
        # Emptied, each response's final value again, as the command line takes it without --target.
        self.type_value("target", "", field=target)
        self.assert_figures(metrics_figures(self.cli_metrics({})))
        self.assertEqual(self.page_figures()["stage_final_error_mm"], 0)
        # Not a number: nothing is run, and the field says so.
        target.send_keys("0.5x")
        target.send_keys(Keys.TAB)
        self.wait(lambda _: self.state() == "error")
        self.assertIn("target is not a number", self.driver.find_element(By.ID, "status").text)

    def test_the_stability_panel_draws_the_poles_and_margins_of_stagesim_stability(self):
        self.assertEqual(self.stability_state(), "stable")
        expected = self.cli_stability({})
        self.assertEqual(self.page_figures("loop"), loop_figures(expected))
        self.assertIn("stable: slowest mode the pair at 239 Hz",
                      self.driver.find_element(By.ID, "stability-verdict").text)
        marks = self.pole_marks("zplane")
        self.assertEqual([(m["re"], m["im"]) for m in marks], [(p["re"], p["im"]) for p in expected["poles"]])
        for mark in marks:
            for drawn, colour in zip(mark["rgb"], POLE_COLOURS["stable"]):
                self.assertLess(abs(drawn - colour), 80, mark)
        # The magnified view holds the four poles near z = 1, not the fast one near 0.
        self.assertEqual(len(self.pole_marks("zplane-near")), 4)
        self.screenshot("stability-panel", "stability.png")

        # Gains pushed up: a pair leaves the unit circle.
        self.type_value("position_gain", "20000")
        self.assertEqual(self.stability_state(), "unstable")
        expected = self.cli_stability({"position_gain": 20000})
        self.assertGreater(expected["spectral_radius"], 1)
        self.assertEqual(self.page_figures("loop"), loop_figures(expected))
        self.assertTrue(self.driver.find_element(By.ID, "stability-verdict").text.startswith("unstable: the pair at"))
        outside = [m for m in self.pole_marks("zplane") if m["re"] ** 2 + m["im"] ** 2 > 1]
        self.assertEqual(len(outside), len([p for p in expected["poles"] if p["magnitude"] > 1]))
        self.assertGreater(len(outside), 0)
        for mark in outside:
            for drawn, colour in zip(mark["rgb"], POLE_COLOURS["unstable"]):
                self.assertLess(abs(drawn - colour), 80, mark)
        self.screenshot("stability-panel", "stability_unstable.png")

        # Values that leave the model undefined: said, and nothing drawn.
        self.type_value("screw_lead", "0")
        self.assertEqual(self.stability_state(), "undefined")
        self.assertEqual(self.driver.find_element(By.ID, "stability-verdict").text,
                         "the loop is not defined: screw_lead is 0")
        self.assertEqual(self.pole_marks("zplane"), [])
        self.assertEqual(set(self.page_figures("loop").values()), {None})
        self.type_value("screw_lead", "10")
        self.assertEqual(self.stability_state(), "unstable")

    def test_the_stability_panel_has_the_poles_of_a_delay_and_a_filter_and_the_limits_bound(self):
        self.assertEqual(self.driver.find_element(By.ID, "stability-loop").text, "5 closed-loop poles")
        options = {"control_delay_steps": 10, "derivative_filter_s": 2e-05, "current_limit": 25}
        for name, value in options.items():
            self.type_value(name, repr(value))
        expected = self.cli_stability(options)
        self.assertEqual(len(expected["poles"]), 16)
        self.assertEqual(self.page_figures("loop"), loop_figures(expected))
        self.assertEqual([(m["re"], m["im"]) for m in self.pole_marks("zplane")],
                         [(p["re"], p["im"]) for p in expected["poles"]])
        self.assertEqual(self.driver.find_element(By.ID, "stability-loop").text,
                         "16 closed-loop poles: 5 of the stage and the control law, 10 of the control delay, "
                         "1 of the derivative filter (a = 0.666667); "
                         "holds while |current| stays within current_limit 25 A")
        self.screenshot("stability-panel", "stability_options.png")

        # Past the longest delay analysed: said, and nothing drawn.
        self.type_value("control_delay_steps", "65")
        self.assertEqual(self.stability_state(), "undefined")
        self.assertEqual(self.driver.find_element(By.ID, "stability-verdict").text,
                         "the loop is not defined: a control delay of 65 steps is more than the 64 this analysis takes")
        self.assertEqual(self.driver.find_element(By.ID, "stability-loop").text, "")
        self.assertEqual(self.pole_marks("zplane"), [])

    def test_requirements_are_shown_met_or_not(self):
        box = self.driver.find_element(By.ID, "requirements")
        box.send_keys("overshoot <= 30\nsettling <= 0.5\ncurrent_peak_abs_a < 1e9\nKp < 3")
        row = lambda name: self.driver.find_element(By.CSS_SELECTOR, f'#figures tr[data-row="{name}"]')
        self.assertEqual(row("stage_overshoot_percent").get_attribute("class"), "unmet")
        self.assertEqual(row("stage_settling_time_s").get_attribute("class"), "met")
        self.assertEqual(row("current_peak_abs_a").get_attribute("class"), "met")
        items = self.driver.find_elements(By.CSS_SELECTOR, "#requirement-list li")
        self.assertEqual([i.get_attribute("class") for i in items], ["unmet", "met", "met", "unparsed"])
        self.assertIn("no figure is called Kp", items[3].text)
        self.type_value("position_gain", "1")  # a softer loop: the overshoot comes under 30 %
        self.assertLess(self.page_figures()["stage_overshoot_percent"], 30)
        self.assertEqual(row("stage_overshoot_percent").get_attribute("class"), "met")

    def test_a_pinned_run_stays_as_an_overlay_labelled_by_what_differs(self):
        before = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('.u-legend .u-series')).length")
        self.driver.find_element(By.ID, "pin").click()
        self.type_value("velocity_gain", "0.12")
        pins = self.driver.find_elements(By.CSS_SELECTOR, "#pins li")
        self.assertEqual(len(pins), 1)
        self.assertEqual(pins[0].text.rstrip("×").strip(), "pin 1: velocity_gain 0.08 (now 0.12)")
        labels = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('.u-legend .u-series .u-label')).map(e => e.textContent)")
        self.assertEqual(len(labels), before + 5, labels)  # a faded twin of each of the five curves
        self.assertIn("pin 1 stage", labels)
        # The overlay holds the first run; the live curve the new one.
        table_before = self.cli_table({})
        table_now = self.cli_table({"velocity_gain": 0.12})
        stage = lambda table: [float(line.split(b"\t")[2]) for line in table.split(b"\r\n")[1:-1]]
        plotted = self.driver.execute_script("return stagesimPlotData('plot-position')")
        # time, nut, stage, the set point (0 without a move profile), then the pin's nut and stage
        self.assertEqual(plotted[2], stage(table_now))
        self.assertEqual(set(plotted[3]), {0})
        self.assertEqual(plotted[5], stage(table_before))
        self.screenshot("plots-panel", "plots_with_pin.png")
        self.type_value("velocity_gain", "0.08")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#pins li .pin-label").text,
                         "pin 1: the same values")

    def test_download_gives_the_bytes_of_stagesim_run(self):
        self.type_value("position_gain", "27.5")
        self.driver.find_element(By.ID, "download").click()
        target = os.path.join(self.downloads, "stagesim_run.xls")
        self.wait(lambda d: os.path.exists(target) and not any(
            n.endswith(".crdownload") for n in os.listdir(self.downloads)))
        expected = self.cli_table({"position_gain": 27.5})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), expected)

    def test_save_writes_only_the_changed_value_fields_into_params(self):
        with open(self.params, "rb") as f:
            original = f.read()
        self.type_value("position_gain", "31.25")
        self.driver.find_element(By.ID, "save").click()
        self.wait(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-saved") is not None
                  or "not saved" in d.find_element(By.ID, "status").text)
        self.assertIn("saved position_gain", self.driver.find_element(By.ID, "status").text)
        with open(self.params, "rb") as f:
            saved = f.read()
        self.assertEqual(saved, original.replace(b"position_gain\tA/rad\t20.0\t", b"position_gain\tA/rad\t31.25\t"))
        self.assertEqual(sorted(os.listdir(self.folder)), ["IN_FM.txt", "downloads"], "no other file written")

    def test_the_model_options_are_a_group_of_fields_and_the_profiles_set_point_is_drawn(self):
        grouped = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#model-options input')).map(e => e.name)")
        self.assertEqual(grouped, ["bumpless_start", "derivative_filter_s", "current_limit",
                                   "control_delay_steps", "move_velocity", "move_acceleration"])
        self.type_value("move_velocity", "12.5")
        self.type_value("move_acceleration", "1250")
        set_point = self.driver.execute_script("return stagesimPlotData('plot-position')")[3]
        self.assertAlmostEqual(set_point[0], 2.0, delta=1e-3)
        self.assertEqual(set_point[-1], 0)
        self.driver.find_element(By.ID, "save").click()
        self.wait(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-saved") is not None
                  or "not saved" in d.find_element(By.ID, "status").text)
        with open(self.params, "rb") as f:
            saved = f.read()
        self.assertTrue(saved.endswith(b"move_velocity\t(rad or mm)/s\t12.5\r\n"
                                       b"move_acceleration\t(rad or mm)/s^2\t1250\r\n"), saved[-120:])

    def test_tune_loads_its_best_into_the_form(self):
        d = self.driver
        d.find_element(By.ID, "requirements").send_keys("overshoot <= 10")
        budget = d.find_element(By.NAME, "tune-budget")
        budget.clear()
        budget.send_keys("300")
        drawn = self.drawn()
        d.find_element(By.ID, "tune-run").click()
        panel = d.find_element(By.ID, "tune-panel")
        self.wait(lambda _: panel.get_attribute("data-state") in ("done", "unmet", "error"))
        self.assertEqual(panel.get_attribute("data-state"), "done", d.find_element(By.ID, "tune").text)
        self.wait_until_ready(drawn)
        # The form holds the best values, and the figures table shows them meeting the requirement.
        note = d.find_element(By.ID, "tune").text
        for name in ("position_gain", "velocity_gain"):
            self.assertIn(f"{name} = {self.field(name).get_attribute('value')}", note)
        self.assertLessEqual(self.page_figures()["stage_overshoot_percent"], 10)
        # By default the search starts the rate term from the first count and holds the whole
        # run's current: the form takes bumpless_start, and no kick is left to say.
        self.assertEqual(self.field("bumpless_start").get_attribute("value"), "1")
        self.assertLessEqual(self.page_figures()["current_peak_abs_a"], 25)
        self.assertFalse(self.driver.find_element(By.ID, "kick").is_displayed())
        self.screenshot("tune-panel", "tune.png")

    def test_a_sweep_cell_click_loads_its_values(self):
        d = self.driver
        for name, value in (("sweep-x-from", "10"), ("sweep-x-to", "40"), ("sweep-x-count", "4"),
                            ("sweep-y-from", "0.02"), ("sweep-y-to", "0.2"), ("sweep-y-count", "3")):
            box = d.find_element(By.NAME, name)
            box.clear()
            box.send_keys(value)
        d.find_element(By.ID, "sweep-run").click()
        panel = d.find_element(By.ID, "sweep-panel")
        self.wait(lambda _: panel.get_attribute("data-state") in ("done", "error"))
        self.assertEqual(panel.get_attribute("data-state"), "done", d.find_element(By.ID, "sweep-note").text)
        canvas = d.find_element(By.ID, "heatmap")
        # Whole in view: Selenium's offsets are from the centre of the part in view.
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
        # Cell x 2 of 4, y 1 of 3; Selenium's offsets are from the element's centre.
        cell = d.execute_script("return stagesimHeatmapCell(2, 1)")
        x = cell["x"] - canvas.size["width"] / 2
        y = cell["y"] - canvas.size["height"] / 2
        drawn = self.drawn()
        ActionChains(d).move_to_element_with_offset(canvas, x, y).click().perform()
        self.wait_until_ready(drawn)
        # The values of that cell are those of run 2 * 3 + 1 of `stagesim sweep` over the same grid.
        csv = self.stagesim("sweep", self.params, "--vary", "position_gain=10:40:4",
                            "--vary", "velocity_gain=0.02:0.2:3:log").decode().splitlines()
        header, run = csv[1].split(","), csv[2 + 7].split(",")
        for name in ("position_gain", "velocity_gain"):
            self.assertEqual(float(self.field(name).get_attribute("value")), float(run[header.index(name)]), name)
        self.screenshot("sweep-panel", "sweep.png")
        # The whole page, every panel in view, for the README.
        d.set_window_size(1600, d.execute_script("return document.documentElement.scrollHeight") + 200)  # and the window's own frame
        self.wait(lambda _: d.execute_script("return window.innerHeight >= document.documentElement.scrollHeight"))
        os.makedirs(OPTIONS.screenshots, exist_ok=True)
        d.save_screenshot(os.path.join(OPTIONS.screenshots, "workbench.png"))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stagesim", required=True)
    parser.add_argument("--screenshots", required=True, help="folder for the panels' screenshots")
    OPTIONS, rest = parser.parse_known_args()
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(p)]
    if webdriver is None:
        missing.append("python3-selenium")
    if missing:
        print("skipped: the browser tests need " + ", ".join(missing) +
              " (scripts/install-deps.sh chromium chromium-driver python3-selenium)")
        return SKIP
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
