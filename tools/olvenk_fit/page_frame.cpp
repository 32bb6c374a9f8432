// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/page_frame.h"

namespace fit {

std::string PageStart(std::string_view title, std::string_view style, std::string_view before_heading,
                      const ReportHeading& heading) {
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // An empty icon, so that the browser asks for no favicon file.
  s += "<link rel=\"icon\" href=\"data:,\">\n<title>";
  s += title;
  s += "</title>\n<style>";
  s += style;
  s += "</style>\n</head>\n<body>\n";
  s += before_heading;
  s += "<h1>";
  s += title;
  s += "</h1>\n<p class=\"meta\">";
  s += "<span>Date: <b id=\"date\">" + HtmlEscape(heading.date) + "</b></span>";
  s += "<span>Mode: <b id=\"mode\">" + HtmlEscape(heading.mode) + "</b></span>";
  return s;
}

std::string PageEnd(std::string_view script) {
  std::string s;
  if (!script.empty()) {
    s += "<script>";
    s += script;
    s += "</script>\n";
  }
  return s + "</body>\n</html>\n";
}

}  // namespace fit
