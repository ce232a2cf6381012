#include "updater/unzip_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/text_codec.h"
#include "install/install_journal.h"
#include "updater/download.h"
#include "updater/tests/test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::ReadFile;
using test_files::Snapshot;
using test_files::SomeBytes;
using test_files::WriteFile;

// Every file and folder under root, by relative path; folders map to "/". An
// idle install area is left out.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        tree[rel] = entry.is_directory() ? "/" : ReadFile(entry.path());
    }
    test_files::DropIdleInstallArea(tree, "");
    return tree;
}

// Python helper for the scripts: states a smaller size (and the CRC of only
// that part) for the entry `name` in its local and central headers, as a
// forger would.
constexpr const char* kForgeStatedSize = R"(
def forge_stated_size(name, data, stated):
    import struct, zlib
    b = bytearray(open(path, 'rb').read())
    for header, at, name_at in ((b'PK\x03\x04', 14, 30), (b'PK\x01\x02', 16, 46)):
        i = b.find(header)
        while i >= 0:
            if b[i + name_at:i + name_at + len(name)] == name.encode():
                struct.pack_into('<I', b, i + at, zlib.crc32(data[:stated]))
                struct.pack_into('<I', b, i + at + 8, stated)
            i = b.find(header, i + 4)
    open(path, 'wb').write(bytes(b))
)";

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
        WriteFile(file, std::string("import sys, zipfile\npath = sys.argv[1]\n") + kForgeStatedSize + script);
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
        ExpectNoStagingLeft();
    }

    // Only the destination and the work folder lie beside each other: the
    // staging folder is gone, whatever the outcome.
    void ExpectNoStagingLeft() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_root))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"program", "work"}));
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

TEST_F(Unzip, DamagedEntryInstallsNothing)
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
    ExpectNothingWritten();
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
    ExpectNothingWritten();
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

TEST_F(Unzip, FolderInTheWayOfAFileInstallsNothing)
{
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('a.txt', b'a')
    z.writestr('blocked', b'b')
    z.writestr('c.txt', b'c')
)");
    fs::create_directories(m_dest / "blocked");
    EXPECT_FALSE(Run());
    EXPECT_EQ(Tree(m_dest), (std::map<std::string, std::string>{{"blocked", "/"}}));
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
                                         "..", "sub/..", std::string(16384, 'a'), ".install", ".install/",
                                         ".install/journal", ".//./.install/staging.abcdefgh/old/1"));

// A program folder as installed: the client, the device library, the running
// updater's file, the version file and a UI folder.
class Installed : public Unzip {
protected:
    void SetUp() override
    {
        Unzip::SetUp();
        WriteFile(m_dest / "Tolvan", SomeBytes(200 * 1024, 1));
        chmod((m_dest / "Tolvan").c_str(), 0750);
        WriteFile(m_dest / "liblodravin.so", SomeBytes(50 * 1024, 2));
        fs::copy_file("/bin/sleep", m_dest / "updater");
        WriteFile(m_dest / "config.xml", "<config><version>1.1.0.147</version></config>");
        WriteFile(m_dest / "uires" / "main.xml", "<layout/>");
        m_before = Snapshot(m_dest);
    }

    void ExpectInstallationAsBefore() const
    {
        EXPECT_EQ(Snapshot(m_dest), m_before);
        ExpectNoStagingLeft();
    }

    std::map<std::string, std::string> m_before;
};

struct RefusedCase {
    const char* name;
    // Makes the archive at `path` with Python's zipfile; the first entries are
    // always good, so that the refusal must come before anything is written.
    const char* script;
    // What the standard error must say about it.
    const char* said;
};

class RefusedPackage : public Installed, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPackage, LeavesEveryInstalledFileAsItWas)
{
    MakeWithPython(GetParam().script);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Run());
    const std::string said = testing::internal::GetCapturedStderr();
    ExpectInstallationAsBefore();
    EXPECT_NE(said.find(GetParam().said), std::string::npos) << said;
    EXPECT_NE(said.find("nothing was installed"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPackage,
    testing::Values(RefusedCase{"SecondEntryFailsItsCrc", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
    z.writestr('liblodravin.so', b'new library' * 40)
    z.writestr('Tolvan', b'new client' * 44)
    info = z.getinfo('Tolvan')
offset = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra) + 300
with open(path, 'r+b') as f:
    f.seek(offset)
    f.write(b'#')
)",
                                "refused package entry \"Tolvan\": its data fails its check (CRC)"},
                    RefusedCase{"SymbolicLinkEntry", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('Tolvan', b'new client')
    link = zipfile.ZipInfo('liblodravin.so')
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, b'liblodravin.so.2')
)",
                                "refused package entry \"liblodravin.so\": a symbolic link"},
                    RefusedCase{"NamedPipeEntry", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('Tolvan', b'new client')
    pipe = zipfile.ZipInfo('fifo')
    pipe.create_system = 3
    pipe.external_attr = 0o010644 << 16
    z.writestr(pipe, b'')
)",
                                "refused package entry \"fifo\": a named pipe"},
                    RefusedCase{"FolderWhereAFileIsInstalled", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('Tolvan/', b'')
)",
                                "refused package entry \"Tolvan\": \"Tolvan\" is installed and is not a folder"},
                    RefusedCase{"FileWhereAFolderIsInstalled", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('uires', b'a file now')
)",
                                "refused package entry \"uires\": a folder of that name is installed"},
                    RefusedCase{"FileBelowAnInstalledFile", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('Tolvan/part', b'x')
)",
                                "refused package entry \"Tolvan/part\": \"Tolvan\" is installed and is not a folder"},
                    RefusedCase{"TwoInvalidUtf8NamesDecodingToOne", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('Aname', b'one')
    z.writestr('Bname', b'two')
data = open(path, 'rb').read().replace(b'Aname', b'\xffname').replace(b'Bname', b'\xfename')
open(path, 'wb').write(data)
)",
                                "refused package entry \"\xef\xbf\xbdname\": another entry of the package has the "
                                "same name"},
                    RefusedCase{"DeflatedDataRunsPastItsStatedSize", R"(
full = bytes(range(256)) * 64
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('Tolvan', full)
forge_stated_size('Tolvan', full, 5000)
)",
                                "refused package entry \"Tolvan\": it holds more than the size it states"},
                    RefusedCase{"StoredDataLongerThanItsStatedSize", R"(
full = b'new client ' * 300
with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('Tolvan', full)
forge_stated_size('Tolvan', full, 1000)
)",
                                "refused package entry \"Tolvan\": its stored data does not end where its stated "
                                "sizes say"},
                    RefusedCase{"EntryInTheInstallFolder", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('.install/journal', b'tolvan-update-journal 2')
)",
                                "refused package entry \".install/journal\": it lies in the install folder, which "
                                "the installation keeps for itself"},
                    RefusedCase{"OneNameWithAndWithoutDotLevels", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('sub/./Tolvan', b'one')
    z.writestr('sub//Tolvan', b'two')
)",
                                "refused package entry \"sub/Tolvan\": another entry of the package has the same "
                                "name"},
                    RefusedCase{"NameLeadingOutside", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('liblodravin.so', b'new library')
    z.writestr('../Tolvan', b'x')
)",
                                "refused package entry \"../Tolvan\": it leads outside the program folder"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A folder of the installation that is a link to elsewhere: a package with a
// file under it is refused, and nothing is written there or anywhere.
TEST_F(Installed, LinkInTheInstallationIsNeverWrittenThrough)
{
    const fs::path elsewhere = m_work / "elsewhere";
    WriteFile(elsewhere / "kept.bin", "precious");
    fs::create_directory_symlink(elsewhere, m_dest / "BinData");
    m_before = Snapshot(m_dest);
    const auto elsewhereBefore = Snapshot(elsewhere);
    for (const char* entry : {"BinData/new.bin", "BinData/kept.bin", "BinData/"}) {
        SCOPED_TRACE(entry);
        MakeWithPython(std::string("with zipfile.ZipFile(path, 'w') as z:\n"
                                   "    z.writestr('liblodravin.so', b'new library')\n"
                                   "    z.writestr('") +
                       entry + "', b'x')\n");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Run());
        const std::string said = testing::internal::GetCapturedStderr();
        ExpectInstallationAsBefore();
        EXPECT_EQ(Snapshot(elsewhere), elsewhereBefore);
        EXPECT_NE(said.find("\"BinData\" is a link in the installation, which the update would write through"),
                  std::string::npos)
            << said;
        fs::remove(m_archive);
    }
}

TEST_F(Installed, InfoZipLinkEntryIsRefusedAndSaidSo)
{
    const fs::path src = m_work / "src";
    WriteFile(src / "liblodravin.so.2", "new library");
    fs::create_symlink("liblodravin.so.2", src / "liblodravin.so");
    MakeWithZip("-y -r");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Run());
    const std::string said = testing::internal::GetCapturedStderr();
    ExpectInstallationAsBefore();
    EXPECT_NE(said.find("refused package entry \"liblodravin.so\": a symbolic link"), std::string::npos) << said;
}

TEST_F(Installed, InfoZipWithoutYStoresTheLinkedFile)
{
    const fs::path src = m_work / "src";
    WriteFile(src / "liblodravin.so.2", "new library");
    fs::create_symlink("liblodravin.so.2", src / "liblodravin.so");
    MakeWithZip("-r");
    ASSERT_TRUE(Run());
    auto expected = m_before;
    expected["liblodravin.so"] = "420 new library";  // 0644, as it was
    expected["liblodravin.so.2"] = std::to_string(0666 &
                                                  ~[] {
                                                      const mode_t mask = umask(0);
                                                      umask(mask);
                                                      return mask;
                                                  }()) +
                                   " new library";
    EXPECT_EQ(Snapshot(m_dest), expected);
    ExpectNoStagingLeft();
}

TEST_F(Installed, ReplacedFilesKeepTheirPermissionsAndTheRestStaysAsItWas)
{
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('Tolvan', b'new client')
    z.writestr('uires/skin/new.xml', b'<skin/>')
)");
    ASSERT_TRUE(Run());
    auto expected = m_before;
    expected["Tolvan"] = "488 new client";  // 0750, as it was
    expected["uires/skin"] = "/";
    expected["uires/skin/new.xml"] = Snapshot(m_dest)["uires/skin/new.xml"];
    EXPECT_EQ(Snapshot(m_dest), expected);
    EXPECT_EQ(ReadFile(m_dest / "uires" / "skin" / "new.xml"), "<skin/>");
    ExpectNoStagingLeft();
}

// Run as root: the staged files are this user's until they take over the
// owner and group of the files they replace.
TEST_F(Installed, ReplacedFilesKeepTheirOwnerAndGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the installed files another owner";
    struct Owned {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const std::vector<Owned> installed = {{"Tolvan", 65534, 65534, 0750}, {"liblodravin.so", 0, 65534, 02755}};
    for (const Owned& file : installed) {
        const fs::path path = m_dest / file.name;
        ASSERT_EQ(chown(path.c_str(), file.uid, file.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
    }
    MakeWithPython(R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('Tolvan', b'new client')
    z.writestr('liblodravin.so', b'new library')
)");
    ASSERT_TRUE(Run());
    for (const Owned& file : installed) {
        struct stat st {};
        ASSERT_EQ(lstat((m_dest / file.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, file.uid) << file.name;
        EXPECT_EQ(st.st_gid, file.gid) << file.name;
        EXPECT_EQ(st.st_mode & 07777, file.mode) << file.name;
    }
    EXPECT_EQ(ReadFile(m_dest / "Tolvan"), "new client");
    ExpectNoStagingLeft();
}

TEST_F(Installed, UpdateCarriesTheRunningUpdater)
{
    // The installed updater runs from its file while the package replaces it.
    const std::string program = (m_dest / "updater").string();
    char arg0[] = "updater";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    const fs::path src = m_work / "src";
    fs::create_directories(src);
    fs::copy_file("/bin/true", src / "updater");
    WriteFile(src / "liblodravin.so", "new library");
    MakeWithZip("-r");
    const bool installed = Run();
    const bool stillRunning = waitpid(pid, nullptr, WNOHANG) == 0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    ASSERT_TRUE(installed);
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(ReadFile(m_dest / "updater"), ReadFile("/bin/true"));
    EXPECT_EQ(std::system((m_dest / "updater").c_str()), 0);
    EXPECT_EQ(ReadFile(m_dest / "liblodravin.so"), "new library");
    EXPECT_EQ(ReadFile(m_dest / "Tolvan"), m_before["Tolvan"].substr(4));
    ExpectNoStagingLeft();
}

// What an updater that was ended in the middle of its work left, and names
// like them that it never made.
class Leftovers : public Unzip {
protected:
    void SetUp() override
    {
        Unzip::SetUp();
        fs::create_directory(m_area);
        fs::permissions(m_area, fs::perms::owner_all);
        WriteFile(m_area / "lock", "");
        for (const fs::path& folder : m_removed.folders) {
            WriteFile(folder / "files" / "Tolvan", "half unpacked");
            fs::create_directories(folder / "old");
        }
        for (const fs::path& file : m_removed.files)
            WriteFile(file, "partial");
        WriteFile(m_dest / "update" / "update.zip", "complete package");
        WriteFile(m_dest / "update" / "setup", "complete installer");
        WriteFile(m_dest / "Tolvan", "installed");
        for (const char* name : {"staging.short", "staging.ABCDEFGH", "other.abcdefgh"})
            fs::create_directories(m_area / name);
        fs::create_directories(m_dest / "update" / ".setup.aaaaaaaa");
        WriteFile(m_area / "staging.bbbbbbbb", "a file, not a folder");
        WriteFile(m_work / "target" / "precious", "kept");
        fs::create_directory_symlink(m_work / "target", m_area / "staging.cccccccc");
        fs::create_symlink(m_work / "target" / "precious", m_dest / "update" / ".update.zip.dddddddd");
        fs::create_symlink(m_work / "target" / "precious", m_area / ".journal.dddddddd");
        // Names of places that nothing uses any more, beside and inside.
        fs::create_directories(m_root / ".program.update.abcd1234" / "old");
        fs::create_directories(m_dest / ".update-staging.0a1b2c3d" / "old");
        // Another user's, which stays; only root can make one: a plain user's
        // is that user's own, and goes.
        fs::create_directories(m_area / "staging.eeeeeeee");
        if (geteuid() != 0 || chown((m_area / "staging.eeeeeeee").c_str(), 65534, 65534) != 0)
            m_removed.folders.push_back(m_area / "staging.eeeeeeee");
    }

    std::map<std::string, std::string> Everything() const
    {
        auto tree = Snapshot(m_root);
        for (const fs::path& gone : m_removed.folders)
            for (auto it = tree.begin(); it != tree.end();)
                it = it->first.rfind(fs::relative(gone, m_root).string(), 0) == 0 ? tree.erase(it) : std::next(it);
        for (const fs::path& gone : m_removed.files)
            tree.erase(fs::relative(gone, m_root).string());
        return tree;
    }

    const fs::path m_area = m_dest / ".install";
    struct {
        std::vector<fs::path> folders;
        std::vector<fs::path> files;
    } m_removed{{m_area / "staging.abcd1234", m_area / "staging.0a1b2c3d"},
                {m_area / ".journal.zz99yy88", m_dest / "update" / ".update.zip.zz99yy88",
                 m_dest / "update" / ".setup.12345678", m_dest / ".config.xml.abcdefgh"}};
};

TEST_F(Leftovers, OnlyWhatAnInterruptedUpdateMadeIsRemoved)
{
    const auto expected = Everything();
    testing::internal::CaptureStderr();
    RecoverInterruptedUpdate(Utf8ToWide(m_dest.string()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Snapshot(m_root), expected);
    for (const auto& list : {m_removed.folders, m_removed.files})
        for (const fs::path& gone : list)
            EXPECT_NE(said.find("removed the leftover " + gone.string() + " of an interrupted update"),
                      std::string::npos)
                << said;
}

// Another updater installs (it holds the install lock) or writes a file (it
// holds that file's lock): what it works on stays.
TEST_F(Leftovers, StayWhileAnotherUpdaterWorksInTheFolder)
{
    const auto before = Snapshot(m_root);
    const int lock = open((m_area / "lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    EXPECT_EQ(RecoverInterruptedUpdate(Utf8ToWide(m_dest.string()), 0), Recovery::Busy);
    EXPECT_EQ(Snapshot(m_root), before);
    close(lock);

    std::vector<int> writers;
    for (const fs::path& file : m_removed.files) {
        writers.push_back(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(writers.back(), LOCK_EX), 0) << file;
    }
    // Staging folders go under the install lock; files that someone writes
    // stay.
    auto stays = Everything();
    for (const fs::path& file : m_removed.files) {
        const std::string name = fs::relative(file, m_root).string();
        stays[name] = before.at(name);
    }
    RecoverInterruptedUpdate(Utf8ToWide(m_dest.string()));
    EXPECT_EQ(Snapshot(m_root), stays);
    for (const int fd : writers)
        close(fd);
}

}  // namespace
