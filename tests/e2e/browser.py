# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Headless Chromium through Selenium for the checks of olvenk-fit's pages."""
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def start_chromium(work, width, height):
    """Chromium with a fresh profile in work and a window of width x height,
    keeping the page's console for get_log("browser")."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or fail("no chromium on PATH")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to sandbox as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=shutil.which("chromedriver") or fail("no chromedriver on PATH"))
    return webdriver.Chrome(service=service, options=options)
