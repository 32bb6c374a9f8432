#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# olvenk-fit's study page, looked at in headless Chromium driven by
# Selenium: linked from the report, its heat maps hold study.csv's values,
# tooltips follow the pointer, its tables sort.
source "$(dirname "$0")/pages.sh"

check_page study check_study.py
