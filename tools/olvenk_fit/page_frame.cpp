// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/page_frame.h"

namespace fit {

std::string HtmlPage(const PageFrame& frame, std::string_view content) {
  std::string s;
  s.reserve(content.size() + frame.style.size() + frame.script.size() + 1024);
  s += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // An empty icon, so that the browser asks for no favicon file.
  s += "<link rel=\"icon\" href=\"data:,\">\n<title>";
  s += frame.title;
  s += "</title>\n<style>";
  s += frame.style;
  s += "</style>\n</head>\n<body>\n";
  s += frame.before_heading;
  s += "<h1>";
  s += frame.title;
  s += "</h1>\n<p class=\"meta\">";
  s += "<span>Date: <b id=\"date\">" + HtmlEscape(frame.heading.date) + "</b></span>";
  s += "<span>Mode: <b id=\"mode\">" + HtmlEscape(frame.heading.mode) + "</b></span>";
  s += content;
  if (!frame.script.empty()) {
    s += "<script>";
    s += frame.script;
    s += "</script>\n";
  }
  s += "</body>\n</html>\n";
  return s;
}

}  // namespace fit
