#include "updater/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LineCase {
    const wchar_t* line;
    const wchar_t* version;
    const wchar_t* rest;
};

const LineCase kLineCases[] = {
    // The token and the blank that ends it disappear.
    {L"-v1.2.3", L"1.2.3", L""},
    {L"-s -v1.2.3 -x", L"1.2.3", L"-s -x"},
    // The blank before a token at the end of the line stays.
    {L"-x -v1.2.3", L"1.2.3", L"-x "},
    {L"-v1.1.0.147 -v2.0", L"1.1.0.147", L"-v2.0"},
    // Not a token: in a word, after a second dash, upper case, in quotes.
    {L"a-v1", L"", L"a-v1"},
    {L"--v1", L"", L"--v1"},
    {L"-V1", L"", L"-V1"},
    {L"\"-v1\"", L"", L"\"-v1\""},
    {L"x \"a -v1 b\" y", L"", L"x \"a -v1 b\" y"},
    // A quoted stretch before the token does not hide it.
    {L"\"a b\" -v7", L"7", L"\"a b\" "},
    // "-v" without a value is cut out all the same.
    {L"-v", L"", L""},
    {L"-v -x", L"", L"-x"},
    {L"-s -v", L"", L"-s "},
    // Tabs are ordinary characters, both in front of and inside a value.
    {L"\t-v1", L"", L"\t-v1"},
    {L"-v1\t2", L"1\t2", L""},
    {L"", L"", L""},
    {L"   ", L"", L"   "},
    {L"-x  -v9  -y", L"9", L"-x   -y"},
    {L"-v版本 -s", L"版本", L"-s"},
};

class VersionArgument : public testing::TestWithParam<LineCase> {};

TEST_P(VersionArgument, TakesTheTokenOutOfTheLine)
{
    const LineCase& c = GetParam();
    std::wstring line = c.line;
    EXPECT_EQ(GetVersionArgument(line), c.version);
    EXPECT_EQ(line, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Lines, VersionArgument, testing::ValuesIn(kLineCases));

TEST(VersionArgumentLength, TakesTheLongestVersionAndRefusesALongerOne)
{
    const std::wstring longest(kMaxVersionLength, L'7');
    std::wstring line = L"-s -v" + longest + L" -x";
    EXPECT_EQ(GetVersionArgument(line), longest);
    EXPECT_EQ(line, L"-s -x");

    line = L"-s -v" + longest + L"8 -x";
    EXPECT_EQ(GetVersionArgument(line), L"");
    EXPECT_EQ(line, L"-s -x");
}

TEST(JoinCommandLine, QuotesArgumentsThatHoldBlanksOrAreEmpty)
{
    const char* argv[] = {"updater", "-s", "-v1.2", "a b", ""};
    EXPECT_EQ(JoinCommandLine(5, argv), L"-s -v1.2 \"a b\" \"\"");
    EXPECT_EQ(JoinCommandLine(1, argv), L"");

    // A version given with a blank after "-v" in one argument is no version.
    const char* quoted[] = {"updater", "-v 1.2"};
    std::wstring line = JoinCommandLine(2, quoted);
    EXPECT_EQ(GetVersionArgument(line), L"");
}

}  // namespace
