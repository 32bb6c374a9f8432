// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Errors of the program and the small numeric helpers that raise them.
//
// Every operation signals failure by throwing one of these; only the event
// loop catches them (see application.h), so a message is shown exactly once.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tk {

// Base of every error the program raises; what() is the text the error box shows.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input/output error carrying the system-independent code of the message
// table below (2, 3, 4, 5, 100, 101, 106, or the raw errno for the rest).
class EInOutError : public Error {
 public:
  EInOutError(int code, const std::string& message) : Error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// Text that is not a valid integer.
class EConvertError : public Error {
 public:
  using Error::Error;
};

// A floating-point computation that would have produced a NaN or an infinity.
class EMathError : public Error {
 public:
  using Error::Error;
};

// Error codes of the input/output error.
enum IoCode : int {
  kIoFileNotFound = 2,
  kIoInvalidFilename = 3,
  kIoTooManyOpenFiles = 4,
  kIoAccessDenied = 5,
  kIoReadBeyondEnd = 100,
  kIoDiskFull = 101,
  kIoInvalidNumericInput = 106,
};

// Maps a Linux errno value to the code above ("I/O error %d" keeps errno).
int IoCodeFromErrno(int err);

// "File not found", "Disk full", ... or "I/O error %d".
std::string IoMessage(int code);
// The message for a Linux errno value: "is a folder" for EISDIR and
// "read-only file system" for EROFS (both still of the code for access
// denied), its mapped message, or its words with
// "I/O error %d" and errno itself ("Input/output error (I/O error 5)" for
// EIO), or that number alone for an errno the C library does not know.
std::string IoMessageForErrno(int err);

// Throws EInOutError for code, with an optional prefix such as
// "Cannot open JUNK.dat: " before the standard message.
[[noreturn]] void RaiseInOutError(int code, const std::string& prefix = {});
// suffix follows the standard message ("... Disk full (the earlier ...)").
[[noreturn]] void RaiseErrno(int err, const std::string& prefix = {}, const std::string& suffix = {});

// Strict text-to-integer rule: leading blanks (character 32 only), an optional
// sign, one or more decimal digits, nothing after, within int32.
bool TryStrToInt(const std::string& text, int32_t& value);
// As TryStrToInt; throws EConvertError "'%s' is not a valid integer value"
// with the text as QuoteText shows it.
int32_t StrToInt(const std::string& text);

// Text from a file made fit to quote in a message: at most max_chars
// characters (a UTF-8 sequence is one, any other byte is one), then "…" when
// more followed; control characters, bytes that are not UTF-8 and the
// backslash itself as escapes (\x00, \x9F, \\), so that a NUL cannot cut the
// message short and a whole line of junk cannot fill a screen.
std::string QuoteText(std::string_view text, size_t max_chars = 60);

// Round to nearest, ties to even. Throws "Invalid floating point operation"
// for a NaN, an infinity or a value outside the int64 range.
int64_t Round(long double value);

// The three floating-point error messages.
extern const char* const kInvalidOpMessage;    // "Invalid floating point operation"
extern const char* const kZeroDivideMessage;   // "Floating point division by zero"
extern const char* const kOverflowMessage;     // "Floating point overflow"

// Watches the floating-point exception flags over a computation: the
// constructor clears them, Check() throws EMathError when an invalid
// operation, a division by zero or an overflow happened since.
class FloatGuard {
 public:
  FloatGuard();
  void Check() const;
};

// Appends a full stop when the message does not already end in one.
std::string WithFullStop(const std::string& message);

}  // namespace tk
