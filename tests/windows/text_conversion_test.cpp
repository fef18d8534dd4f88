// The Windows build's own conversions: card names to the console's code page,
// ANSI paths to UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

// The code page that card names are converted to: the console's, or the ANSI
// one when the process has no console.
UINT NameCodePage() {
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetACP();
}

TEST(CardNameToConsoleText, StopsAtTerminatorOrAtMaxUnits) {
    const char16_t terminated[] = u"QVT550 card\0junk";
    EXPECT_EQ(CardNameToConsoleText(terminated, 16), "QVT550 card");
    // A field filled to the end has no terminator: only maxUnits are read.
    const char16_t full[4] = {u'A', u'B', u'C', u'D'};
    EXPECT_EQ(CardNameToConsoleText(full, 4), "ABCD");
    EXPECT_EQ(CardNameToConsoleText(full, 2), "AB");
    EXPECT_EQ(CardNameToConsoleText(full, 0), "");
    EXPECT_EQ(CardNameToConsoleText(u"", 8), "");
}

TEST(CardNameToConsoleText, UnconvertibleUnitsBecomeQuestionMarks) {
    // Lone surrogates are no character in any code page.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(CardNameToConsoleText(lone, 5), "a?b?");

    const UINT codePage = NameCodePage();
    if (codePage != 1252 && codePage != 437) {
        GTEST_SKIP() << "expectations written for code pages 1252 and 437, not " << codePage;
    }
    // U+00E9 exists in both; U+4E2D in neither; U+0142 must not be shown as a
    // look-alike 'l'.
    const std::string eAcute = codePage == 1252 ? "\xE9" : "\x82";
    EXPECT_EQ(CardNameToConsoleText(u"caf\u00e9 \u4e2d \u0142", 16), "caf" + eAcute + " ? ?");
}

TEST(AnsiPathToUtf16, ConvertsExactlyLengthBytes) {
    std::u16string out = u"stale";
    ASSERT_TRUE(AnsiPathToUtf16("C:\\logs\\device1", 15, out));
    EXPECT_EQ(out, u"C:\\logs\\device1");
    ASSERT_TRUE(AnsiPathToUtf16("C:\\logs\\device12", 7, out));
    EXPECT_EQ(out, u"C:\\logs");
    ASSERT_TRUE(AnsiPathToUtf16("", 0, out));
    EXPECT_EQ(out, u"");
}

TEST(AnsiPathToUtf16, UsesTheAnsiCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "expectations written for code page 1252";
    std::u16string out;
    ASSERT_TRUE(AnsiPathToUtf16("Z:\\caf\xE9\\\x80", 9, out));
    EXPECT_EQ(out, u"Z:\\caf\u00e9\\\u20ac");
}

}  // namespace
