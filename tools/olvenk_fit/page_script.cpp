// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/page_script.h"

namespace fit {

// Holds and builds JavaScript source text for tables that sort on a click. The fixed piece defines
// compare, which the generated click handler calls, so it must come first in scope with the page's
// own `heads` and `body`. In num the trim test is needed because Number('') is 0, not NaN.
const char* const kCompareScript = R"(  function num(v) {
    var x = Number(v);
    return v.trim() !== '' && isFinite(x) ? x : null;
  }
  function compare(a, b) {
    var x = num(a), y = num(b);
    if (x !== null && y !== null) return x - y;
    if (x !== null) return -1;
    if (y !== null) return 1;
    return a.localeCompare(b, undefined, {numeric: true});
  }
)";

std::string SortScript(std::string_view indent, const std::function<std::string(std::string_view row)>& key) {
  // The direction is read before the marks are cleared, or a second click could not reverse it.
  // Empty keys are settled before dir is applied, which keeps them last.
  const std::string lines[] = {
      "Array.prototype.forEach.call(heads, function (th, col) {",
      "  th.addEventListener('click', function () {",
      "    var dir = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;",
      "    Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });",
      "    th.setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');",
      "    var rows = Array.prototype.slice.call(body.rows);",
      "    rows.sort(function (r, s) {",
      "      var a = " + key("r") + ", b = " + key("s") + ";",
      "      if (a === '' || b === '') return (a === '') - (b === '');",
      "      return dir * compare(a, b);",
      "    });",
      "    rows.forEach(function (r) { body.appendChild(r); });",
      "  });",
      "});",
  };
  std::string s;
  for (const std::string& line : lines) {
    s += indent;
    s += line;
    s += '\n';
  }
  return s;
}

}  // namespace fit
