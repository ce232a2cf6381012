// One recording's road through the real program: the cradle simulator on a
// pseudo-terminal behind a fake sysfs tree, Tolvan finding it, showing the
// patch's identity, the main button pressed with the mouse, the recording
// written into BinData/ and listed; and the road of a transfer cut short by
// a lifted patch. Screenshots of each step go to shots/ beside the test.

#include "program_run.h"
#include "tools/cradle/sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace client_test;

namespace {

// The main button, from the main layout: the device area starts right of
// the 120-pixel tab column (1 pixel inside the frame) at x 544 and 46 pixels
// down; the 127 x 34 button is centred in the rest of its width, 54 pixels
// above the bottom of the 158-pixel area.
int MainButtonX(int width) { return 1 + 120 + 544 + (width - 2 - 120 - 544) / 2; }
constexpr int kMainButtonY = 46 + 158 - 54 + 17;
int CloseButtonX(int width) { return width - 45 + 19; }
constexpr int kCaptionY = 10 + 13;

size_t LogCount(const std::string& dir, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : NewestLogLines(dir))
        n += line.find(text) != std::string::npos;
    return n;
}

std::vector<fs::path> Recordings(const std::string& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "BinData", ec))
        out.push_back(e.path());
    return out;
}

}  // namespace

TEST(EndToEnd, ARecordingFromTheSimulatedCradleReachesTheList)
{
    const fs::path base = fs::current_path() / "program/EndToEnd";
    const std::string dir = (base / "app").string();
    const std::string shots = (fs::current_path() / "shots").string();
    MakeProgramFolder(dir, true);
    fs::remove_all(shots);

    cradle::SimProcess sim;
    ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH,
                          {"--sysfs", (base / "cradle").string(), "--rate", "3000000", "--stay", "--sn",
                           "SN20240305000001", "--vendor", "VEND0001", "--user", "USER0001", "--power", "87"}));
    const pid_t pid =
        StartProgram(dir, {{"LODRAVIN_SYSFS", sim.Ready("sysfs")}, {"LODRAVIN_DEVDIR", sim.Ready("devdir")}});
    ASSERT_GT(pid, 0);
    const unsigned long window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u);

    // The patch's identity is on screen once the device information is in.
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "sdk PatchDll_GetDeviceSN 设备SD sn:SN20240305000001"); }, 30000));
    EXPECT_TRUE(WaitForScreenToSettle());
    EXPECT_TRUE(Screenshot(shots + "/1-identity.png"));

    const Geometry g = WindowGeometry(window);
    ClickAt(window, MainButtonX(g.width), kMainButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "sdk 启动传输接口 PatchDll_StartReceive() ret:0"); }, 10000))
        << "the main button did not start the transfer";
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "sdk通知 文件读取进度wp:"); }, 30000));
    EXPECT_TRUE(Screenshot(shots + "/2-receiving.png"));

    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "CMainDlg::ReadFileSuccess() 从设备读取文件成功"); }, 240000));
    EXPECT_TRUE(WaitFor(
        [&] { return LogHas(dir, "CMainDlg::AddFileToList() 将BinData中的文件添加到列表中 获取文件数量 cout:1"); },
        10000));
    const std::vector<fs::path> files = Recordings(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("SN20240305000001_VEND0001_USER0001_", 0), 0u) << name;
    EXPECT_EQ(fs::file_size(files[0]), 32615174u);
    EXPECT_TRUE(WaitForScreenToSettle());
    EXPECT_TRUE(Screenshot(shots + "/3-listed.png"));

    // Closed with its own button: the index beside the program keeps the
    // recording.
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    ASSERT_EQ(WaitProgram(pid, 20000), 0);
    std::ifstream index(dir + "/Tolvan.xml");
    const std::string xml((std::istreambuf_iterator<char>(index)), {});
    EXPECT_NE(xml.find("DeviceName=\"SN20240305000001\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("CreateTime=\"" + name.substr(35, 12) + "\""), std::string::npos) << xml;
}

// The patch lifted off the cradle mid-transfer and docked again is read with
// the next press of the main button, without a restart.
TEST(EndToEnd, APatchLiftedMidTransferAndDockedAgainIsReadAgain)
{
    const fs::path base = fs::current_path() / "program/Recovery";
    const std::string dir = (base / "app").string();
    const std::string shots = (fs::current_path() / "shots/recovery").string();
    fs::remove_all(base);  // a cradle tree left by a killed run
    MakeProgramFolder(dir, true);
    fs::remove_all(shots);

    cradle::SimProcess sim;
    ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH, {"--sysfs", (base / "cradle").string(), "--rate", "3000000", "--stay",
                                            "--lift-at", "300", "--redock-after", "3000", "--sn", "SN20240305000009"}));
    const pid_t pid =
        StartProgram(dir, {{"LODRAVIN_SYSFS", sim.Ready("sysfs")}, {"LODRAVIN_DEVDIR", sim.Ready("devdir")}});
    ASSERT_GT(pid, 0);
    // A failed assertion must not leave the program running.
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            if (WaitProgram(pid, 0) == -1) {
                kill(pid, SIGKILL);
                WaitProgram(pid, 5000);
            }
        }
    } stop{pid};
    const unsigned long window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u);
    const std::string identity = "sdk PatchDll_GetDeviceSN 设备SD sn:SN20240305000009";
    const std::string started = "sdk 启动传输接口 PatchDll_StartReceive() ret:0";
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, identity) >= 1; }, 30000));

    const Geometry g = WindowGeometry(window);
    ClickAt(window, MainButtonX(g.width), kMainButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, started) == 1; }, 10000));
    std::string line;
    ASSERT_TRUE(sim.WaitFor("lifted page=300", line, 60000));
    // The library left the transfer: the button is ready again.
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, "CMainDlg::FollowTransfer() 传输已结束") == 1; }, 10000));
    EXPECT_TRUE(WaitFor(
        [&] { return LogCount(dir, "CMainDlg::SetMainButton 切换按钮状态,当前状态:1, 切换之后状态:0") == 1; }, 5000));
    EXPECT_TRUE(WaitForScreenToSettle());
    EXPECT_TRUE(Screenshot(shots + "/1-lifted.png"));

    // Docked again: its identity is read once more, and a press reads it.
    const size_t identities = LogCount(dir, identity);
    ASSERT_TRUE(sim.WaitFor("docked", line, 20000));
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, identity) > identities; }, 30000));
    ClickAt(window, MainButtonX(WindowGeometry(window).width), kMainButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, started) == 2; }, 10000))
        << "the second press did not start a transfer";
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, "CMainDlg::ReadFileSuccess() 从设备读取文件成功") == 1; }, 240000));
    const std::vector<fs::path> files = Recordings(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("SN20240305000009_", 0), 0u) << files[0];
    EXPECT_EQ(fs::file_size(files[0]), 32615174u);
    EXPECT_TRUE(WaitForScreenToSettle());
    EXPECT_TRUE(Screenshot(shots + "/2-read-again.png"));

    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(pid, 20000), 0);
}
