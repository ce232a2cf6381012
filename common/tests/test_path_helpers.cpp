/*
 * Tests the path and text helpers. Program-relative paths are checked against /proc/self/exe. The
 * pure string helpers GetDirPart, ReplaceAll and SplitString are checked case by case. Folder
 * creation is checked inside a TempDir, a fresh temporary folder that is removed again when each
 * test ends.
 */
#include "common/path_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "common_tests_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer with a unique suffix and creates that folder.
        path_ = mkdtemp(tmpl.data());
    }
    // Removes the folder together with everything the test created in it.
    ~TempDir() { fs::remove_all(path_); }
    std::wstring Wide() const { return Utf8ToWide(path_.string()); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

TEST(GetDirPart, KeepsEverythingUpToTheLastSeparator)
{
    EXPECT_EQ(GetDirPart(L"/a/b.x"), L"/a/");
    EXPECT_EQ(GetDirPart(L"/a/b/"), L"/a/b/");
    EXPECT_EQ(GetDirPart(L"b.x"), L"");
    EXPECT_EQ(GetDirPart(L""), L"");
    // The Windows separator is an ordinary character here.
    EXPECT_EQ(GetDirPart(L"C:\\a\\b"), L"");
}

TEST(ProgramPaths, AreAnchoredAtTheRunningProgram)
{
    // The reference path resolves the same link the helpers rely on, so both name the running test
    // binary.
    const std::wstring self = Utf8ToWide(fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(GetModulePath(true), self);
    const std::wstring dir = GetModulePath(false);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    // The expected value holds only while the test binary is named common_tests.
    EXPECT_EQ(dir + L"common_tests", self);
    EXPECT_EQ(GetBinDataDir(), dir + L"BinData/");
    // The index path is the full program path with ".xml" appended; no extension is replaced.
    EXPECT_EQ(GetIndexXmlPath(), self + L".xml");
}

TEST(ReplaceAll, ReplacesLeftToRightAndWritesNothing)
{
    struct Case {
        const wchar_t* source;
        const wchar_t* pattern;
        const wchar_t* replacement;
        const wchar_t* expected;
    } cases[] = {
        {L"aaa", L"aa", L"b", L"ba"},
        {L"/x.exe.d/Tolvan.exe", L".exe", L".xml", L"/x.xml.d/Tolvan.xml"},
        {L"Tolvan.EXE", L".exe", L".xml", L"Tolvan.EXE"},
        {L"no match", L"zz", L"y", L"no match"},
        {L"a\\nb\\n", L"\\n", L"\n", L"a\nb\n"},
        // Text that a replacement inserts is not searched again.
        {L"ab", L"a", L"aa", L"aab"},
        {L"", L"a", L"b", L""},
        {L"abc", L"", L"x", L"abc"},
    };
    for (const auto& c : cases) {
        // Standard output is captured to show that ReplaceAll prints nothing.
        testing::internal::CaptureStdout();
        const std::wstring result = ReplaceAll(c.source, c.pattern, c.replacement);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << WideToUtf8(c.source);
        EXPECT_EQ(result, c.expected) << WideToUtf8(c.source);
    }
}

TEST(SplitString, SkipsLeadingSeparatorsOnlyAndAppends)
{
    struct Case {
        const wchar_t* source;
        const wchar_t* separator;
        std::vector<std::wstring> expected;
    } cases[] = {
        {L"A_B_C_D", L"_", {L"A", L"B", L"C", L"D"}},
        {L"_A_B", L"_", {L"A", L"B"}},
        {L"A__B", L"_", {L"A", L"", L"B"}},
        {L"A_B_", L"_", {L"A", L"B", L""}},
        {L"", L"_", {}},
        {L"___", L"_", {}},
        {L"A", L"_", {L"A"}},
        {L"A-+B", L"-+", {L"A", L"B"}},
        {L"+-A-+B", L"-+", {L"A", L"B"}},
        {L"A_B", L"", {L"A_B"}},
    };
    for (const auto& c : cases) {
        // Pieces starts with "kept" to show that SplitString appends rather than clears, and it
        // returns 0 in every case.
        std::vector<std::wstring> pieces{L"kept"};
        EXPECT_EQ(SplitString(c.source, c.separator, pieces), 0);
        std::vector<std::wstring> expected{L"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(pieces, expected) << WideToUtf8(c.source);
    }
}

TEST(CreateDirTree, CreatesEachLevel)
{
    TempDir tmp;
    // An empty path is refused.
    EXPECT_FALSE(CreateDirTree(L""));

    EXPECT_TRUE(CreateDirTree(tmp.Wide() + L"/a/b/"));
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "a" / "b"));

    EXPECT_TRUE(CreateDirTree(tmp.Wide() + L"/c/d"));
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "c" / "d"));

    // A tree that already exists still counts as success.
    EXPECT_TRUE(CreateDirTree(tmp.Wide() + L"/a/b"));
}

TEST(CreateDirTree, StopsAtALevelThatCannotBeCreated)
{
    TempDir tmp;
    std::ofstream(tmp.Path() / "file") << "x";
    // A file standing in the way fails the call, and nothing is created beneath it.
    EXPECT_FALSE(CreateDirTree(tmp.Wide() + L"/file/sub/"));
    EXPECT_FALSE(fs::exists(tmp.Path() / "file" / "sub"));
}

TEST(CreateDirectoryFull, IsTrueOnlyForAFolder)
{
    TempDir tmp;
    EXPECT_TRUE(CreateDirectoryFull(tmp.Wide()));
    EXPECT_TRUE(CreateDirectoryFull(tmp.Wide() + L"/x/y/z"));
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "x" / "y" / "z"));

    std::ofstream(tmp.Path() / "file") << "x";
    // A file at the path gives false, even though something exists there.
    EXPECT_FALSE(CreateDirectoryFull(tmp.Wide() + L"/file"));
    EXPECT_FALSE(CreateDirectoryFull(L""));
}

TEST(CreateParentDir, MakesTheFolderThatHoldsTheFile)
{
    TempDir tmp;
    const std::wstring file = tmp.Wide() + L"/p/q/r.txt";
    EXPECT_TRUE(CreateParentDir(file));
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "p" / "q"));
    // Only the folders are made; the file itself is not created.
    EXPECT_FALSE(fs::exists(tmp.Path() / "p" / "q" / "r.txt"));
}
