#include "common/bounded_text.h"

#include <string>

#include <gtest/gtest.h>

TEST(BoundedText, KeepsShortTextAndCutsLongTextWithItsLength)
{
    const std::string chinese = "已收到";  // three bytes a character
    const struct {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... (5 bytes)"},
        // A character that would not fit whole is left out, never split.
        {chinese, 4, "已... (9 bytes)"},
        {chinese, 5, "已... (9 bytes)"},
        {chinese, 6, "已收... (9 bytes)"},
        {"ab" + chinese, 4, "ab... (11 bytes)"},
        // Bytes that are not UTF-8 are cut where the limit falls.
        {std::string(10, '\x80'), 4, std::string(4, '\x80') + "... (10 bytes)"},
        {std::string("a\0bcdef", 7), 3, std::string("a\0b", 3) + "... (7 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BoundedText(c.text, c.limit), c.expected) << c.text << " / " << c.limit;

    const std::string mebibyte(1048576, 'x');
    const std::string bounded = BoundedText(mebibyte);
    EXPECT_EQ(bounded, std::string(kBoundedTextBytes, 'x') + "... (1048576 bytes)");
}
