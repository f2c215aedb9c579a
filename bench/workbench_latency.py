"""Time in the browser from a slider change to the redrawn plot.

Starts `stagesim workbench` on the example, opens it in Debian's headless
Chromium, gives position_gain a slider, and moves it step by step; the page
itself measures each change with performance.now() from the input event to
the frame after the redraw of every panel, the stability panel's poles and
margins with them (window.stagesimTimings). Prints the median,
90th percentile and worst for the example as it is (20,000 steps, a row
every 20th) and with a row at every step.

Usage: /usr/bin/python3 bench/workbench_latency.py BUILD_DIR [--moves N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def measure(stagesim, params, moves):
    server = subprocess.Popen([stagesim, "workbench", params, "--no-browser", "--port", "0"],
                              stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1600,1250"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        body = lambda: driver.find_element(By.TAG_NAME, "body")
        drawn = lambda: int(body().get_attribute("data-drawn") or 0)
        wait = WebDriverWait(driver, 60, poll_frequency=0.005)
        wait.until(lambda d: body().get_attribute("data-state") == "ready")
        stability = driver.find_element(By.ID, "stability-panel").get_attribute("data-state")
        if stability != "stable":
            raise RuntimeError(f"the stability panel is {stability}, not drawn for the example's stable loop")
        driver.find_element(By.CSS_SELECTOR, '[data-slider-for="position_gain"]').click()
        driver.execute_script("stagesimTimings.length = 0")
        for move in range(moves):
            # One slider step at a time, each waited for, as a hand moves it.
            before = drawn()
            driver.execute_script(
                "const r = document.querySelector('input[type=range][data-field=position_gain]');"
                "r.value = String(arguments[0]); r.dispatchEvent(new Event('input'));",
                300 + (move * 7) % 400)
            wait.until(lambda d: body().get_attribute("data-state") == "ready" and drawn() > before)
        return driver.execute_script("return stagesimTimings.slice()")
    finally:
        driver.quit()
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--moves", type=int, default=60)
    args = parser.parse_args()
    stagesim = os.path.join(args.build_dir, "apps", "stagesim")
    folder = tempfile.mkdtemp(prefix="stagesim-latency-")
    try:
        example = os.path.join(folder, "IN_FM.txt")
        shutil.copyfile(os.path.join(ROOT, "examples", "IN_FM.txt"), example)
        every_step = os.path.join(folder, "every_step.txt")
        with open(example, "rb") as f:
            text = f.read()
        with open(every_step, "wb") as f:
            f.write(text.replace(b"output_interval\t-\t20\t", b"output_interval\t-\t1\t"))
        print("| run | rows | median | 90th percentile | worst |")
        print("|---|---:|---:|---:|---:|")
        for label, params, rows in (("example (20,000 steps, a row every 20th)", example, "1,001"),
                                    ("example with a row every step", every_step, "20,001")):
            times = sorted(measure(stagesim, params, args.moves))
            p90 = times[int(0.9 * (len(times) - 1))]
            print(f"| {label} | {rows} | {statistics.median(times):.1f} ms | {p90:.1f} ms | {times[-1]:.1f} ms |")
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
