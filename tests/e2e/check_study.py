#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""The study page of olvenk-fit's report in a real browser: writes records
that the control model made for three participants, runs the tool with
--fit-all --study --report, follows the link from index.html to the study
page in headless Chromium through Selenium, and checks its heat maps,
tooltips, plots and sorting against study.csv.

usage: check_study.py OLVENK_FIT WORK_DIR SCREENSHOT.png
"""
import csv
import math
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_record  # noqa: E402
from browser import fail, start_chromium  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

fit, work, screenshot = (os.path.abspath(a) for a in sys.argv[1:4])


def write_record(path, person, target):
    make_record.write_record(path, person, target,
                             "C:\\data\\" + os.path.basename(path), disturbance=4)


def model_handle(target, gain, delay, leak, ref, rng):
    """The control model in plain double precision, plus a little noise."""
    dt = 0.016670814697265626
    ring = [0.0] * 256
    w = 0
    out = 0.0
    person = [0]
    for i in range(len(target) - 1):
        w = (w + 1) % 256
        ring[w] = out - target[i]
        e = max(-1000.0, min(1000.0, int(ref / 10) - ring[(w - delay) % 256]))
        out = out + (gain * 0.1 * e - leak * 0.01 * out) * dt
        # The model's position after step i is compared with the person's
        # at sample i; sample 0 is where both start.
        if i > 0:
            person.append(round(out + rng.gauss(0, 1)))
    person.append(person[-1])
    return person


people = {"P1": (40, 4, 10, 0), "P2": (90, 8, 30, 20), "P3": (70, 10, 60, -40)}
records_dir = os.path.join(work, "records")
os.makedirs(records_dir)
rng = random.Random(5)
names = []
n = 1800
for who, params in people.items():
    for run in (1, 2, 3):
        phase = rng.uniform(0, 6.28)
        target = [round(130 * math.sin(i / 97 + phase) + 55 * math.sin(i / 23 + 1 + phase)) for i in range(n)]
        name = "%s_%02d.dat" % (who, run)
        write_record(os.path.join(records_dir, name), model_handle(target, *params, rng), target)
        names.append(name)

report = os.path.join(work, "report")
run = subprocess.run([fit, "--fit-all", "--study", "--report", report] + names,
                     cwd=records_dir, capture_output=True, text=True)
if run.returncode != 0:
    fail("olvenk-fit exited %d: %s" % (run.returncode, run.stderr))
if "olvenk-fit: study: 3 participants, 9 runs" not in run.stderr:
    fail("no study summary on standard error: %s" % run.stderr)
with open(os.path.join(report, "study.csv")) as f:
    study = list(csv.DictReader(f))
value = {(r["measure"], r["parameter"], r["participant"], r["record"], r["params_from"]): r["value"] for r in study}

driver = start_chromium(work, 1400, 1000)
try:
    driver.set_page_load_timeout(60)
    driver.get("file://" + os.path.join(report, "index.html"))
    driver.find_element(By.ID, "study-link").click()
    if not driver.current_url.endswith("/study.html"):
        fail("the study link opened %s" % driver.current_url)
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    if errors:
        fail("console errors: %s" % errors)
    if driver.find_element(By.ID, "participants").text != "3" or driver.find_element(By.ID, "runs").text != "9":
        fail("header: %s participants, %s runs" % (driver.find_element(By.ID, "participants").text,
                                                  driver.find_element(By.ID, "runs").text))

    # One heat map per participant, its cells the prediction matrix of study.csv.
    heat = driver.find_elements(By.CSS_SELECTOR, "table.heat")
    if [t.get_attribute("data-participant") for t in heat] != list(people):
        fail("heat maps for %s" % [t.get_attribute("data-participant") for t in heat])
    for table in heat:
        who = table.get_attribute("data-participant")
        runs = [nm for nm in names if nm.startswith(who + "_")]
        rows = table.find_elements(By.CSS_SELECTOR, "tbody tr")
        if len(rows) != 3:
            fail("%s: %d rows in the heat map" % (who, len(rows)))
        for i, row in enumerate(rows):
            cells = row.find_elements(By.CSS_SELECTOR, "td.cell")
            if len(cells) != 3:
                fail("%s: %d cells in row %d" % (who, len(cells), i))
            for j, cell in enumerate(cells):
                key = (who, runs[j], runs[i])
                error = value[("prediction_error_percent", "") + key]
                r = value[("prediction_r", "") + key]
                if cell.get_attribute("data-error") != error or cell.get_attribute("data-r") != r:
                    fail("%s cell %d,%d: %s, %s; study.csv %s, %s" % (
                        who, i, j, cell.get_attribute("data-error"), cell.get_attribute("data-r"), error, r))
                if i != j and float(r) <= 0.99:
                    fail("%s: r %s predicting %s from %s" % (who, r, runs[j], runs[i]))

    # A tooltip follows the pointer onto a cell and shows its values.
    tip = driver.find_element(By.ID, "tip")
    cell = heat[1].find_elements(By.CSS_SELECTOR, "tbody tr")[0].find_elements(By.CSS_SELECTOR, "td.cell")[2]
    ActionChains(driver).move_to_element(cell).perform()
    want = "parameters of P2_01.dat on P2_03.dat: error %s %%, r %s" % (
        value[("prediction_error_percent", "", "P2", "P2_03.dat", "P2_01.dat")],
        value[("prediction_r", "", "P2", "P2_03.dat", "P2_01.dat")])
    if not tip.is_displayed() or tip.text != want:
        fail("tooltip over a cell: shown %s, %r; wanted %r" % (tip.is_displayed(), tip.text, want))

    # Four plots per participant, one point per run, each with its tooltip.
    plots = driver.find_elements(By.CSS_SELECTOR, "svg.param-plot")
    if len(plots) != 12 or any(len(p.find_elements(By.TAG_NAME, "circle")) != 3 for p in plots):
        fail("%d parameter plots, points %s" % (len(plots), [len(p.find_elements(By.TAG_NAME, "circle")) for p in plots]))
    point = plots[0].find_elements(By.TAG_NAME, "circle")[1]
    ActionChains(driver).move_to_element(point).perform()
    if not tip.is_displayed() or not tip.text.startswith("P1_02.dat: Gain*10 "):
        fail("tooltip over a point: %r" % tip.text)
    with open(os.path.join(report, "fits.csv")) as f:
        fits = {r["record"]: r for r in csv.DictReader(f)}
    if tip.text != "P1_02.dat: Gain*10 " + fits["P1_02.dat"]["gain"]:
        fail("the point says %r; fits.csv has gain %s" % (tip.text, fits["P1_02.dat"]["gain"]))

    def column(table_id, name):
        heads = [th.text.split(" ")[0] for th in driver.find_elements(By.CSS_SELECTOR, "#%s thead th" % table_id)]
        col = heads.index(name)
        return [r.find_elements(By.TAG_NAME, "td")[col].get_attribute("data-v")
                for r in driver.find_elements(By.CSS_SELECTOR, "#%s tbody tr" % table_id)]

    def click_header(table_id, name):
        for th in driver.find_elements(By.CSS_SELECTOR, "#%s thead th" % table_id):
            if th.text.split(" ")[0] == name:
                th.click()
                return th.get_attribute("aria-sort")
        fail("no column %s in #%s" % (name, table_id))

    # Specificity: every record is its own participant's; sorting works both ways.
    if column("specificity", "own_best") != ["yes"] * 9:
        fail("own_best %s" % column("specificity", "own_best"))
    for direction in ("ascending", "descending"):
        if click_header("specificity", "own_error_percent") != direction:
            fail("own_error_percent not sorted " + direction)
        got = [float(v) for v in column("specificity", "own_error_percent")]
        if got != sorted(got, reverse=direction == "descending"):
            fail("own_error_percent sorted %s: %s" % (direction, got))
    click_header("specificity", "record")
    if column("specificity", "record") != sorted(names):
        fail("records sorted: %s" % column("specificity", "record"))

    # Consistency: the table holds study.csv's values and sorts by them.
    alphas = column("consistency", "cronbach_alpha")
    for param, shown in zip(("gain", "delay", "leak", "reference"), alphas):
        if shown != value[("cronbach_alpha", param, "", "", "")]:
            fail("alpha of %s: page %s, study.csv %s" % (param, shown, value[("cronbach_alpha", param, "", "", "")]))
        if float(shown) < 0.99:
            fail("alpha of %s is %s" % (param, shown))
    click_header("consistency", "icc_3_1")
    icc = [float(v) for v in column("consistency", "icc_3_1")]
    if icc != sorted(icc):
        fail("icc sorted: %s" % icc)

    # Conditions: every record is difficulty 1, disturbance 4, so a row per
    # participant and one over all, each with study.csv's values; a plot each
    # of gain, delay, leak and fit error.
    if len(driver.find_elements(By.CSS_SELECTOR, "#conditions tbody tr")) != 4:
        fail("%d rows in the conditions table" % len(driver.find_elements(By.CSS_SELECTOR, "#conditions tbody tr")))
    for measure in ("gain", "fit_error_percent"):
        for who, shown in zip(list(people) + [""], column("conditions", measure + "_mean")):
            want = value[("condition_mean", measure, who, "difficulty=1 disturbance=4", "")]
            if shown != want:
                fail("%s mean of %r: page %s, study.csv %s" % (measure, who, shown, want))
    measures = [p.get_attribute("data-measure") for p in driver.find_elements(By.CSS_SELECTOR, "svg.condition-plot")]
    if measures != ["gain", "delay", "leak", "fit_error_percent"]:
        fail("condition plots: %s" % measures)
    # A colour legend under every heat map.
    if len(driver.find_elements(By.CSS_SELECTOR, "section.participant svg.heat-legend")) != 3:
        fail("heat-map legends: %d" % len(driver.find_elements(By.CSS_SELECTOR, "section.participant svg.heat-legend")))
    # The plots' ticks: a round step (1, 2 or 5 times a power of ten), every
    # tick within the plot's frame.
    for p in plots + driver.find_elements(By.CSS_SELECTOR, "svg.condition-plot"):
        frame = p.find_element(By.CSS_SELECTOR, "rect.plot")
        top = float(frame.get_attribute("y"))
        bottom = top + float(frame.get_attribute("height"))
        ticks = [t for t in p.find_elements(By.CSS_SELECTOR, "text.tick") if t.get_attribute("text-anchor") == "end"]
        values = [float(t.get_attribute("textContent")) for t in ticks]
        if len(values) < 2:
            fail("ticks %s" % values)
        step = values[1] - values[0]
        if round(step / 10 ** math.floor(math.log10(step) + 1e-9), 6) not in (1, 2, 5):
            fail("tick step %s in %s" % (step, values))
        for t in ticks:
            if not top <= float(t.get_attribute("y")) <= bottom:
                fail("tick %s at y %s outside %s..%s" % (t.get_attribute("textContent"), t.get_attribute("y"), top, bottom))

    driver.execute_script("window.scrollTo(0, 0);")
    driver.save_screenshot(screenshot.replace(".png", "-top.png"))
    # The picture: a heat map in the middle of the window, its tooltip shown.
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", cell)
    ActionChains(driver).move_to_element(cell).perform()
    driver.save_screenshot(screenshot)
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    if errors:
        fail("console errors after use: %s" % errors)
finally:
    driver.quit()
print("study page checked in Chromium: 3 heat maps with legends, 12 plots, the conditions, tooltips and sorting; "
      "screenshot %s" % screenshot)
