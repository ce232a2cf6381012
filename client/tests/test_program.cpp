// The real Tolvan as a user starts it: without its UI package, twice from
// one program folder (by one user with different temporary folders), after a
// first instance was killed, over a lock file that names a live process,
// with its lock file removed under it, while the first is ending, with and
// without a system tray. Starts by another user are in
// test_single_instance.cpp.

#include "fake_tray.h"
#include "program_run.h"
#include "wm_requests.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace client_test;

namespace {

// Caption buttons, from the main layout: 38 x 26 pixels, 10 pixels from the
// top, placed from the right edge.
constexpr int kCaptionY = 10 + 13;
int MinButtonX(int width) { return width - 121 + 19; }
int CloseButtonX(int width) { return width - 45 + 19; }

struct Fixture : testing::Test {
    void SetUp() override
    {
        // Under /tmp, not in the build tree: some cases start the program as
        // another user, who must be able to reach it.
        base =
            MakeScratchFolder(std::string("tolvan-") + testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(base.empty());
        fs::create_directories(base / "sys/class/tty");
        fs::create_directories(base / "dev");
        env = {{"LODRAVIN_SYSFS", (base / "sys").string()}, {"LODRAVIN_DEVDIR", (base / "dev").string()}};
        dir = (base / "app").string();
    }
    void TearDown() override
    {
        for (pid_t pid : started) {
            if (WaitProgram(pid, 0) == -1) {
                kill(pid, SIGKILL);
                WaitProgram(pid, 5000);
            }
        }
        if (base.empty())
            return;
        if (HasFailure()) {
            std::printf("program folders kept in %s\n", base.c_str());
        } else {
            std::error_code ec;
            fs::remove_all(base, ec);
        }
    }
    pid_t Start(const std::map<std::string, std::string>& extraEnv = {}, const std::vector<std::string>& wrapper = {})
    {
        std::map<std::string, std::string> all = env;
        for (const auto& [k, v] : extraEnv)
            all[k] = v;
        const pid_t pid = StartProgram(dir, all, wrapper);
        started.push_back(pid);
        return pid;
    }
    // A temporary folder of its own for one start.
    std::map<std::string, std::string> Tmpdir(const std::string& name)
    {
        const fs::path tmp = base / name;
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms::all);
        return {{"TMPDIR", tmp.string()}};
    }
    fs::path base;
    std::string dir;
    std::map<std::string, std::string> env;
    std::vector<pid_t> started;
};

// Whether the process is stopped by a signal (its state in /proc is T).
bool IsStopped(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

}  // namespace

TEST_F(Fixture, WithoutItsUiPackageTheProgramEndsWithOne)
{
    MakeProgramFolder(dir, false);
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitProgram(pid, 20000), 1);
    // The banner was written before the package was looked for.
    const std::vector<std::string> log = NewestLogLines(dir);
    ASSERT_GE(log.size(), 6u);
    EXPECT_NE(log[0].find("] [INFO] 1.1.0.147 "), std::string::npos);
    EXPECT_NE(log[3].find("] [INFO] Tolvan "), std::string::npos);
}

TEST_F(Fixture, SecondStartExitsAndBringsTheFirstToTheFront)
{
    FakeTray tray;
    ASSERT_TRUE(tray.Owned());
    MakeProgramFolder(dir, true);
    const pid_t first = Start();
    const unsigned long window = WaitForWindow(first, 20000);
    ASSERT_NE(window, 0u);
    // With a tray the minimise button hides the window completely.
    ClickAt(window, MinButtonX(WindowGeometry(window).width), kCaptionY);
    ASSERT_TRUE(WaitForWindowGone(first, 10000)) << "still visible after the minimise button";

    WaitForNextSecond();
    const pid_t second = Start();
    EXPECT_EQ(WaitProgram(second, 20000), 0);
    // Shown again, the window may be a new X window.
    const unsigned long shown = WaitForWindow(first, 10000);
    ASSERT_NE(shown, 0u) << "the first instance did not come back";
    EXPECT_EQ(WaitProgram(first, 0), -1) << "the first instance ended";

    // The second start wrote its banner and nothing after it.
    const std::vector<std::string> log = NewestLogLines(dir);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.size(), 7u);  // six lines, the last one "\r\n" spanning two

    // The close button ends the first instance normally.
    ClickAt(shown, CloseButtonX(WindowGeometry(shown).width), kCaptionY);
    EXPECT_EQ(WaitProgram(first, 20000), 0);
}

TEST_F(Fixture, KilledFirstInstanceDoesNotBlockANewStart)
{
    MakeProgramFolder(dir, true);
    const pid_t first = Start();
    ASSERT_NE(WaitForWindow(first, 20000), 0u);
    kill(first, SIGKILL);
    ASSERT_EQ(WaitProgram(first, 10000), 128 + SIGKILL);

    const pid_t again = Start();
    const unsigned long window = WaitForWindow(again, 20000);
    ASSERT_NE(window, 0u) << "a new start after a crash did not run";
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(again, 20000), 0);
}

TEST_F(Fixture, ACopyInAnotherFolderRunsBesideTheFirst)
{
    MakeProgramFolder(dir, true);
    const std::string copy = (base / "copy").string();
    MakeProgramFolder(copy, true);
    const pid_t first = Start();
    ASSERT_NE(WaitForWindow(first, 20000), 0u);
    const pid_t other = StartProgram(copy, env);
    started.push_back(other);
    const unsigned long window = WaitForWindow(other, 20000);
    ASSERT_NE(window, 0u) << "the copy was refused as a second instance";
    // Both keep running; the windows lie on top of each other, so they are
    // ended by the fixture rather than by a click.
    EXPECT_EQ(WaitProgram(first, 0), -1);
    EXPECT_EQ(WaitProgram(other, 0), -1);
}

namespace {

int CountLines(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

const char kUnreachable[] = "cannot be reached";
const char kActivated[] = "single instance: a second start asks for this window, it comes to the front";

}  // namespace

TEST_F(Fixture, OneUserWithAnotherTemporaryFolderStillReachesTheFirst)
{
    FakeTray tray;
    ASSERT_TRUE(tray.Owned());
    MakeProgramFolder(dir, true);
    const pid_t first = Start(Tmpdir("tmp1"));
    const unsigned long window = WaitForWindow(first, 20000);
    ASSERT_NE(window, 0u);
    ClickAt(window, MinButtonX(WindowGeometry(window).width), kCaptionY);
    ASSERT_TRUE(WaitForWindowGone(first, 10000));

    WaitForNextSecond();
    const pid_t second = Start(Tmpdir("tmp2"));
    EXPECT_EQ(WaitProgram(second, 20000), 0);
    EXPECT_NE(WaitForWindow(first, 10000), 0u) << "the first instance did not come back";
    EXPECT_EQ(CountLines(NewestLogLines(dir), kUnreachable), 0);
    EXPECT_EQ(WaitProgram(first, 0), -1);
}

TEST_F(Fixture, ALockFileNamingTheNewStartsOwnProcessDoesNotBlock)
{
    MakeProgramFolder(dir, true);
    // Whatever a lock file says, even the process id that the start gets
    // (as after a reboot or in a container), only a live holder counts.
    const std::vector<std::string> writesItsPid = {
        "sh", "-c", "printf '%s\\nTolvan\\n%s\\n' \"$$\" \"$(uname -n)\" > \"${0%/*}/Tolvan.lock\" && exec \"$0\""};
    const pid_t pid = Start({}, writesItsPid);
    const unsigned long window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u) << "a lock file naming the start's own process id blocked it";
    std::ifstream lock(dir + "/Tolvan.lock");
    std::string named;
    std::getline(lock, named);
    EXPECT_EQ(named, std::to_string(pid));
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(pid, 20000), 0);
}

TEST_F(Fixture, WithoutATrayTheMinimiseButtonLeavesTheWindowReachable)
{
    MakeProgramFolder(dir, true);
    const pid_t first = Start();
    const unsigned long window = WaitForWindow(first, 20000);
    ASSERT_NE(window, 0u);
    WindowManagerRequests wm;
    ASSERT_TRUE(wm.Ok());
    ClickAt(window, MinButtonX(WindowGeometry(window).width), kCaptionY);
    // Minimised, not withdrawn: without a window manager it stays mapped,
    // and a second start still brings it forward. A hide would have come
    // with the handling of the click, which the request tells of.
    ASSERT_TRUE(wm.WaitForIconify(window, 10000)) << "the minimise button did not ask to iconify the window";
    EXPECT_NE(WaitForWindow(first, 1000), 0u);
    EXPECT_EQ(CountLines(NewestLogLines(dir), "no system tray: the minimise button minimises instead of hiding"), 1);
    // Without a window manager the window looks the same before and after:
    // only the first instance's log tells that the request arrived.
    const std::string firstLog = NewestLogFile(dir);
    EXPECT_EQ(CountLines(LogLines(firstLog), kActivated), 0);
    WaitForNextSecond();
    const pid_t second = Start();
    EXPECT_EQ(WaitProgram(second, 20000), 0);
    EXPECT_EQ(CountLines(NewestLogLines(dir), kUnreachable), 0);
    EXPECT_TRUE(WaitFor([&] { return CountLines(LogLines(firstLog), kActivated) == 1; }, 10000))
        << "the first instance was not asked to the front";
    const unsigned long shown = WaitForWindow(first, 10000);
    ASSERT_NE(shown, 0u);
    ClickAt(shown, CloseButtonX(WindowGeometry(shown).width), kCaptionY);
    EXPECT_EQ(WaitProgram(first, 20000), 0);
}
namespace {

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first local socket name this user's Tolvan of dir listens on: the first
// 24 hex digits of the SHA-1 of the folder's path (with its "/"), and the
// user's id.
std::string KeyOf(const std::string& dir)
{
    const std::string sha1 = Shell("printf %s '" + dir + "/' | sha1sum");
    return "tolvan-" + sha1.substr(0, 24) + "-" + std::to_string(geteuid());
}

// Connections waiting to be taken by the listener on that abstract name.
int PendingConnections(const std::string& name)
{
    std::istringstream lines(Shell("ss -xlH"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string netid, state, address;
        int pending = 0, backlog = 0;
        if (fields >> netid >> state >> pending >> backlog >> address && address == "@" + name)
            return pending;
    }
    return 0;
}

}  // namespace

// The lock file removed under a running client (a cleaner, a member of a
// shared folder's group): a second start still hands over to the running
// one, which locks a new file of its own in the old one's place. One window
// writes the index, so the upload stamp it holds is kept.
TEST_F(Fixture, ALockFileRemovedUnderTheRunningClientLeavesOneWindow)
{
    MakeProgramFolder(dir, true);
    const fs::path index = fs::path(dir) / "Tolvan.xml";
    std::ofstream(index) << "<?xml version=\"1.0\"?>\n<tolvan>\n\t<bindata>\n\t\t<file DeviceName=\"SN1\" "
                            "VendorID=\"V1\" UserID=\"U1\" CreateTime=\"202401020304\" UpdateTime=\"2024-01-02 "
                            "03:05:06\" />\n\t</bindata>\n</tolvan>\n";
    fs::create_directories(fs::path(dir) / "BinData");
    std::ofstream(fs::path(dir) / "BinData/SN1_V1_U1_202401020304.bin") << "recording";
    const pid_t first = Start();
    ASSERT_NE(WaitForWindow(first, 20000), 0u);
    const fs::path lock = fs::path(dir) / "Tolvan.lock";
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::symlink_status(lock).permissions(), ownerOnly);
    const std::string firstLog = NewestLogFile(dir);
    fs::remove(lock);

    WaitForNextSecond();
    const pid_t second = Start();
    EXPECT_EQ(WaitProgram(second, 20000), 0);
    EXPECT_TRUE(WaitFor([&] { return CountLines(LogLines(firstLog), kActivated) == 1; }, 10000))
        << "the first instance was not asked to the front";
    EXPECT_EQ(NewestLogLines(dir).size(), 7u) << "the second start went on after its banner";
    ASSERT_TRUE(WaitFor(
        [&] {
            return CountLines(LogLines(firstLog), "no longer led to the file this instance had locked; locked anew") ==
                   1;
        },
        10000))
        << "the running instance did not lock a new file";
    EXPECT_EQ(fs::symlink_status(lock).permissions(), ownerOnly);

    const unsigned long window = WaitForWindow(first, 10000);
    ASSERT_NE(window, 0u);
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(first, 20000), 0);
    EXPECT_NE(ReadAll(index).find("UpdateTime=\"2024-01-02 03:05:06\""), std::string::npos) << ReadAll(index);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "an orderly end left its lock file behind";
}

// A second start while the first is ending (writing a large index): it
// waits for that end and then runs, instead of handing over to an instance
// that will show nothing more. The first is held in its end (stopped) until
// the second waits on it.
TEST_F(Fixture, ASecondStartWhileTheFirstEndsRunsOnceItHasEnded)
{
    MakeProgramFolder(dir, true);
    // The first instance stops itself in its end, right before its index
    // takes its new content: then it still holds the folder and is ending.
    const fs::path shim = FAULT_SHIM_PATH;
    fs::copy_file(shim, fs::path(dir) / shim.filename());
    const fs::path control = fs::path(dir).parent_path() / "fault-control";
    std::ofstream(control) << "stop-rename Tolvan.xml.tmp\nonce\n";
    const pid_t first = Start(
        {{"ECG_FAULT_FILE", control.string()}, {"LD_LIBRARY_PATH", dir}, {"LD_PRELOAD", shim.filename().string()}});
    const unsigned long window = WaitForWindow(first, 60000);
    ASSERT_NE(window, 0u);
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    ASSERT_TRUE(WaitFor([&] { return IsStopped(first); }, 60000)) << "the first instance did not reach its end";
    ASSERT_TRUE(fs::exists(fs::path(dir) / "Tolvan.lock"));

    WaitForNextSecond();
    const pid_t second = Start();
    const std::string key = KeyOf(dir);
    const bool waits = WaitFor([&] { return PendingConnections(key) > 0 || WaitProgram(second, 0) != -1; }, 20000);
    kill(first, SIGCONT);
    ASSERT_TRUE(waits) << "the second start did not ask the first";
    EXPECT_EQ(WaitProgram(first, 60000), 0);
    const unsigned long shown = WaitForWindow(second, 60000);
    ASSERT_NE(shown, 0u) << "the second start did not run once the first had ended";
    EXPECT_EQ(
        CountLines(NewestLogLines(dir), "single instance: the instance that was ending has ended; this start runs"), 1);
    ClickAt(shown, CloseButtonX(WindowGeometry(shown).width), kCaptionY);
    EXPECT_EQ(WaitProgram(second, 60000), 0);
}
