// An install stopped dead at many points, then a start of the real updater or
// of the real client: every file of the package all old or all new, config.xml
// in agreement, nothing left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/text_codec.h"
#include "install/app_config.h"
#include "install/install_journal.h"
#include "updater/tests/test_files.h"
#include "updater/update_info.h"

#include "tools/testing/shell_quote.h"

namespace fs = std::filesystem;

namespace {

using test_files::Names;
using test_files::ReadFile;
using test_files::Shell;
using test_files::WriteFile;

constexpr int kInstalledFiles = 3000;
constexpr int kNewFiles = 20;

std::string InstalledName(int i) { return "lib" + std::to_string(i % 10) + "/" + std::to_string(i) + ".dat"; }
std::string NewName(int i) { return "plugins/new" + std::to_string(i % 3) + "/" + std::to_string(i) + ".so"; }
std::string OldBytes(int i) { return "old " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 200), 'o'); }
std::string NewBytes(int i) { return "new " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'n'); }

class KilledInstall : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_scratch = new test_files::ScratchDir("killed_install");
        const fs::path src = s_scratch->Path() / "src";
        for (int i = 0; i < kInstalledFiles; ++i)
            WriteFile(src / InstalledName(i), NewBytes(i));
        for (int i = 0; i < kNewFiles; ++i)
            WriteFile(src / NewName(i), NewBytes(10000 + i));
        // The package's own config.xml, which records no version.
        WriteFile(src / "config.xml", "<config><channel>beta</channel></config>");
        ASSERT_EQ(Shell("cd " + ShellQuote(src.string()) + " && zip -q -r " + ShellQuote(Package().string()) + " ."),
                  0);
    }
    static void TearDownTestSuite() { delete s_scratch; }

    static fs::path Package() { return s_scratch->Path() / "update.zip"; }

    void SetUp() override
    {
        fs::remove_all(Root());
        fs::create_directories(m_program);
        for (const char* program : {ECG_UPDATER_PROGRAM, ECG_CLIENT_PROGRAM}) {
            std::error_code ec;
            fs::create_hard_link(program, m_program / fs::path(program).filename(), ec);
            if (ec)
                fs::copy_file(program, m_program / fs::path(program).filename());
        }
        for (int i = 0; i < kInstalledFiles; ++i)
            WriteFile(m_program / InstalledName(i), OldBytes(i));
        WriteFile(m_program / "config.xml", "<config><version>1.0.0.1</version></config>");
    }

    static fs::path Root() { return s_scratch->Path() / "root"; }

    // "old" or "new" when every file of the package is, and config.xml says
    // so; otherwise what is mixed.
    std::string State() const
    {
        int oldFiles = 0;
        int newFiles = 0;
        for (int i = 0; i < kInstalledFiles; ++i) {
            const std::string bytes = ReadFile(m_program / InstalledName(i));
            oldFiles += bytes == OldBytes(i);
            newFiles += bytes == NewBytes(i);
        }
        int added = 0;
        for (int i = 0; i < kNewFiles; ++i)
            added += fs::exists(m_program / NewName(i)) && ReadFile(m_program / NewName(i)) == NewBytes(10000 + i);
        const std::string version = WideToUtf8(CAppConfig((m_program / "config.xml").string()).GetVersion());
        if (oldFiles == kInstalledFiles && added == 0 && !fs::exists(m_program / "plugins") && version == "1.0.0.1")
            return "old";
        if (newFiles == kInstalledFiles && added == kNewFiles && version == "2.0.0.1" &&
            ReadFile(m_program / "config.xml").find("<channel>beta</channel>") != std::string::npos)
            return "new";
        return "mixed: " + std::to_string(oldFiles) + " old, " + std::to_string(newFiles) + " new, " +
               std::to_string(added) + " added, version " + version;
    }

    // Beside the program folder nothing, inside it nothing of the install is
    // left but the install area with its lock.
    void ExpectNothingLeft() const
    {
        EXPECT_EQ(Names(Root()), std::vector<std::string>{"program"});
        for (const std::string& name : Names(m_program))
            EXPECT_TRUE(name[0] != '.' || name == ".install") << name;
        EXPECT_EQ(Names(m_program / ".install"), std::vector<std::string>{"lock"});
    }

    // Installs with the test hook that kills the install after `changes`
    // changes; the exit code of the install.
    int InstallStoppedAfter(int changes) const
    {
        return Shell("ECG_UPDATER_STOP_AFTER_MOVES=" + std::to_string(changes) + " " + ShellQuote(ECG_INSTALL_PROBE) +
                     " " + ShellQuote(Package().string()) + " " + ShellQuote(m_program.string() + "/") + " 2.0.0.1 2>" +
                     ShellQuote((s_scratch->Path() / "install.txt").string()));
    }

    static test_files::ScratchDir* s_scratch;
    const fs::path m_program = Root() / "program";
};

test_files::ScratchDir* KilledInstall::s_scratch = nullptr;

// Changes the install makes, in order: a roll-back copy of each installed file
// (the 3000 and config.xml), one move per file of the package, the journal
// saying every file is in place, config.xml recording the version.
constexpr int kKept = kInstalledFiles + 1;
constexpr int kMoves = kInstalledFiles + kNewFiles + 1;
constexpr int kAllMoved = kKept + kMoves;

TEST_F(KilledInstall, NextStartLeavesAllOldOrAllNew)
{
    std::set<int> points{
        1, 2, 3, kKept - 1, kKept, kKept + 1, kKept + 2, kAllMoved - 1, kAllMoved, kAllMoved + 1, kAllMoved + 2};
    for (int k = 400; k < kAllMoved; k += 400)
        points.insert(k);
    bool client = false;
    for (const int k : points) {
        SCOPED_TRACE("killed after change " + std::to_string(k));
        SetUp();
        ASSERT_EQ(InstallStoppedAfter(k), 128 + 9);
        // The start alternates between the updater and the client: both
        // recover. The client, without its plug-ins here, ends right after.
        client = !client;
        const std::string start = client ? (m_program / "Tolvan").string() : (m_program / "updater").string();
        const std::string said = (s_scratch->Path() / "start.txt").string();
        Shell(ShellQuote(start) + " 2>" + ShellQuote(said) + " >/dev/null");
        fs::remove_all(m_program / "log");
        const std::string expected = k <= kAllMoved ? "old" : "new";
        EXPECT_EQ(State(), expected) << ReadFile(said);
        EXPECT_NE(ReadFile(said).find(expected == "old" ? "an interrupted update was undone"
                                                        : "version 2.0.0.1 is recorded in config.xml"),
                  std::string::npos)
            << ReadFile(said);
        ExpectNothingLeft();
        if (HasFailure())
            return;
    }
}

TEST_F(KilledInstall, UninterruptedInstallIsAllNewAndLeavesNoJournal)
{
    ASSERT_EQ(InstallStoppedAfter(0), 0) << ReadFile(s_scratch->Path() / "install.txt");
    EXPECT_EQ(State(), "new");
    ExpectNothingLeft();
}

// The journal as an install killed in its moves leaves it: its phase, the
// folders, the version, every file with whether one was installed.
TEST_F(KilledInstall, JournalNamesEveryMoveBeforeTheFirst)
{
    ASSERT_EQ(InstallStoppedAfter(kKept + 10), 128 + 9);
    const fs::path journal = m_program / ".install" / "journal";
    ASSERT_TRUE(fs::is_regular_file(journal));
    const std::string text = ReadFile(journal);
    std::printf("journal of an install killed after %d changes (first lines):\n%s\n", kKept + 10,
                text.substr(0, 600).c_str());
    EXPECT_EQ(
        text.rfind("tolvan-update-journal 2\nphase moving\ndest " + m_program.string() + "/\nstaging staging.", 0), 0u);
    EXPECT_NE(text.find("\nversion 2.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.find("\nfolder plugins\nfolder plugins/new0\n"), std::string::npos);
    EXPECT_NE(text.find("\nfile 1 config.xml\n"), std::string::npos);
    EXPECT_NE(text.find("\nfile 1 " + InstalledName(0) + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nfile 0 " + NewName(0) + "\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "end\n");
    EXPECT_EQ(RecoverInterruptedUpdate(Utf8ToWide(m_program.string())), Recovery::Restored);
    EXPECT_EQ(State(), "old");
    ExpectNothingLeft();
}

// A journal of this user in the area that names another program folder, or a
// staging folder that is not one of the area's, is not acted on: nothing is
// moved, and it and what it names are kept.
TEST_F(KilledInstall, JournalNamingElsewhereIsNotActedOn)
{
    const fs::path elsewhere = s_scratch->Path() / "elsewhere";
    WriteFile(elsewhere / "old" / "0", "planted");
    WriteFile(m_program / ".install" / "staging.abcdefgh" / "old" / "0", "kept");
    fs::create_directories(m_program / ".install" / "staging.abcdefgh" / "files");
    fs::permissions(m_program / ".install", fs::perms::owner_all);
    const struct {
        std::string dest;
        std::string staging;
        const char* said;
    } cases[] = {
        {elsewhere.string() + "/", "staging.abcdefgh", "names another program folder"},
        {m_program.string() + "/", "../../elsewhere", "cannot be read"},
        {m_program.string() + "/", elsewhere.string() + "/", "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staging);
        const std::string text = "tolvan-update-journal 2\nphase undoing\ndest " + c.dest + "\nstaging " + c.staging +
                                 "\nversion 9.9\nfile 1 " + InstalledName(0) + "\nend\n";
        WriteFile(m_program / ".install" / "journal", text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RecoverInterruptedUpdate(Utf8ToWide(m_program.string())), Recovery::Skipped);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(State(), "old");
        EXPECT_EQ(ReadFile(elsewhere / "old" / "0"), "planted");
        EXPECT_EQ(ReadFile(m_program / ".install" / "staging.abcdefgh" / "old" / "0"), "kept");
        EXPECT_EQ(ReadFile(m_program / ".install" / "journal"), text);
    }
}

// Installed by root into a folder a plain user owns, a file owned by root is
// kept for a roll-back as that user's copy, and the user's update installs.
TEST(RootOwnedFile, IsReplacedByAPlainUsersUpdate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: it makes a file owned by root and runs the install as the user nobody";
    constexpr uid_t kNobody = 65534;
    test_files::ScratchDir scratch("root_owned");
    const fs::path root = scratch.Path();
    const fs::path program = root / "program";
    WriteFile(program / "Tolvan", "installed by root");
    WriteFile(program / "liblodravin.so", "the user's library");
    WriteFile(program / "config.xml", "<config><version>1.0</version></config>");
    WriteFile(root / "src" / "Tolvan", "new client");
    WriteFile(root / "src" / "liblodravin.so", "new library");
    ASSERT_EQ(Shell("cd " + ShellQuote((root / "src").string()) + " && zip -q -r " +
                    ShellQuote((root / "update.zip").string()) + " ."),
              0);
    fs::copy_file(ECG_INSTALL_PROBE, root / "install_probe");
    for (const fs::path& path :
         {root, program, program / "liblodravin.so", program / "config.xml", root / "update.zip"})
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    fs::permissions(program / "Tolvan",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    struct stat before {};
    ASSERT_EQ(stat((program / "Tolvan").c_str(), &before), 0);
    ASSERT_EQ(before.st_uid, 0u);

    const fs::path said = root / "said.txt";
    const int rc =
        Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + ShellQuote((root / "install_probe").string()) +
              " " + ShellQuote((root / "update.zip").string()) + " " + ShellQuote(program.string() + "/") + " 2.0 2>" +
              ShellQuote(said.string()));
    EXPECT_EQ(rc, 0) << ReadFile(said);
    EXPECT_EQ(ReadFile(program / "Tolvan"), "new client");
    EXPECT_EQ(ReadFile(program / "liblodravin.so"), "new library");
    EXPECT_EQ(WideToUtf8(CAppConfig((program / "config.xml").string()).GetVersion()), "2.0");
    EXPECT_NE(ReadFile(said).find("installed files of other users are kept for a roll-back as copies of this user's"),
              std::string::npos)
        << ReadFile(said);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(root))
        beside.push_back(entry.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"install_probe", "program", "said.txt", "src", "update.zip"}));
}

// Started from a file that has no name (a memory file, executed through a
// descriptor closed at the start), a program cannot know its folder: it says
// so and stops, before anything is read or written anywhere.
TEST(UnknownProgramFolder, StopsTheUpdaterAndTheClient)
{
    test_files::ScratchDir scratch("no_folder");
    for (const char* program : {ECG_UPDATER_PROGRAM, ECG_CLIENT_PROGRAM}) {
        SCOPED_TRACE(program);
        const fs::path said = scratch.Path() / "said.txt";
        const int rc = Shell("cd " + ShellQuote(scratch.Path().string()) +
                             " && python3 -c \"import os, sys; "
                             "fd = os.memfd_create('program'); os.write(fd, open(sys.argv[1], 'rb').read()); "
                             "os.execve(fd, ['program', '-v1.0'], os.environ)\" " +
                             ShellQuote(program) + " 2>" + ShellQuote(said.string()));
        EXPECT_EQ(rc, 2) << ReadFile(said);
        EXPECT_NE(ReadFile(said).find("the folder of this program cannot be found"), std::string::npos)
            << ReadFile(said);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch.Path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"said.txt"});
    }
}

TEST(VersionAtLeast, ComparesNumberByNumber)
{
    struct Case {
        const wchar_t* installed;
        const wchar_t* offered;
        bool atLeast;
    } cases[] = {
        {L"1.2.0.3", L"1.2.0.3", true}, {L"1.2.0.4", L"1.2.0.3", true}, {L"1.10", L"1.9", true},
        {L"1.2", L"1.2.0", true},       {L"1.2.0.3", L"1.2.1", false},  {L"1.9", L"1.10", false},
        {L"", L"1.2", false},           {L"abc", L"1.2", false},        {L"2.0", L"x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionAtLeast(c.installed, c.offered), c.atLeast)
            << WideToUtf8(c.installed) << " vs " << WideToUtf8(c.offered);
}

}  // namespace
