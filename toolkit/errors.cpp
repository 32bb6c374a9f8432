// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/errors.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>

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
  // An unmapped errno may equal one of the table's codes (EIO is 5): name it as is.
  const int code = MappedCode(err);
  return code != 0 ? IoMessage(code) : "I/O error " + std::to_string(err);
}

void RaiseErrno(int err, const std::string& prefix) {
  throw EInOutError(IoCodeFromErrno(err), prefix + IoMessageForErrno(err));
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

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) {
    throw EConvertError("'" + text + "' is not a valid integer value");
  }
  return value;
}

int64_t Round(long double value) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr long double kLimit = 9223372036854775808.0L;
  if (!std::isfinite(value)) throw EMathError(kInvalidOpMessage);
  const long double r = std::nearbyintl(value);  // default mode: ties to even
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
