#include "updater/unzip_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/text_codec.h"
#include "updater/tests/test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::ReadFile;
using test_files::WriteFile;

// Every file and folder under root, by relative path; folders map to "/".
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        tree[rel] = entry.is_directory() ? "/" : ReadFile(entry.path());
    }
    return tree;
}

// A scratch folder with a destination inside it, so that anything written
// beside or above the destination shows.
class Unzip : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dest);
        fs::create_directories(m_work);
    }

    // Runs a Python script with the archive path as its argument; the script
    // makes the archive with the zipfile module.
    void MakeWithPython(const std::string& script) const
    {
        const fs::path file = m_work / "make.py";
        WriteFile(file, "import sys, zipfile\npath = sys.argv[1]\n" + script);
        ASSERT_EQ(std::system(("python3 " + file.string() + " " + m_archive.string()).c_str()), 0);
    }

    // Runs Info-ZIP zip in the work folder's "src" tree.
    void MakeWithZip(const std::string& options) const
    {
        const std::string cmd =
            "cd " + (m_work / "src").string() + " && zip -q " + options + " " + m_archive.string() + " .";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    bool Run() const { return UnzipToFolder(Utf8ToWide(m_archive.string()), Utf8ToWide(m_dest.string())); }

    // Only the destination exists beside the work folder, and it is empty.
    void ExpectNothingWritten() const
    {
        EXPECT_TRUE(Tree(m_dest).empty());
        std::map<std::string, std::string> root;
        for (const auto& entry : fs::directory_iterator(m_root))
            root[entry.path().filename().string()] = "";
        EXPECT_EQ(root.size(), 2u);
        EXPECT_TRUE(root.count("program") && root.count("work"));
    }

    test_files::ScratchDir m_scratch{"unzip"};
    const fs::path m_root = m_scratch.Path();
    const fs::path m_dest = m_root / "program";
    const fs::path m_work = m_root / "work";
    const fs::path m_archive = m_work / "update.zip";
};

TEST_F(Unzip, InfoZipTreeWithFolderEntriesOverwritesOldFiles)
{
    const fs::path src = m_work / "src";
    WriteFile(src / "Tolvan", "new program");
    WriteFile(src / "uires" / "xml" / "main.xml", "<layout/>");
    WriteFile(src / "doc" / "说明.txt", "中文说明");
    fs::create_directories(src / "empty");
    chmod((src / "Tolvan").c_str(), 0755);
    MakeWithZip("-r -9");
    WriteFile(m_dest / "Tolvan", "old program, longer than the new one");
    WriteFile(m_dest / "keep.txt", "untouched");

    ASSERT_TRUE(Run());
    const std::map<std::string, std::string> expected = {{"Tolvan", "new program"},
                                                         {"uires", "/"},
                                                         {"uires/xml", "/"},
                                                         {"uires/xml/main.xml", "<layout/>"},
                                                         {"doc", "/"},
                                                         {"doc/说明.txt", "中文说明"},
                                                         {"empty", "/"},
                                                         {"keep.txt", "untouched"}};
    EXPECT_EQ(Tree(m_dest), expected);
    // A program in the package stays runnable.
    EXPECT_EQ(access((m_dest / "Tolvan").c_str(), X_OK), 0);
    EXPECT_NE(access((m_dest / "doc" / "说明.txt").c_str(), X_OK), 0);
}

TEST_F(Unzip, InfoZipWithoutFolderEntriesMakesTheFolders)
{
    WriteFile(m_work / "src" / "a" / "b" / "c.txt", "deep");
    MakeWithZip("-r -D -0");
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(m_dest / "a" / "b" / "c.txt"), "deep");
}

TEST_F(Unzip, ForcedZip64EntriesFromPython)
{
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.mkdir('lib') if hasattr(z, 'mkdir') else z.writestr('lib/', b'')
    for name, data in [('lib/liblodravin.so', b'\x7fELF' * 5000), ('top.txt', b'top')]:
        with z.open(name, 'w', force_zip64=True) as f:
            f.write(data)
)");
    ASSERT_TRUE(Run());
    std::string library;
    for (int i = 0; i < 5000; ++i)
        library += "\x7f"
                   "ELF";
    EXPECT_EQ(ReadFile(m_dest / "lib" / "liblodravin.so"), library);
    EXPECT_EQ(ReadFile(m_dest / "top.txt"), "top");
}

TEST_F(Unzip, SlashAndBackslashNamesWithoutFolderEntries)
{
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('x/y/slash.txt', b'slash')
    z.writestr('win\\sub\\back.txt', b'back')
    z.writestr('dir-only/', b'')
)");
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(m_dest / "x" / "y" / "slash.txt"), "slash");
    EXPECT_EQ(ReadFile(m_dest / "win" / "sub" / "back.txt"), "back");
    EXPECT_TRUE(fs::is_directory(m_dest / "dir-only"));
}

TEST_F(Unzip, EmptyArchiveWritesNothing)
{
    MakeWithPython("zipfile.ZipFile(path, 'w').close()\n");
    EXPECT_TRUE(Run());
    ExpectNothingWritten();

    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.comment = b'no entries'
)");
    EXPECT_TRUE(Run());
    ExpectNothingWritten();

    // Not an archive, though it begins like an empty one.
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.comment = b'no entries'
with open(path, 'ab') as f:
    f.write(b'trailing')
)");
    EXPECT_FALSE(Run());
}

TEST_F(Unzip, DamagedEntryStopsWithTheEarlierEntriesWritten)
{
    // Stored entries, so that the damage passes the decompressor and only the
    // CRC check can catch it.
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
    z.writestr('first.txt', b'first entry')
    z.writestr('second.txt', b'second entry')
    z.writestr('third.txt', b'third entry')
    info = z.getinfo('second.txt')
offset = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra) + 2
with open(path, 'r+b') as f:
    f.seek(offset)
    f.write(b'X')
)");
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFile(m_dest / "first.txt"), "first entry");
    EXPECT_FALSE(fs::exists(m_dest / "third.txt"));
}

TEST_F(Unzip, DamagedCompressedDataFails)
{
    MakeWithPython(R"(
import os
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('ok.txt', b'fine')
    z.writestr('bad.bin', os.urandom(1) * 100000 + b'tail' * 1000)
    info = z.getinfo('bad.bin')
offset = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
with open(path, 'r+b') as f:
    f.seek(offset)
    f.write(b'\xff' * 16)
)");
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFile(m_dest / "ok.txt"), "fine");
}

TEST_F(Unzip, HtmlPageSavedAsArchiveWritesNothing)
{
    WriteFile(m_archive, "<html><head><title>404 Not Found</title></head><body>nginx</body></html>\n");
    EXPECT_FALSE(Run());
    ExpectNothingWritten();
}

TEST_F(Unzip, MissingArchiveFails)
{
    EXPECT_FALSE(Run());
    ExpectNothingWritten();
}

TEST_F(Unzip, TargetThatCannotBeWrittenStopsTheUnpacking)
{
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('a.txt', b'a')
    z.writestr('blocked', b'b')
    z.writestr('c.txt', b'c')
)");
    // A folder where the file should go.
    fs::create_directories(m_dest / "blocked");
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFile(m_dest / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(m_dest / "c.txt"));
}

class HostileNames : public Unzip, public testing::WithParamInterface<std::string> {};

TEST_P(HostileNames, AreRefusedBeforeAnythingIsWritten)
{
    std::string name = GetParam();
    const std::string marker = "{root}";
    if (auto at = name.find(marker); at != std::string::npos)
        name.replace(at, marker.size(), m_root.string());
    const fs::path script = m_work / "name.txt";
    WriteFile(script, name);
    MakeWithPython("name = open('" + script.string() + R"(', encoding='utf-8').read()
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('harmless.txt', b'ok')
    zi = zipfile.ZipInfo('x')
    zi.filename = name
    z.writestr(zi, b'evil')
)");
    EXPECT_FALSE(Run());
    ExpectNothingWritten();
    EXPECT_FALSE(fs::exists(m_root / "evil.txt"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "evil.txt"));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames,
                         testing::Values("../evil.txt", "sub/../../evil.txt", "..\\evil.txt", "sub\\..\\..\\evil.txt",
                                         "{root}/evil.txt", "/evil.txt", "C:evil.txt", "C:\\evil.txt", "c:/evil.txt",
                                         "..", "sub/..", std::string(16384, 'a')));

}  // namespace
