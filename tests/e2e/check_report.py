#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""The report of olvenk-fit in a real browser: writes a folder of records,
runs the tool with --report, opens index.html in headless Chromium through
Selenium and checks what a researcher would rely on: the rows, the pictures
(opened in the page and closed again with the sort kept), the scatter's
points (spread apart, each a link to its row), the filter, the summary, the
column decimals and the record column that stays in view.

usage: check_report.py OLVENK_FIT WORK_DIR SCREENSHOT.png
"""
import csv
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_record  # noqa: E402
from browser import fail, start_chromium  # noqa: E402

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

fit, work, screenshot = (os.path.abspath(a) for a in sys.argv[1:4])


def write_record(path, person, target):
    make_record.write_record(path, person, target,
                             "C:\\data\\" + os.path.basename(path), disturbance=4)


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
# Three copies of one record: the same gain and delay, one spot of the plot.
with open(os.path.join(records_dir, "p1.dat"), "rb") as f:
    twin = f.read()
for name in ("twin1.dat", "twin2.dat", "twin3.dat"):
    with open(os.path.join(records_dir, name), "wb") as f:
        f.write(twin)
    lengths[name] = lengths["p1.dat"]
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

driver = start_chromium(work, 1400, 900)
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

    heads = {th.get_attribute("data-col"): th for th in driver.find_elements(By.CSS_SELECTOR, "#fits thead th")}
    # The scaled parameters carry the spin edits' scale, the axes as well.
    for col, label in (("gain", "gain*10"), ("leak", "leak*100"), ("reference", "reference*10")):
        if heads[col].text != label:
            fail("the %s column is headed %r" % (col, heads[col].text))
    axes = [driver.find_element(By.ID, i).text for i in ("x-axis", "y-axis")]
    if axes != ["delay (samples), as given: not fitted", "fitted gain*10"]:
        fail("axes %s" % axes)
    csv_link = driver.find_element(By.ID, "csv")
    if not csv_link.get_attribute("href").endswith("/report/fits.csv"):
        fail("the fits.csv link is %s" % csv_link.get_attribute("href"))

    def column(name):
        col = list(heads).index(name)
        return [r.find_elements(By.TAG_NAME, "td")[col].get_attribute("data-v")
                for r in driver.find_elements(By.CSS_SELECTOR, "#rows tr")]

    def shown_column(name):
        col = list(heads).index(name)
        return [r.find_elements(By.TAG_NAME, "td")[col].text
                for r in driver.find_elements(By.CSS_SELECTOR, "#rows tr")]

    def click_header(name):
        # Into the middle of the scrolled table, clear of the record column
        # that stays in view at its left edge.
        driver.execute_script("arguments[0].scrollIntoView({block: 'nearest', inline: 'center'});", heads[name])
        heads[name].click()
        return heads[name].get_attribute("aria-sort")

    def record_order():
        return [r.find_element(By.TAG_NAME, "td").get_attribute("data-v")
                for r in driver.find_elements(By.CSS_SELECTOR, "#rows tr")]

    # at_limit is in the table, as in fits.csv; some short record's Auto
    # gain ends on the edge.
    with open(os.path.join(report, "fits.csv"), newline="") as f:
        csv_head, *csv_rows = list(csv.reader(f))
    limits = {r[0]: r[csv_head.index("at_limit")] for r in csv_rows}
    table_limits = dict(zip(record_order(), column("at_limit")))
    if "at_limit" not in heads or table_limits != limits or not any(limits.values()):
        fail("at_limit: csv %s, table %s" % (limits, table_limits))

    # Each column shows its numbers with one number of decimals; lag_ms whole.
    for name in heads:
        texts = [x for x, v in zip(shown_column(name), column(name)) if v != ""]
        if name in ("record", "at_limit") or not texts:
            continue
        places = {len(x.split(".")[1]) if "." in x else 0 for x in texts}
        if len(places) != 1:
            fail("column %s shows %s" % (name, texts))
        if name == "lag_ms" and places != {0}:
            fail("lag_ms shows %s" % texts)

    # Coincident records get points of their own, all within their spot.
    spots = driver.execute_script("""
        return Array.prototype.map.call(document.querySelectorAll('#scatter a.point'), function (a) {
          var c = a.querySelector('circle');
          return [a.getAttribute('href'), Number(c.getAttribute('cx')), Number(c.getAttribute('cy')),
                  c.querySelector('title').textContent];
        });""")
    twins = [s for s in spots if s[3].startswith("twin")]
    if len(spots) != len(names) or len(twins) != 3:
        fail("points %s" % spots)
    for i, a in enumerate(spots):
        for b in spots[:i]:
            if math.hypot(a[1] - b[1], a[2] - b[2]) < 6.9:
                fail("points %s and %s cover each other" % (a, b))
    if max(math.hypot(a[1] - b[1], a[2] - b[2]) for a in twins for b in twins) > 30:
        fail("the twins are spread too far: %s" % twins)

    # A point is a link that shows its row, also one the filter hid.
    filter_box = driver.find_element(By.ID, "filter")
    filter_box.send_keys("p4")
    visible = [r.find_element(By.TAG_NAME, "td").text for r in driver.find_elements(By.CSS_SELECTOR, "#fits tbody tr")
               if r.is_displayed()]
    if visible != ["p4.dat"]:
        fail("filter p4 shows %s" % visible)
    if driver.find_element(By.ID, "shown").text != "1 of %d records shown" % (len(names) + len(failed)):
        fail("filter count %r" % driver.find_element(By.ID, "shown").text)
    twin = [s for s in spots if s[3].startswith("twin2.dat")][0]
    driver.find_element(By.CSS_SELECTOR, '#scatter a.point[href="%s"] circle' % twin[0]).click()
    picked = driver.find_elements(By.CSS_SELECTOR, "#rows tr.picked")
    if len(picked) != 1 or picked[0].find_element(By.TAG_NAME, "td").text != "twin2.dat" or \
            not picked[0].is_displayed():
        fail("the point of twin2.dat picked %s" % [p.text for p in picked])
    in_view = driver.execute_script("""
        var r = arguments[0].getBoundingClientRect();
        var box = document.querySelector('.scroll').getBoundingClientRect();
        return r.top >= box.top && r.bottom <= box.bottom && r.bottom <= window.innerHeight && r.top >= 0;""",
        picked[0])
    if not in_view:
        fail("the picked row is not in view")
    if filter_box.get_attribute("value") != "":
        fail("the filter that hid the row stays")
    # The filter matches part of a name, in any case, the failed ones too.
    filter_box.send_keys("DAT")
    if len([r for r in driver.find_elements(By.CSS_SELECTOR, "#fits tbody tr") if r.is_displayed()]) != \
            len(names) + len(failed):
        fail("filter DAT hides records")
    filter_box.clear()
    filter_box.send_keys("Ss")
    visible = [r.find_element(By.TAG_NAME, "td").text for r in driver.find_elements(By.CSS_SELECTOR, "#fits tbody tr")
               if r.is_displayed()]
    if visible != ["missing.dat"]:
        fail("filter Ss shows %s" % visible)
    filter_box.send_keys(Keys.CONTROL, "a")
    filter_box.send_keys(Keys.BACKSPACE)

    # The summary: samples over the analysed records.
    stats = {r.get_attribute("data-stat"): r.find_elements(By.TAG_NAME, "td")
             for r in driver.find_elements(By.CSS_SELECTOR, "#summary tr[data-stat]")}
    col = list(heads).index("samples") - 1
    values = sorted(lengths.values())
    mean = sum(values) / len(values)
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))
    mid = len(values) // 2
    median = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
    want_stats = {"mean": "%.2f" % mean, "SD": "%.2f" % sd, "median": "%.2f" % median,
                  "min": str(values[0]), "max": str(values[-1])}
    got_stats = {k: v[col].text for k, v in stats.items()}
    if got_stats != want_stats:
        fail("summary of samples %s, expected %s" % (got_stats, want_stats))
    summary_n = driver.find_element(By.CSS_SELECTOR, "#summary tr:first-child").text
    if not summary_n.startswith("n (of %d analysed)" % len(names)):
        fail("summary count %r" % summary_n)

    want = sorted(lengths.values())
    if click_header("samples") != "ascending" or [int(v) for v in column("samples")] != want:
        fail("samples sorted up: %s" % column("samples"))
    if click_header("samples") != "descending" or [int(v) for v in column("samples")] != want[::-1]:
        fail("samples sorted down: %s" % column("samples"))

    # A picture opens in the page, with its record and parameters above it;
    # Back closes it and the table keeps its sort.
    order = record_order()
    driver.find_element(By.LINK_TEXT, "p #3.dat").click()
    viewer = driver.find_element(By.ID, "viewer")
    if not viewer.is_displayed():
        fail("the picture did not open in the page")
    if driver.find_element(By.ID, "viewer-title").text != "p #3.dat":
        fail("the picture is titled %r" % driver.find_element(By.ID, "viewer-title").text)
    params = driver.find_element(By.ID, "viewer-params").text
    row3 = dict(zip(csv_head, [r for r in csv_rows if r[0] == "p #3.dat"][0]))
    want_params = "gain*10 %s, delay %s, leak*100 %s, reference*10 %s, fit_error_percent %s" % (
        row3["gain"], row3["delay"], row3["leak"], row3["reference"], row3["fit_error_percent"])
    if params != want_params:
        fail("the picture's parameters %r, expected %r" % (params, want_params))
    img = driver.find_element(By.ID, "viewer-img")
    for _ in range(50):
        if driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth;", img):
            break
        time.sleep(0.1)
    if not img.get_attribute("src").endswith("/p%20%233.png") or \
            driver.execute_script("return arguments[0].naturalWidth;", img) != 1280:
        fail("the opened picture is %s" % img.get_attribute("src"))
    driver.save_screenshot(screenshot.replace(".png", "-picture.png"))
    driver.back()
    for _ in range(50):
        if not viewer.is_displayed():
            break
        time.sleep(0.1)
    if viewer.is_displayed():
        fail("Back did not close the picture")
    if record_order() != order or heads["samples"].get_attribute("aria-sort") != "descending":
        fail("after Back the rows are %s, sorted %s" % (record_order(), heads["samples"].get_attribute("aria-sort")))
    if not driver.current_url.startswith(index):
        fail("Back left the page: %s" % driver.current_url)
    # Escape closes it too.
    driver.find_element(By.LINK_TEXT, "p1.dat").click()
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    for _ in range(50):
        if not viewer.is_displayed():
            break
        time.sleep(0.1)
    if viewer.is_displayed() or record_order() != order:
        fail("Escape did not close the picture, or the sort changed")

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

    # Scrolled sideways in a narrow window, the record column stays in view.
    driver.set_window_size(700, 800)
    stuck = driver.execute_script("""
        var box = document.querySelector('.scroll');
        box.scrollLeft = box.scrollWidth;
        var cell = document.querySelector('#rows tr td');
        var other = document.querySelector('#rows tr td:nth-child(3)');
        return [box.scrollLeft, cell.getBoundingClientRect().left - box.getBoundingClientRect().left,
                other.getBoundingClientRect().left - box.getBoundingClientRect().left];""")
    if stuck[0] <= 0 or abs(stuck[1]) > 2 or stuck[2] > 0:
        fail("scrolled sideways by %s: the record cell is at %s, the third at %s" % tuple(stuck))
    driver.save_screenshot(screenshot.replace(".png", "-scrolled.png"))
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    if errors:
        fail("console errors after sorting: %s" % errors)
finally:
    driver.quit()
print("report checked in Chromium: %d rows, %d failed, %d pictures; screenshot %s" %
      (len(names), len(failed), len(links), screenshot))
