// What the real updater and the real client do at their start with what an
// interrupted install left: they undo it, whatever names its package used,
// even when a put-back failed once; they trust nothing another user put in or
// beside the program folder; another user's locks stop nothing; a start
// waits for an install that runs, within bounds; and a client that was loaded
// from a half-installed pair starts again on the restored one.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text_codec.h"
#include "install/app_config.h"
#include "updater/tests/test_files.h"

#include "tools/testing/shell_quote.h"
#include "tools/testing/wait_until.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

using test_files::Names;
using test_files::ReadFile;
using test_files::Shell;
using test_files::Snapshot;
using test_files::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    return ecg_test::WaitUntil(done, limit, std::chrono::milliseconds(20));
}

// A program started in the background with its standard error in a file.
class Started {
public:
    Started(const fs::path& program, const fs::path& said, const std::vector<std::string>& env = {})
    {
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e)
            all.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : all)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program.string();
        char* argv[] = {arg0.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, arg0.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started()
    {
        if (m_pid > 0 && m_status < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t Pid() const { return m_pid; }
    // True once the program has ended (its status is then kept).
    bool Ended()
    {
        int status = 0;
        if (m_status < 0 && m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status >= 0;
    }
    // The exit code once the program has ended within the limit; -1 otherwise.
    int ExitCode(std::chrono::seconds limit = std::chrono::seconds(90))
    {
        return WaitFor([this] { return Ended(); }, limit) ? m_status : -1;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// A program folder with the real updater and the real client (without their
// plug-ins, so that the client ends right after its start's recovery), in a
// folder of its own under /tmp that other users may enter.
class StartRecovery : public testing::Test {
protected:
    static fs::path MakeRoot()
    {
        std::string name = "/tmp/start_recovery.XXXXXX";
        if (!mkdtemp(name.data()))
            return {};
        fs::permissions(name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return name;
    }

    void SetUp() override
    {
        ASSERT_FALSE(m_root.empty());
        fs::create_directories(m_program);
        for (const char* program : {ECG_UPDATER_PROGRAM, ECG_CLIENT_PROGRAM})
            fs::copy_file(program, m_program / fs::path(program).filename());
        WriteFile(m_program / "config.xml", "<config><version>1.0.0.1</version></config>");
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("kept for a look: %s\n", m_root.c_str());
        else
            fs::remove_all(m_root);
    }

    // Makes the package with Python's zipfile: the entries in the order given,
    // each name stored exactly as given (one ending in "/" is a folder).
    fs::path MakePackage(const std::vector<std::pair<std::string, std::string>>& entries) const
    {
        const fs::path work = m_root / "package";
        fs::remove_all(work);
        std::string manifest;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const fs::path data = work / std::to_string(i);
            WriteFile(data, entries[i].second);
            manifest += entries[i].first + "\t" + data.string() + "\n";
        }
        WriteFile(work / "manifest", manifest);
        WriteFile(work / "make.py", "import sys, zipfile\n"
                                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                    "    for line in open(sys.argv[2], encoding='utf-8').read().splitlines():\n"
                                    "        name, data = line.split('\\t')\n"
                                    "        info = zipfile.ZipInfo('x')\n"
                                    "        info.filename = name\n"
                                    "        info.compress_type = zipfile.ZIP_DEFLATED\n"
                                    "        z.writestr(info, open(data, 'rb').read())\n");
        const fs::path zip = m_root / "update.zip";
        fs::remove(zip);
        EXPECT_EQ(Shell("python3 " + ShellQuote((work / "make.py").string()) + " " + ShellQuote(zip.string()) + " " +
                        ShellQuote((work / "manifest").string())),
                  0);
        return zip;
    }

    // Installs the package as the updater does (version 2.0.0.1); the exit
    // code, 128 + 9 when the test hook killed it.
    int Install(const fs::path& package, const std::string& env = "", const std::string& as = "") const
    {
        return Shell(env + " " + as + ShellQuote(ECG_INSTALL_PROBE) + " " + ShellQuote(package.string()) + " " +
                     ShellQuote(m_program.string() + "/") + " 2.0.0.1 2>" + ShellQuote(m_said.string()) +
                     " >/dev/null");
    }

    // Starts the program of the program folder without arguments; its exit
    // code once it has ended.
    int Start(const std::string& program, const std::string& env = "") const
    {
        return Shell(env + " " + ShellQuote((m_program / program).string()) + " 2>" + ShellQuote(m_said.string()) +
                     " >/dev/null");
    }

    std::string Said() const { return ReadFile(m_said); }

    // Every file of the program folder but the client's logs.
    std::map<std::string, std::string> Installation() const
    {
        auto tree = Snapshot(m_program);
        for (auto it = tree.begin(); it != tree.end();)
            it = it->first.rfind("log", 0) == 0 ? tree.erase(it) : std::next(it);
        return tree;
    }

    std::string InstalledVersion() const
    {
        return WideToUtf8(CAppConfig((m_program / "config.xml").string()).GetVersion());
    }

    // The environment that preloads the fault shim with its control file.
    std::string UnderFaultShim() const
    {
        const fs::path shim = FAULT_SHIM_PATH;
        return "ECG_FAULT_FILE=" + ShellQuote(m_control.string()) +
               " LD_LIBRARY_PATH=" + ShellQuote(shim.parent_path().string()) +
               " LD_PRELOAD=" + ShellQuote(shim.filename().string());
    }

    const fs::path m_root = MakeRoot();
    const fs::path m_program = m_root / "program";
    const fs::path m_said = m_root / "said.txt";
    const fs::path m_control = m_root / "faults.txt";
};

// Entries named "./a.txt", "sub/./b.txt" and "c//d.txt" install at the names
// they normalise to; an install of them killed part-way is undone by the next
// start, and the start after it finds nothing to do.
TEST_F(StartRecovery, DotAndDoubleSlashNamesAreInstalledAndUndoneByTheirNormalNames)
{
    WriteFile(m_program / "a.txt", "old a");
    WriteFile(m_program / "sub" / "b.txt", "old b");
    const auto before = Installation();
    const fs::path package =
        MakePackage({{"./", ""}, {"./a.txt", "new a"}, {"sub/./b.txt", "new b"}, {"c//d.txt", "new d"}});

    // Killed once a.txt is in place: its roll-back copy, that of sub/b.txt,
    // then one move.
    ASSERT_EQ(Install(package, "ECG_UPDATER_STOP_AFTER_MOVES=3"), 128 + 9) << Said();
    ASSERT_EQ(ReadFile(m_program / "a.txt"), "new a");
    EXPECT_EQ(Start("updater"), 0) << Said();
    EXPECT_NE(Said().find("an interrupted update was undone: every file of it is as it was before (3 files)"),
              std::string::npos)
        << Said();
    EXPECT_EQ(Installation(), before);
    Start("Tolvan");
    EXPECT_EQ(Said().find("interrupted"), std::string::npos) << Said();
    EXPECT_EQ(Installation(), before);

    ASSERT_EQ(Install(package), 0) << Said();
    EXPECT_EQ(ReadFile(m_program / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(m_program / "sub" / "b.txt"), "new b");
    EXPECT_EQ(ReadFile(m_program / "c" / "d.txt"), "new d");
    EXPECT_EQ(InstalledVersion(), "2.0.0.1");
    EXPECT_EQ(Names(m_program / ".install"), std::vector<std::string>{"lock"});
}

// A put-back that fails (EIO) leaves the installation mixed: the journal,
// saying "undoing", and the roll-back copies stay, it is said, and every
// start tries again until one succeeds.
TEST_F(StartRecovery, PutBackThatFailsIsTriedAgainAtEachStart)
{
    WriteFile(m_program / "a.txt", "old a");
    WriteFile(m_program / "b.txt", "old b");
    const auto before = Installation();
    const fs::path package = MakePackage({{"a.txt", "new a"}, {"b.txt", "new b"}});

    // b.txt cannot be moved in, which rolls the install back; a.txt, already
    // moved, cannot be put back from its roll-back copy "0".
    WriteFile(m_control, "rename b.txt\nrename 0\n");
    EXPECT_EQ(Install(package, UnderFaultShim()), 1) << Said();
    for (const char* said : {"\"b.txt\" cannot be put in place: Input/output error",
                             "\"a.txt\" cannot be put back: Input/output error", "the installation is not whole"})
        EXPECT_NE(Said().find(said), std::string::npos) << Said();
    EXPECT_EQ(ReadFile(m_program / "a.txt"), "new a");
    EXPECT_NE(ReadFile(m_program / ".install" / "journal").find("\nphase undoing\n"), std::string::npos);

    WriteFile(m_control, "rename 0\n");
    EXPECT_EQ(Start("updater", UnderFaultShim()), 0) << Said();
    EXPECT_NE(Said().find("the installation is not whole"), std::string::npos) << Said();
    EXPECT_EQ(ReadFile(m_program / "a.txt"), "new a");

    fs::remove(m_control);
    Start("Tolvan");
    EXPECT_NE(Said().find("an interrupted update was undone"), std::string::npos) << Said();
    EXPECT_EQ(Installation(), before);
}

// An install that holds the lock makes each start wait for it, saying so;
// once it ends, the start recovers and goes on.
TEST_F(StartRecovery, StartWaitsForAnInstallThatRuns)
{
    WriteFile(m_program / "a.txt", "old a");
    const auto before = Installation();
    ASSERT_EQ(Install(MakePackage({{"a.txt", "new a"}}), "ECG_UPDATER_STOP_AFTER_MOVES=2"), 128 + 9) << Said();
    const int lock = open((m_program / ".install" / "lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    Started updater(m_program / "updater", m_root / "said-updater.txt");
    Started client(m_program / "Tolvan", m_root / "said-client.txt");
    for (const char* said : {"said-updater.txt", "said-client.txt"})
        EXPECT_TRUE(WaitFor([&] {
            return ReadFile(m_root / said).find("waiting for it to end (at most 30 s)") != std::string::npos;
        })) << ReadFile(m_root / said);
    EXPECT_EQ(ReadFile(m_program / "a.txt"), "new a");
    close(lock);
    EXPECT_EQ(updater.ExitCode(), 0) << ReadFile(m_root / "said-updater.txt");
    client.ExitCode();
    EXPECT_EQ(Installation(), before);
}

// An install that runs on past the wait: each start says so and ends with 1,
// leaving everything as it is.
TEST_F(StartRecovery, StartEndsWhenAnInstallRunsOnPastTheWait)
{
    WriteFile(m_program / "a.txt", "old a");
    ASSERT_EQ(Install(MakePackage({{"a.txt", "new a"}}), "ECG_UPDATER_STOP_AFTER_MOVES=2"), 128 + 9) << Said();
    const auto mixed = Installation();
    const int lock = open((m_program / ".install" / "lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    Started updater(m_program / "updater", m_root / "said-updater.txt");
    Started client(m_program / "Tolvan", m_root / "said-client.txt");
    EXPECT_EQ(updater.ExitCode(), 1);
    EXPECT_EQ(client.ExitCode(), 1);
    for (const char* said : {"said-updater.txt", "said-client.txt"}) {
        EXPECT_NE(ReadFile(m_root / said)
                      .find("still being installed or recovered in " + m_program.string() + "/ after 30 s"),
                  std::string::npos)
            << ReadFile(m_root / said);
        EXPECT_NE(ReadFile(m_root / said).find("this start ends"), std::string::npos) << ReadFile(m_root / said);
    }
    close(lock);
    EXPECT_EQ(Installation(), mixed);
}

// Another user who can read the installation takes every lock it can on
// every folder and file of it, over an install that a kill interrupted: the
// starts of both programs recover all the same, within their wait.
TEST_F(StartRecovery, AnotherUsersLocksStopNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: another user (nobody) takes locks over a root installation";
    WriteFile(m_program / "a.txt", "old a");
    WriteFile(m_program / "sub" / "b.txt", "old b");
    const auto before = Installation();
    ASSERT_EQ(Install(MakePackage({{"a.txt", "new a"}, {"sub/b.txt", "new b"}}), "ECG_UPDATER_STOP_AFTER_MOVES=3"),
              128 + 9)
        << Said();
    const fs::path reader = m_root / "reader";
    fs::create_directories(reader);
    ASSERT_EQ(chown(reader.c_str(), kNobody, kNobody), 0);
    WriteFile(m_root / "locks.py", R"(import fcntl, os, sys, time
held = []
for folder, dirs, files in os.walk(sys.argv[1]):
    for name in [folder] + [os.path.join(folder, f) for f in files]:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        for how in (fcntl.LOCK_EX, fcntl.LOCK_SH):
            try:
                fcntl.flock(fd, how | fcntl.LOCK_NB)
                break
            except OSError:
                pass
        try:
            fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            pass
        held.append(fd)
with open(sys.argv[2], 'w') as out:
    out.write(str(len(held)))
time.sleep(3600)
)");
    // The system's Python: the one first on root's PATH may lie where nobody
    // cannot reach it.
    ASSERT_EQ(Shell("cd / || exit 1; " + std::string(kAsNobody) + "/usr/bin/python3 " +
                    ShellQuote((m_root / "locks.py").string()) + " " + ShellQuote(m_program.string()) + " " +
                    ShellQuote((reader / "held").string()) + " </dev/null >/dev/null 2>&1 & echo $! > " +
                    ShellQuote((m_root / "reader.pid").string())),
              0);
    struct Reader {
        pid_t pid;
        ~Reader() { kill(pid, SIGKILL); }
    } locker{std::stoi(ReadFile(m_root / "reader.pid"))};
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(reader / "held").empty(); }));
    std::printf("another user holds locks on %s files and folders\n", ReadFile(reader / "held").c_str());

    EXPECT_EQ(Start("updater", "timeout 60"), 0) << Said();
    EXPECT_NE(Said().find("an interrupted update was undone"), std::string::npos) << Said();
    EXPECT_EQ(Start("Tolvan", "timeout 60"), 1) << Said();
    EXPECT_EQ(Said().find("waiting"), std::string::npos) << Said();
    EXPECT_EQ(Installation(), before);
}

// Every file, link and folder under root with its owner: "<uid> " before
// what Snapshot gives.
std::map<std::string, std::string> OwnedSnapshot(const fs::path& root)
{
    auto tree = Snapshot(root);
    for (auto& [name, value] : tree) {
        struct stat st {};
        lstat((root / name).c_str(), &st);
        value = std::to_string(st.st_uid) + " " + value;
    }
    return tree;
}

// A root installation in a folder that everyone may write to (mode 1777),
// itself open to all (mode 1777): another user plants journals and staging
// folders beside it and inside it, in the places installs used and use.
// Root's starts of both programs and root's install obey none of them: every
// file keeps its bytes and its owner, and what was planted stays as it is.
TEST_F(StartRecovery, WhatAnotherUserPlantedIsNotObeyed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the user nobody plants files beside and inside a root installation";
    const fs::path shared = m_root / "shared";
    fs::create_directories(shared);
    fs::rename(m_program, shared / "program");
    const fs::path program = shared / "program";
    for (const fs::path& folder : {shared, program})
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    fs::copy_file(fs::path(ECG_BIN_DIR) / "liblodravin.so", program / "liblodravin.so");
    const std::string library = ReadFile(program / "liblodravin.so");
    WriteFile(program / "BinData" / "recording.bin", "a recording");
    const std::string evil = "#!/bin/sh\necho running as $(id -u)\n";
    const std::string journal = "tolvan-update-journal 2\nphase undoing\ndest " + program.string() +
                                "/\nstaging staging.abcdefgh\nversion 99.0.0.0\nfile 1 Tolvan\nfile 1 "
                                "liblodravin.so\nfile 1 BinData/recording.bin\nend\n";
    // The places an earlier updater used, beside and inside, and the install
    // area; each with a journal naming this installation and its copies.
    const std::string plant = "umask 022; p=" + ShellQuote(program.string()) + "; s=" + ShellQuote(shared.string()) +
                              "; mkdir -p \"$s/.program.update.abcdefgh/old\" \"$p/.update-staging.abcdefgh/old\" "
                              "\"$p/.install/staging.abcdefgh/old\" \"$p/.install/staging.abcdefgh/files\" && "
                              "for d in \"$s/.program.update.abcdefgh\" \"$p/.update-staging.abcdefgh\" "
                              "\"$p/.install/staging.abcdefgh\"; do printf %s " +
                              ShellQuote(evil) +
                              " > \"$d/old/0\"; done && "
                              "printf %s " +
                              ShellQuote(journal) +
                              " | tee \"$s/.program.update.journal\" "
                              "\"$p/.update-staging.journal\" \"$p/.install/journal\" >/dev/null";
    ASSERT_EQ(Shell(std::string(kAsNobody) + "sh -c " + ShellQuote(plant)), 0);
    const fs::path src = m_root / "src";
    WriteFile(src / "liblodravin.so", "a new library");

    const struct {
        const char* area;  // what stands at the install area's name
        const char* said;
    } cases[] = {
        {"the user's folder", "belongs to another user (uid 65534); it is kept as it is"},
        {"a link to it", "is a link; it is kept as it is"},
        {"root's folder, open to all", "may be written by other users (mode 0777); it is kept as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        if (std::string(c.area) == "a link to it") {
            fs::rename(program / ".install", shared / "elsewhere");
            ASSERT_EQ(Shell(std::string(kAsNobody) + "ln -s " + ShellQuote((shared / "elsewhere").string()) + " " +
                            ShellQuote((program / ".install").string())),
                      0);
        } else if (std::string(c.area) == "root's folder, open to all") {
            fs::remove(program / ".install");
            fs::rename(shared / "elsewhere", program / ".install");
            ASSERT_EQ(chown((program / ".install").c_str(), 0, 0), 0);
            ASSERT_EQ(chmod((program / ".install").c_str(), 0777), 0);
        }
        const auto before = OwnedSnapshot(shared);
        for (const char* start : {"updater", "Tolvan"}) {
            Shell(ShellQuote((program / start).string()) + " 2>" + ShellQuote(m_said.string()) + " >/dev/null");
            fs::remove_all(program / "log");
            EXPECT_NE(Said().find("the recovery of interrupted updates is skipped: the install folder " +
                                  program.string() + "/.install/ " + c.said),
                      std::string::npos)
                << start << ": " << Said();
            EXPECT_EQ(OwnedSnapshot(shared), before) << start;
        }
        ASSERT_EQ(Shell("cd " + ShellQuote(src.string()) + " && zip -q -r ../update.zip ."), 0);
        EXPECT_EQ(Shell(ShellQuote(ECG_INSTALL_PROBE) + " " + ShellQuote((m_root / "update.zip").string()) + " " +
                        ShellQuote(program.string() + "/") + " 2.0.0.1 2>" + ShellQuote(m_said.string())),
                  1);
        EXPECT_NE(Said().find(std::string(c.said) + "; nothing was installed"), std::string::npos) << Said();
        EXPECT_EQ(OwnedSnapshot(shared), before);
        fs::remove(m_root / "update.zip");
    }
    EXPECT_EQ(ReadFile(program / "liblodravin.so"), library);
    EXPECT_EQ(WideToUtf8(CAppConfig((program / "config.xml").string()).GetVersion()), "1.0.0.1");
}

// A kill left the new device library beside the old client. The loader maps
// both before the client's main runs, so the first start after the kill runs
// on a pair that does not fit (this library has none of the functions the
// client calls). That start puts the old library back and starts the client
// again from its file, in the same process: the client that runs maps the
// restored library and gets through its window's start-up.
TEST_F(StartRecovery, ClientLoadedFromAMixedPairStartsAgainOnTheRestoredOne)
{
    const fs::path bin = ECG_BIN_DIR;
    for (const char* file : {"liblodravin.so", "render-gdi.so", "imgdecoder-gdip.so"})
        fs::copy_file(bin / file, m_program / file);
    fs::copy(bin / "uires", m_program / "uires", fs::copy_options::recursive);
    const std::string library = ReadFile(m_program / "liblodravin.so");
    // The new pair, the library first in the package.
    ASSERT_EQ(Install(MakePackage({{"liblodravin.so", ReadFile(STAND_IN_LIBRARY)},
                                   {"Tolvan", ReadFile(m_program / "Tolvan") + "a newer client"}}),
                      "ECG_UPDATER_STOP_AFTER_MOVES=3"),
              128 + 9)
        << Said();
    ASSERT_EQ(ReadFile(m_program / "liblodravin.so"), ReadFile(STAND_IN_LIBRARY));

    Started client(m_program / "Tolvan", m_said, {"QT_QPA_PLATFORM=offscreen"});
    const auto logsSay = [&](const std::string& text) {
        if (!fs::exists(m_program / "log"))
            return false;
        for (const auto& log : fs::directory_iterator(m_program / "log"))
            if (ReadFile(log.path()).find(text) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return logsSay("PatchDll_Init ret:") || client.Ended(); })) << Said();
    ASSERT_FALSE(client.Ended()) << "exit code " << client.ExitCode() << ": " << Said();
    EXPECT_TRUE(logsSay("an interrupted update was undone"));
    EXPECT_NE(Said().find("this program starts again from " + (m_program / "Tolvan").string()), std::string::npos)
        << Said();
    EXPECT_EQ(ReadFile(m_program / "liblodravin.so"), library);
    // The running client maps the file now at the library's name.
    struct stat installed {};
    ASSERT_EQ(stat((m_program / "liblodravin.so").c_str(), &installed), 0);
    const std::string maps = ReadFile("/proc/" + std::to_string(client.Pid()) + "/maps");
    const std::string mapped = " " + std::to_string(installed.st_ino) + " ";
    bool found = false;
    for (std::size_t at = maps.find("liblodravin.so"); at != std::string::npos;
         at = maps.find("liblodravin.so", at + 1)) {
        const std::string line = maps.substr(maps.rfind('\n', at) + 1, maps.find('\n', at) - maps.rfind('\n', at));
        found = true;
        EXPECT_NE(line.find(mapped), std::string::npos) << line;
        EXPECT_EQ(line.find("(deleted)"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << maps;
}

}  // namespace
