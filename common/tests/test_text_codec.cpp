/*
 * Checks the UTF-8 conversions. Chinese text and a code point above U+FFFF round-trip, and each
 * malformed sequence (a stray byte, a truncated or cut sequence, an overlong form, an encoded
 * surrogate) becomes one U+FFFD. Embedded NULs pass through unchanged, and a lone wide surrogate
 * is written as the UTF-8 bytes of U+FFFD.
 */
#include "common/text_codec.h"

#include <gtest/gtest.h>

TEST(TextCodec, RoundTripsChineseAndAstralText)
{
    const std::wstring text = L"温馨提示 ok \U0001F600";
    const std::string utf8 = WideToUtf8(text);
    EXPECT_EQ(utf8, "\xE6\xB8\xA9\xE9\xA6\xA8\xE6\x8F\x90\xE7\xA4\xBA ok \xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToWide(utf8), text);
}

TEST(TextCodec, ReplacesMalformedInput)
{
    struct Case {
        std::string bytes;
        std::wstring expected;
    } cases[] = {
        {"a\xFF"
         "b",
         L"a\uFFFDb"},
        {"\xE6\xB8", L"\uFFFD"},  // truncated at the end
        {"\xE6"
         "A",
         L"\uFFFDA"},                 // cut by an ASCII byte
        {"\xC0\xAF", L"\uFFFD"},      // overlong "/"
        {"\xED\xA0\x80", L"\uFFFD"},  // encoded surrogate
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToWide(c.bytes), c.expected);
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}
