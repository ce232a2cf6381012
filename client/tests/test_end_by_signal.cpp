// The real program ends while a recording waits unsaved in the device
// library (BinData/ a full file system: a small tmpfs in the program's own
// mount namespace): SIGTERM, SIGHUP, SIGINT, SIGQUIT and the loss of its X
// display each end it in order, and the recording is written whole into the
// installation's rescue place in the user's data folder; the next start
// moves it into BinData/ and lists it.
// Under a file-size limit below a recording's size the save fails and the
// program goes on; the recording waits and is saved once the limit is gone.

#include "program_run.h"
#include "tools/cradle/sim_process.h"
#include "tools/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace client_test;

namespace {

// The main button's centre (see the main layout; as in the end-to-end test).
int MainButtonX(int width) { return 1 + 120 + 544 + (width - 2 - 120 - 544) / 2; }
constexpr int kMainButtonY = 46 + 158 - 54 + 17;

std::string Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> Files(const fs::path& dir, const std::string& extension)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == extension)
            out.push_back(e.path());
    return out;
}

// Waits for the program's window and the docked patch's serial number, then
// presses the main button. The window, or 0.
unsigned long PressTheMainButtonOnceDocked(pid_t pid, const std::string& dir, const std::string& sn)
{
    const unsigned long window = WaitForWindow(pid, 20000);
    if (window == 0 || !WaitFor([&] { return LogHas(dir, "sdk PatchDll_GetDeviceSN 设备SD sn:" + sn); }, 30000))
        return 0;
    ClickAt(window, MainButtonX(WindowGeometry(window).width), kMainButtonY);
    return window;
}

// Stops a program that a failed assertion left running.
struct Reaper {
    pid_t pid;
    ~Reaper()
    {
        if (pid > 0 && WaitProgram(pid, 0) == -1) {
            kill(pid, SIGKILL);
            WaitProgram(pid, 5000);
        }
    }
};

struct Case {
    const char* name;
    int signo;  // 0: the X display is lost
    int exitCode;
};

class EndBySignal : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(EndBySignal, AWaitingRecordingIsRescuedAndListedAtTheNextStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a full BinData/ needs root for a private mount namespace";
    const Case& c = GetParam();
    const fs::path base = fs::current_path() / "program/EndBySignal" / c.name;
    const std::string dir = (base / "app").string();
    const fs::path rescue = base / "xdg" / "lodravin" / "rescued";
    fs::remove_all(base);
    MakeProgramFolder(dir, true);
    fs::create_directories(fs::path(dir) / "BinData");

    cradle::SimProcess sim;
    ASSERT_TRUE(sim.Start(
        CRADLE_SIM_PATH, {"--sysfs", (base / "cradle").string(), "--rate", "0", "--stay", "--sn", "SN20241212000007"}));
    std::map<std::string, std::string> env = {{"LODRAVIN_SYSFS", sim.Ready("sysfs")},
                                              {"LODRAVIN_DEVDIR", sim.Ready("devdir")},
                                              {"XDG_DATA_HOME", (base / "xdg").string()}};

    // Display loss: the program gets an X server of its own to lose.
    const std::string testDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    pid_t ownXvfb = -1;
    if (c.signo == 0) {
        ownXvfb = ecg_test::StartXvfb();
        ASSERT_GT(ownXvfb, 0);
        env["DISPLAY"] = std::getenv("DISPLAY");
    }
    struct RestoreDisplay {
        std::string display;
        pid_t xvfb;
        ~RestoreDisplay()
        {
            if (xvfb > 0)
                ecg_test::StopXvfb(xvfb);
            setenv("DISPLAY", display.c_str(), 1);
        }
    } restore{testDisplay, ownXvfb};

    const std::string binData = dir + "/BinData";
    const pid_t pid = StartProgram(dir, env,
                                   {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs -o size=8m tmpfs '" + binData + "' && exec \"$0\""});
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_NE(PressTheMainButtonOnceDocked(pid, dir, "SN20241212000007"), 0u);
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "PatchDll_StopReceive() ret:28"); }, 240000))
        << "the save did not fail for lack of room";

    if (c.signo != 0) {
        kill(pid, c.signo);
    } else {
        ecg_test::StopXvfb(ownXvfb);
        restore.xvfb = -1;
        setenv("DISPLAY", testDisplay.c_str(), 1);
    }
    EXPECT_EQ(WaitProgram(pid, 60000), c.exitCode);
    if (c.signo != 0) {
        EXPECT_TRUE(LogHas(dir, "signal " + std::to_string(c.signo) + ": the client ends as its window closes"));
    }

    const std::vector<fs::path> rescued = Files(rescue, ".bin");
    ASSERT_EQ(rescued.size(), 1u);
    const std::string name = rescued[0].filename().string();
    EXPECT_EQ(name.rfind("SN20241212000007_", 0), 0u) << name;
    const std::string expected = Bytes(sim.Ready("expected"));
    EXPECT_TRUE(Bytes(rescued[0]) == expected) << "the rescued recording differs from the one sent";
    // The client switched the library's log off first: the rescue place's
    // own log says where the recording went.
    const std::string kept = Bytes(rescued[0].parent_path() / "recordings.log");
    EXPECT_NE(kept.find("Save File Rescued : " + rescued[0].string() + "\n"), std::string::npos) << kept;

    // The next start, with room: the recording is moved in and listed.
    sim.Terminate();
    WaitForNextSecond();
    const pid_t next = StartProgram(dir, {{"XDG_DATA_HOME", (base / "xdg").string()}});
    ASSERT_GT(next, 0);
    Reaper nextReaper{next};
    ASSERT_NE(WaitForWindow(next, 20000), 0u);
    EXPECT_TRUE(WaitFor(
        [&] { return LogHas(dir, "CMainDlg::AddFileToList() 将BinData中的文件添加到列表中 获取文件数量 cout:1"); },
        20000));
    const std::vector<fs::path> listed = Files(binData, ".bin");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].filename(), name);
    EXPECT_TRUE(Bytes(listed[0]) == expected);
    EXPECT_TRUE(Files(rescue, ".bin").empty());
    kill(next, SIGTERM);
    EXPECT_EQ(WaitProgram(next, 30000), 0);
}

INSTANTIATE_TEST_SUITE_P(Client, EndBySignal,
                         ::testing::Values(Case{"Term", SIGTERM, 0}, Case{"Hangup", SIGHUP, 0},
                                           Case{"Interrupt", SIGINT, 0}, Case{"Quit", SIGQUIT, 0},
                                           Case{"DisplayLost", 0, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A file-size limit below a recording's size, whose signal would end a
// process that did not ignore it: the save fails, the user is told, and the
// program goes on holding the recording. Once the limit is lifted the main
// button saves it whole.
TEST(FileSizeLimit, AFailedSaveWaitsAndIsSavedWholeOnceTheLimitIsLifted)
{
    const fs::path base = fs::current_path() / "program/FileSizeLimit";
    const std::string dir = (base / "app").string();
    fs::remove_all(base);
    MakeProgramFolder(dir, true);
    cradle::SimProcess sim;
    ASSERT_TRUE(sim.Start(
        CRADLE_SIM_PATH, {"--sysfs", (base / "cradle").string(), "--rate", "0", "--stay", "--sn", "SN20241212000008"}));
    const std::map<std::string, std::string> env = {{"LODRAVIN_SYSFS", sim.Ready("sysfs")},
                                                    {"LODRAVIN_DEVDIR", sim.Ready("devdir")},
                                                    {"XDG_DATA_HOME", (base / "xdg").string()}};
    // Half a recording; the logs stay well below it.
    constexpr rlim_t kLimit = 16 << 20;
    const pid_t pid = StartProgram(dir, env, {"prlimit", "--fsize=" + std::to_string(kLimit) + ":unlimited"});
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    const unsigned long window = PressTheMainButtonOnceDocked(pid, dir, "SN20241212000008");
    ASSERT_NE(window, 0u);
    int ended = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            return (ended = WaitProgram(pid, 0)) != -1 ||
                   LogHas(dir, "PatchDll_StopReceive() ret:" + std::to_string(EFBIG));
        },
        240000))
        << "the save did not fail at the limit";
    ASSERT_EQ(ended, -1) << "the program ended at the limit";
    ASSERT_TRUE(CloseBox(pid, "温馨提示"));
    ASSERT_EQ(WaitProgram(pid, 0), -1) << "the program ended with the box";
    const fs::path binData = fs::path(dir) / "BinData";
    const std::vector<fs::path> parts = Files(binData, ".part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(fs::file_size(parts[0]), kLimit);

    const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &lifted, nullptr), 0) << std::strerror(errno);
    ClickAt(window, MainButtonX(WindowGeometry(window).width), kMainButtonY);
    ASSERT_TRUE(WaitFor(
        [&] { return LogHas(dir, "CMainDlg::AddFileToList() 将BinData中的文件添加到列表中 获取文件数量 cout:1"); },
        60000))
        << "the held recording was not saved and listed";
    const std::vector<fs::path> saved = Files(binData, ".bin");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename().string().rfind("SN20241212000008_", 0), 0u);
    EXPECT_TRUE(Bytes(saved[0]) == Bytes(sim.Ready("expected"))) << "the saved recording differs from the one sent";
    EXPECT_TRUE(Files(binData, ".part").empty());
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitProgram(pid, 30000), 0);
}
