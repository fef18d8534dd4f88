// The Linux build's text conversions: card names to UTF-8 console text, and
// UTF-8 paths to UTF-16.

#include <gtest/gtest.h>

#include <string>

#include "platform/host_text.h"

namespace {

TEST(TextConversion, CardNameToConsoleText) {
    const struct {
        const char* name;
        std::u16string units;
        std::size_t maxUnits;
        std::string expected;
    } cases[] = {
        {"ASCII up to the terminator", std::u16string(u"QVT550\0junk", 11), 256, "QVT550"},
        {"no terminator within maxUnits", u"ABCDEF", 3, "ABC"},
        {"empty", u"", 256, ""},
        {"two- and three-byte forms", u"\u00E9\u20AC", 256, "\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", 256, "\xF0\x9F\x98\x80"},
        {"lone high surrogate", {0xD83D, u'A'}, 256, "?A"},
        {"lone low surrogate", {u'A', 0xDE00}, 256, "A?"},
        {"pair split by maxUnits", u"x\U0001F600", 2, "x?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CardNameToConsoleText(c.units.c_str(), c.maxUnits), c.expected) << c.name;
    }
    EXPECT_EQ(CardNameToConsoleText(nullptr, 256), "");
}

TEST(TextConversion, AnsiPathToUtf16) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
        std::u16string expected;
    } cases[] = {
        {"ASCII", "/tmp/logs\\device1", true, u"/tmp/logs\\device1"},
        {"two-byte form", "/caf\xC3\xA9", true, u"/caf\u00E9"},
        {"three-byte form", "\xE2\x82\xAC", true, u"\u20AC"},
        {"four-byte form", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {"overlong two-byte", "\xC0\xAF", false, u""},
        {"overlong three-byte", "\xE0\x80\xAF", false, u""},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false, u""},
        {"encoded surrogate", "\xED\xA0\x80", false, u""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, u""},
        {"stray continuation", "a\x80", false, u""},
        {"truncated", "a\xE2\x82", false, u""},
        {"continuation missing", "\xC3(", false, u""},
        {"Latin-1 byte", "caf\xE9", false, u""},
    };
    for (const auto& c : cases) {
        std::u16string out = u"stale";
        EXPECT_EQ(AnsiPathToUtf16(c.bytes.data(), c.bytes.size(), out), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(out, c.expected) << c.name;
        }
    }
    // Exactly `length` bytes are read.
    std::u16string out;
    EXPECT_TRUE(AnsiPathToUtf16("abc\xC3\xA9", 2, out));
    EXPECT_EQ(out, u"ab");
}

}  // namespace
