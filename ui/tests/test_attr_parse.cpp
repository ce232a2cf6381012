/*
 * Unit tests for the attribute-text parsers: colour literals in hex and rgb()/rgba() form, font
 * spec strings applied to a base font, margin lists and integers, plus UTF-8 conversion and
 * Windows-style Format of the wide string type. Each parser gives an empty result on bad text, and
 * the tests check bad cases beside good ones.
 */
#include "ui/base/str_cvt.h"
#include "ui/resources/attr_parse.h"

#include <gtest/gtest.h>

using namespace SOUI;

TEST(AttrParse, Colours)
{
    // An eight-digit hex literal is read as red, green, blue, then alpha, so #11223344 has alpha
    // 0x44; spaces around and inside rgb() are accepted.
    const std::pair<const char*, QColor> ok[] = {
        {"#385e8b", QColor(0x38, 0x5e, 0x8b)},     {"#FFFFFF", QColor(255, 255, 255)},
        {"#fff", QColor(255, 255, 255)},           {"#11223344", QColor(0x11, 0x22, 0x33, 0x44)},
        {"rgb(255,0,0)", QColor(255, 0, 0)},       {"rgba(1,2,3,4)", QColor(1, 2, 3, 4)},
        {" rgb( 0, 0, 255 ) ", QColor(0, 0, 255)},
    };
    for (const auto& [text, colour] : ok) {
        auto c = ParseColorLiteral(text);
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(*c, colour) << text;
    }
    // Named colours such as "red" are rejected, as are two-component rgb() and two-digit hex.
    for (const char* bad : {"", "#12", "#zzzzzz", "rgb(1,2)", "red", "rgb(1,2,x)"})
        EXPECT_FALSE(ParseColorLiteral(bad)) << bad;
}

TEST(AttrParse, FontSpecs)
{
    QFont base;
    base.setPixelSize(15);
    EXPECT_EQ(ApplyFontSpec(base, "size:20").pixelSize(), 20);
    // "adding" is relative to the base size: 15 + -3 = 12.
    EXPECT_EQ(ApplyFontSpec(base, "adding:-3").pixelSize(), 12);
    const QFont f = ApplyFontSpec(base, "bold:1,italic:1,underline:1,size:12");
    EXPECT_TRUE(f.bold());
    EXPECT_TRUE(f.italic());
    EXPECT_TRUE(f.underline());
    EXPECT_EQ(f.pixelSize(), 12);
    EXPECT_FALSE(ApplyFontSpec(base, "underline:0").underline());
    // Unknown keys and a non-numeric size are ignored, leaving the base size of 15.
    EXPECT_EQ(ApplyFontSpec(base, "nonsense,size:x").pixelSize(), 15);
}

TEST(AttrParse, MarginsAndNumbers)
{
    EXPECT_EQ(*ParseMargins("20,1,1,1"), QMargins(20, 1, 1, 1));
    // Two values repeat as left,top for right,bottom, so "2,3" gives QMargins(2, 3, 2, 3); three
    // values are rejected.
    EXPECT_EQ(*ParseMargins("2,3"), QMargins(2, 3, 2, 3));
    EXPECT_EQ(*ParseMargins("4"), QMargins(4, 4, 4, 4));
    EXPECT_FALSE(ParseMargins("1,2,3"));
    // A 0x prefix and a minus sign are accepted; trailing non-digits make the whole text invalid.
    EXPECT_EQ(*ParseInt("0x25"), 0x25);
    EXPECT_EQ(*ParseInt("-3"), -3);
    EXPECT_FALSE(ParseInt("3a"));
}

TEST(AttrParse, CodePageConversionIsUtf8)
{
    const std::string utf8 = "设备 COM3";
    EXPECT_EQ(SStrCpCvt::CvtA2W(utf8), SStringW(L"设备 COM3"));
    EXPECT_EQ(SStrCpCvt::CvtW2A(L"设备 COM3"), utf8);
    SStringW s;
    s.Format(L"%d%%", 57);
    EXPECT_EQ(s, SStringW(L"57%"));
    // Windows' conventions: %s is wide, %hs narrow (ASCII here: the C library
    // reads narrow text in the locale's encoding).
    s.Format(L"[%s|%-4s|%hs|%c|%ls|%lld]", L"宽", L"ab", "n", L'字', L"w", 202612121405LL);
    EXPECT_EQ(s, SStringW(L"[宽|ab  |n|字|w|202612121405]"));
}
