#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""The report of olvenk-fit in a real browser: writes a folder of records,
runs the tool with --report, opens index.html in headless Chromium through
Selenium and checks what a researcher would rely on.

usage: check_report.py OLVENK_FIT WORK_DIR SCREENSHOT.png
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

fit, work, screenshot = (os.path.abspath(a) for a in sys.argv[1:4])


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def write_record(path, person, target):
    lines = []
    for title, values in (("Real Handle", person), ("Target", target),
                          ("Real Qc", [t - p for t, p in zip(target, person)])):
        lines.append(title)
        for i, v in enumerate(values):
            micros = i * 16667
            lines.append("%d.%06d%8d" % (micros // 1000000, micros % 1000000, v))
    lines += ["End", "1", "4", "C:\\data\\" + os.path.basename(path)]
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))


# Lengths whose order as numbers differs from their order as text.
lengths = {"p1.dat": 900, "p2.dat": 50, "p #3.dat": 3600, "p4.dat": 120, "p5.dat": 2000}
records_dir = os.path.join(work, "records")
os.makedirs(records_dir)
names = []
for k, (name, n) in enumerate(lengths.items()):
    target = [round(130 * math.sin(i / 97 + k) + 55 * math.sin(i / 23 + 1 + k)) for i in range(n)]
    lag = 4 + 3 * k
    person = [round(0.8 * target[max(0, i - lag)]) + (i * 7 + k) % 5 - 2 for i in range(n)]
    write_record(os.path.join(records_dir, name), person, target)
    names.append(name)
# A person who never moves: no correlation and no lag, empty fields.
lengths["still.dat"] = 300
write_record(os.path.join(records_dir, "still.dat"), [0] * 300,
             [round(100 * math.sin(i / 20)) for i in range(300)])
names.append("still.dat")
with open(os.path.join(records_dir, "junk.dat"), "w") as f:
    f.write("no record here\n")
failed = ["missing.dat", "junk.dat"]

report = os.path.join(work, "report")
run = subprocess.run([fit, "--auto", "--report", report] + names[:2] + failed + names[2:],
                     cwd=records_dir, capture_output=True, text=True)
if run.returncode != 1:
    fail("olvenk-fit exited %d, not 1 for the failed records: %s" % (run.returncode, run.stderr))
with open(os.path.join(report, "fits.csv")) as f:
    if f.read() != run.stdout:
        fail("fits.csv differs from the printed rows")

options = webdriver.ChromeOptions()
options.binary_location = shutil.which("chromium") or fail("no chromium on PATH")
profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
             "--window-size=1400,900"):
    options.add_argument(flag)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")  # Chromium refuses to sandbox as root
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
service = Service(executable_path=shutil.which("chromedriver") or fail("no chromedriver on PATH"))
driver = webdriver.Chrome(service=service, options=options)
try:
    driver.set_page_load_timeout(60)
    index = "file://" + os.path.join(report, "index.html")
    driver.get(index)

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    if errors:
        fail("console errors: %s" % errors)

    if driver.find_element(By.ID, "count").text != str(len(names) + len(failed)):
        fail("header counts %s records" % driver.find_element(By.ID, "count").text)
    if driver.find_element(By.ID, "mode").text != "--auto, from --gain 20 --delay 8 --leak 20 --ref 0":
        fail("header mode is %r" % driver.find_element(By.ID, "mode").text)
    rows = driver.find_elements(By.CSS_SELECTOR, "#rows tr")
    failed_rows = driver.find_elements(By.CSS_SELECTOR, "#failed tr")
    if len(rows) != len(names) or len(failed_rows) != len(failed):
        fail("%d rows and %d failed rows for %d records and %d failures" %
             (len(rows), len(failed_rows), len(names), len(failed)))
    shown = [r.find_element(By.TAG_NAME, "td").text for r in rows]
    if shown != names[:2] + names[2:]:
        fail("rows %s" % shown)
    messages = [r.text for r in failed_rows]
    if "missing.dat failed: Cannot open missing.dat: File not found" not in messages:
        fail("failed rows %s" % messages)
    if not any(m.startswith("junk.dat failed: ") and "Real Handle" in m for m in messages):
        fail("failed rows %s" % messages)
    if len(driver.find_elements(By.CSS_SELECTOR, "#scatter circle")) != len(names):
        fail("the scatter does not show one point per record")

    # Every record's picture loads, through the link in its row.
    links = [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, "#rows a")]
    sizes = driver.execute_async_script("""
        var done = arguments[arguments.length - 1];
        Promise.all(arguments[0].map(function (src) {
          return new Promise(function (resolve) {
            var img = new Image();
            img.onload = function () { resolve([img.naturalWidth, img.naturalHeight]); };
            img.onerror = function () { resolve(null); };
            img.src = src;
          });
        })).then(done);""", links)
    if len(links) != len(names) or any(s != [1280, 720] for s in sizes):
        fail("pictures %s: sizes %s" % (links, sizes))
    # A click on a name opens its picture.
    driver.find_element(By.LINK_TEXT, "p #3.dat").click()
    if not driver.current_url.endswith("/p%20%233.png"):
        fail("the link opened %s" % driver.current_url)
    width = driver.execute_script("var i = document.querySelector('img'); return i && i.naturalWidth;")
    if width != 1280:
        fail("the opened picture is %s pixels wide" % width)
    driver.back()

    def column(name):
        heads = [th.text.split(" ")[0] for th in driver.find_elements(By.CSS_SELECTOR, "#fits thead th")]
        col = heads.index(name)
        return [r.find_elements(By.TAG_NAME, "td")[col].get_attribute("data-v")
                for r in driver.find_elements(By.CSS_SELECTOR, "#rows tr")]

    def click_header(name):
        for th in driver.find_elements(By.CSS_SELECTOR, "#fits thead th"):
            if th.text.split(" ")[0] == name:
                th.click()
                return th.get_attribute("aria-sort")
        fail("no column " + name)

    want = sorted(lengths.values())
    if click_header("samples") != "ascending" or [int(v) for v in column("samples")] != want:
        fail("samples sorted up: %s" % column("samples"))
    if click_header("samples") != "descending" or [int(v) for v in column("samples")] != want[::-1]:
        fail("samples sorted down: %s" % column("samples"))
    click_header("fit_error_percent")
    errors_up = [float(v) for v in column("fit_error_percent")]
    if errors_up != sorted(errors_up):
        fail("fit errors sorted up: %s" % errors_up)
    if [r.text.split(" ")[0] for r in driver.find_elements(By.CSS_SELECTOR, "#fits tbody tr")][-2:] != \
            ["missing.dat", "junk.dat"]:
        fail("the failed records no longer end the table")

    # Empty fields stay last both ways.
    for direction in ("ascending", "descending"):
        if click_header("model_person_r") != direction:
            fail("model_person_r not sorted " + direction)
        values = column("model_person_r")
        if values[-1] != "" or "" in values[:-1]:
            fail("model_person_r sorted %s: the empty field is not last: %s" % (direction, values))
        numbers = [float(v) for v in values[:-1]]
        if numbers != sorted(numbers, reverse=direction == "descending"):
            fail("model_person_r sorted %s: %s" % (direction, values))

    click_header("samples")
    driver.save_screenshot(screenshot)
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    if errors:
        fail("console errors after sorting: %s" % errors)
finally:
    driver.quit()
print("report checked in Chromium: %d rows, %d failed, %d pictures; screenshot %s" %
      (len(names), len(failed), len(links), screenshot))
