#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# olvenk-fit's report of a folder of records, looked at in headless Chromium
# driven by Selenium: no console error, a row per record plus the failed
# ones, every picture loads, the columns sort as numbers.
source "$(dirname "$0")/pages.sh"

check_page report check_report.py
