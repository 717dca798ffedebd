#include <gtest/gtest.h>

#include "base/Text.h"

using namespace brelin;

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string s;
        bool valid;
    } cases[] = {
        {"plain", true}, {"\xc3\xa9", true},  {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
        {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\x80", false}, {"a\xffz", false},
    };
    for (auto& c : cases) EXPECT_EQ(IsValidUtf8(c.s), c.valid) << c.s;
}

TEST(Utf8, SanitizeTruncateAndUtf16) {
    EXPECT_EQ(SanitizeUtf8("a\xffz"), "a\xef\xbf\xbdz");
    EXPECT_EQ(TruncateUtf8("a\xe2\x82\xac", 3), "a");  // never splits the euro sign
    EXPECT_EQ(TruncateUtf8("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
    std::string smile = "x\xf0\x9f\x98\x80";
    auto u16 = Utf8ToUtf16(smile);
    ASSERT_EQ(u16.size(), 3u);  // surrogate pair
    EXPECT_EQ(u16[1], 0xD83D);
    EXPECT_EQ(Utf16ToUtf8(u16), smile);
}

TEST(Json, QuoteEscapesWhatWouldBreakALine) {
    EXPECT_EQ(JsonQuote("host 1.2.3.4"), "\"host 1.2.3.4\"");
    EXPECT_EQ(JsonQuote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(JsonQuote("\xff"), "\"\xef\xbf\xbd\"");
    EXPECT_EQ(HexLower(0x7f), "7f");
    EXPECT_EQ(HexLower(0), "0");
}
