// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace tk {
namespace {

// Blanks may lead but not follow, and a tab is not a blank. Both ends of the 32-bit range are
// accepted and the next number beyond each is refused, not wrapped.
TEST(StrToIntTest, AcceptsOnlyBlanksSignAndDigits) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"12", true, 12},          {"   -37", true, -37},     {"+5", true, 5},
      {"-2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},  {"-2147483649", false, 0}, {"", false, 0},
      {"   ", false, 0},         {"12 ", false, 0},         {"\t12", false, 0},
      {"-", false, 0},           {"0x10", false, 0},        {"$10", false, 0},
      {"1.5", false, 0},         {"+-1", false, 0},         {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -1;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << '"' << c.text << '"';
    // The output is compared only on success; the test says nothing about what v holds after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(StrToIntTest, ErrorQuotesTheTextAsConverted) {
  // FAIL is reached only if no exception is thrown. The four leading blanks must appear in the
  // message, although the conversion itself skips them.
  try {
    StrToInt("    abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'    abc' is not a valid integer value");
  }
}

// Every errno the file layer can meet reads as words, under any locale.
TEST(IoErrorTest, ErrnoMapsToTheMessages) {
  struct Case {
    int err;
    const char* message;
  } cases[] = {
      {ENOENT, "File not found"},     {ENOTDIR, "File not found"},
      {ENAMETOOLONG, "Invalid filename"}, {EMFILE, "Too many open files"},
      {ENFILE, "Too many open files"}, {EACCES, "File access denied"},
      {EPERM, "File access denied"},  {EROFS, "read-only file system"},
      {EISDIR, "is a folder"},        {ENOSPC, "Disk full"},
      {EDQUOT, "Disk full"},          {EFBIG, "Disk full"},
      {EIO, "Input/output error (I/O error 5)"},
      {EBUSY, "Device or resource busy (I/O error 16)"},
      {ELOOP, "Too many levels of symbolic links (I/O error 40)"},
      {EEXIST, "File exists (I/O error 17)"},
      {EXDEV, "Invalid cross-device link (I/O error 18)"},
      {ETXTBSY, "Text file busy (I/O error 26)"},
      {EOVERFLOW, "Value too large for defined data type (I/O error 75)"},
      {EUCLEAN, "Structure needs cleaning (I/O error 117)"},
      {ENOLCK, "No locks available (I/O error 37)"},
      {4000, "I/O error 4000"},  // no errno at all: the number alone
  };
  for (const auto& c : cases) EXPECT_EQ(IoMessageForErrno(c.err), c.message) << c.err;
  // A folder or a read-only disk says what it is, yet stays of the code for
  // access denied, which callers switch on.
  for (const int err : {EISDIR, EROFS}) {
    try {
      RaiseErrno(err, "Cannot write x: ");
      ADD_FAILURE() << "no error for " << err;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Code(), kIoAccessDenied) << err;
      EXPECT_EQ(std::string(e.what()), "Cannot write x: " + IoMessageForErrno(err));
    }
  }
  EXPECT_EQ(IoMessage(kIoReadBeyondEnd), "Read beyond end of file");
  EXPECT_EQ(IoMessage(kIoInvalidNumericInput), "Invalid numeric input");
}

// What a record holds is quoted short and with its control bytes visible:
// a 16 MiB line once made a box no one could read, a NUL cut it short.
TEST(StrToIntTest, ErrorQuotesAtMostSixtyCharactersWithControlsEscaped) {
  const std::string sixty(60, '7');
  struct Case {
    std::string text;
    std::string quoted;
  };
  // All the texts must fail to convert, since the message is the thing under test; hence the "x"
  // after the long runs of digits. The first case has 61 characters and is cut to 60 plus an
  // ellipsis. The text with a NUL is built with an explicit length of 6, because a plain literal
  // would end at the NUL. In the case with 59 blanks the first two-byte letter is the 60th
  // character and stays whole, and the second is replaced by the ellipsis.
  const std::vector<Case> cases = {
      {sixty + "x", sixty + "\u2026"},
      {sixty.substr(1) + "x", sixty.substr(1) + "x"},  // 60 characters: whole
      {std::string(16 << 20, '9') + "x", std::string(60, '9') + "\u2026"},
      {std::string("12\0 34", 6), "12\\x00 34"},
      {"\t1\r\x7f\x1b[2J", "\\x091\\x0D\\x7F\\x1B[2J"},
      {"a\\x00", "a\\\\x00"},  // a backslash in the text is not taken for an escape
      // UTF-8 counts by character and is never cut inside one; a C1 control
      // and bytes that are not UTF-8 become escapes.
      {std::string(59, ' ') + "\xc3\xa9\xc3\xa9", std::string(59, ' ') + "\xc3\xa9\u2026"},
      {"\xe2\x82\xac \xc2\x85 \xff\xc3 \xed\xa0\x80", "\xe2\x82\xac \\xC2\\x85 \\xFF\\xC3 \\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    try {
      StrToInt(c.text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + c.quoted + "' is not a valid integer value");
    }
  }
}

// The exception carries the toolkit's code, not the errno passed in, and the prefix is put before
// the message unchanged.
TEST(IoErrorTest, RaiseCarriesCodeAndPrefix) {
  try {
    RaiseErrno(ENOENT, "Cannot open JUNK.dat: ");
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Code(), kIoFileNotFound);
    EXPECT_STREQ(e.what(), "Cannot open JUNK.dat: File not found");
  }
}

// A value halfway between two integers goes to the even one, so 1.5 and 2.5 both give 2. Just past
// halfway the nearest integer wins: -2.5000001 gives -3. The product is 3597.1875 and gives 3597.
// NaN and a value too large for a 64-bit integer throw.
TEST(RoundTest, TiesGoToEven) {
  EXPECT_EQ(Round(0.5L), 0);
  EXPECT_EQ(Round(1.5L), 2);
  EXPECT_EQ(Round(2.5L), 2);
  EXPECT_EQ(Round(-0.5L), 0);
  EXPECT_EQ(Round(-1.5L), -2);
  EXPECT_EQ(Round(-2.5000001L), -3);
  EXPECT_EQ(Round(2.8125L * 1279), 3597);
  EXPECT_THROW(Round(std::nanl("")), EMathError);
  EXPECT_THROW(Round(1e30L), EMathError);
}

TEST(FloatGuardTest, ReportsEachKindOfFault) {
  // Volatile makes the arithmetic happen at run time, inside the guard's scope, instead of being
  // folded by the compiler.
  volatile double zero = 0.0, one = 1.0, big = 1e308;
  auto message = [](auto f) -> std::string {
    // The guard must exist before f runs, and Check must come after it. A new guard is made per
    // call, so the faults of earlier calls do not show in the last one, which expects "none".
    FloatGuard guard;
    f();
    try {
      guard.Check();
    } catch (const EMathError& e) {
      return e.what();
    }
    return "none";
  };
  EXPECT_EQ(message([&] { volatile double r = zero / zero; (void)r; }), "Invalid floating point operation");
  EXPECT_EQ(message([&] { volatile double r = one / zero; (void)r; }), "Floating point division by zero");
  EXPECT_EQ(message([&] { volatile double r = big * big; (void)r; }), "Floating point overflow");
  // One third cannot be held exactly, so this shows that a merely rounded result is not reported
  // as a fault.
  EXPECT_EQ(message([&] { volatile double r = one / 3; (void)r; }), "none");
}

// The empty text has no full stop either, so it becomes a lone ".".
TEST(WithFullStopTest, AppendsOnlyWhenMissing) {
  EXPECT_EQ(WithFullStop("File not found"), "File not found.");
  EXPECT_EQ(WithFullStop("Done."), "Done.");
  EXPECT_EQ(WithFullStop(""), ".");
}

}  // namespace
}  // namespace tk
