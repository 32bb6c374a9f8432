// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/errors.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tk {

const char* const kInvalidOpMessage = "Invalid floating point operation";
const char* const kZeroDivideMessage = "Floating point division by zero";
const char* const kOverflowMessage = "Floating point overflow";

namespace {

// The code of the message table for an errno value, or 0 when it has none.
int MappedCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kIoFileNotFound;
    case ENAMETOOLONG:
      return kIoInvalidFilename;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kIoAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kIoDiskFull;
    default:
      return 0;
  }
}

}  // namespace

int IoCodeFromErrno(int err) {
  const int code = MappedCode(err);
  return code != 0 ? code : err;
}

std::string IoMessage(int code) {
  switch (code) {
    case kIoFileNotFound:
      return "File not found";
    case kIoInvalidFilename:
      return "Invalid filename";
    case kIoTooManyOpenFiles:
      return "Too many open files";
    case kIoAccessDenied:
      return "File access denied";
    case kIoReadBeyondEnd:
      return "Read beyond end of file";
    case kIoDiskFull:
      return "Disk full";
    case kIoInvalidNumericInput:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

void RaiseInOutError(int code, const std::string& prefix) {
  throw EInOutError(code, prefix + IoMessage(code));
}

std::string IoMessageForErrno(int err) {
  // Denied, but not for want of a right the user could be given: say why.
  if (err == EISDIR) return "is a folder";
  if (err == EROFS) return "read-only file system";
  const int code = MappedCode(err);
  if (code != 0) return IoMessage(code);
  // The C library's English description, not strerror's translation, so
  // that a message reads the same under every locale; the number stays, as
  // an unmapped errno may equal one of the table's codes (EIO is 5).
  const char* words = ::strerrordesc_np(err);
  const std::string number = "I/O error " + std::to_string(err);
  return words != nullptr ? std::string(words) + " (" + number + ")" : number;
}

void RaiseErrno(int err, const std::string& prefix, const std::string& suffix) {
  throw EInOutError(IoCodeFromErrno(err), prefix + IoMessageForErrno(err) + suffix);
}

bool TryStrToInt(const std::string& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulate as a negative number so that -2147483648 fits.
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + (c - '0');
    if (acc > 2147483648LL) return false;
  }
  if (negative) acc = -acc;
  if (acc > INT32_MAX || acc < INT32_MIN) return false;
  value = static_cast<int32_t>(acc);
  return true;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + n > text.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string QuoteText(std::string_view text, size_t max_chars) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  size_t chars = 0, i = 0;
  for (; i < text.size() && chars < max_chars; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c >= 0x80 ? Utf8Length(text, i) : 1;
    // C1 controls (U+0080..U+009F) are escaped like the C0 ones.
    const bool control = c < 0x20 || c == 0x7F || (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (n == 0 || control) {
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        s += "\\x";
        s += kHex[b >> 4];
        s += kHex[b & 15];
      }
      i += std::max<size_t>(n, 1);
    } else if (c == '\\') {
      s += "\\\\";
      ++i;
    } else {
      s.append(text.substr(i, n));
      i += n;
    }
  }
  if (i < text.size()) s += "\u2026";
  return s;
}

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) {
    throw EConvertError("'" + QuoteText(text) + "' is not a valid integer value");
  }
  return value;
}

int64_t Round(long double value) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr long double kLimit = 9223372036854775808.0L;
  if (!std::isfinite(value)) throw EMathError(kInvalidOpMessage);
  // roundevenl works on the bits, whatever the rounding mode; nearbyintl
  // saves and restores the whole floating-point environment at each call,
  // which made it most of a results redraw's time.
  const long double r = roundevenl(value);
  if (r >= kLimit || r < -kLimit) throw EMathError(kInvalidOpMessage);
  return static_cast<int64_t>(r);
}

FloatGuard::FloatGuard() { std::feclearexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW); }

void FloatGuard::Check() const {
  const int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  if (raised & FE_INVALID) throw EMathError(kInvalidOpMessage);
  if (raised & FE_DIVBYZERO) throw EMathError(kZeroDivideMessage);
  if (raised & FE_OVERFLOW) throw EMathError(kOverflowMessage);
}

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && message.back() == '.') return message;
  return message + ".";
}

}  // namespace tk
