// The real program when a transfer is cut short: the patch lifted off the
// cradle mid-transfer and docked again is read with the next press of the
// main button, without a restart. Screenshots go to shots/recovery/.

#include "program_run.h"
#include "tools/cradle/sim_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace client_test;

namespace {

// The main button, from the main layout (see test_end_to_end.cpp).
int MainButtonX(int width) { return 1 + 120 + 544 + (width - 2 - 120 - 544) / 2; }
// The centre's y: the device area spans 46 to 204, the button's top stands 54 above that bottom at
// 150, and 17 is half its 34-pixel height, giving 167.
constexpr int kMainButtonY = 46 + 158 - 54 + 17;
// The close button's centre lies 45 pixels in from the right edge plus 19; a 1000-pixel-wide
// window gives x 974.
int CloseButtonX(int width) { return width - 45 + 19; }
constexpr int kCaptionY = 10 + 13;

// Polls done every 100 ms and returns true as soon as it holds; done is called at least once even
// with ms 0, and the deadline is only checked after a failed call.
bool WaitFor(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Counts the newest log's lines that contain text, each line at most once, so a test can tell a
// first occurrence from a second.
size_t LogCount(const std::string& dir, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : NewestLogLines(dir))
        n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(DeviceRecovery, APatchLiftedMidTransferAndDockedAgainIsReadAgain)
{
    const fs::path base = fs::current_path() / "program/DeviceRecovery";
    const std::string dir = (base / "app").string();
    const std::string shots = (fs::current_path() / "shots/recovery").string();
    MakeProgramFolder(dir, true);
    // Old screenshots are removed so the folder holds only this run's.
    fs::remove_all(shots);

    cradle::SimProcess sim;
    // The simulator lifts the patch at page 300 and docks it again later; --stay keeps it running
    // after a transfer.
    ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH, {"--sysfs", (base / "cradle").string(), "--rate", "3000000", "--stay",
                                            "--lift-at", "300", "--redock-after", "3000", "--sn", "SN20240305000009"}));
    // The program finds the simulated cradle through these two variables, whose values the
    // simulator reports once it is ready.
    const pid_t pid =
        StartProgram(dir, {{"LODRAVIN_SYSFS", sim.Ready("sysfs")}, {"LODRAVIN_DEVDIR", sim.Ready("devdir")}});
    ASSERT_GT(pid, 0);
    const unsigned long window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u);
    // The identity line is logged each time the serial number is read; the started line once per
    // transfer.
    const std::string identity = "sdk PatchDll_GetDeviceSN 设备SD sn:SN20240305000009";
    const std::string started = "sdk 启动传输接口 PatchDll_StartReceive() ret:0";
    // The first press must wait until the docked patch's serial number has been read.
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, identity) >= 1; }, 30000));

    const Geometry g = WindowGeometry(window);
    ClickAt(window, MainButtonX(g.width), kMainButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, started) == 1; }, 10000));
    std::string line;
    // Waits up to 60 s for the simulator to report the lift.
    ASSERT_TRUE(sim.WaitFor("lifted page=300", line, 60000));
    // The library left the transfer: the button is ready again.
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, "CMainDlg::FollowTransfer() 传输已结束") == 1; }, 10000));
    EXPECT_TRUE(WaitFor(
        [&] { return LogCount(dir, "CMainDlg::SetMainButton 切换按钮状态,当前状态:1, 切换之后状态:0") == 1; }, 5000));
    // Lets the window redraw the reset button before the screenshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Screenshot(shots + "/1-lifted.png"));

    // Docked again: its identity is read once more, and a press reads it.
    ASSERT_TRUE(sim.WaitFor("docked", line, 20000));
    // A second identity line shows the patch was read again after it docked.
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, identity) >= 2; }, 30000));
    ClickAt(window, MainButtonX(WindowGeometry(window).width), kMainButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, started) == 2; }, 10000))
        << "the second press did not start a transfer";
    // Exactly one success: the cut transfer is not counted. A full transfer may take up to 240 s.
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, "CMainDlg::ReadFileSuccess() 从设备读取文件成功") == 1; }, 240000));
    std::vector<fs::path> files;
    // BinData/ must hold only the second transfer's recording, with nothing left by the cut one.
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "BinData"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // rfind at position 0 is a prefix test: the name starts with the serial number.
    EXPECT_EQ(files[0].filename().string().rfind("SN20240305000009_", 0), 0u) << files[0];
    EXPECT_EQ(fs::file_size(files[0]), 32615174u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(Screenshot(shots + "/2-read-again.png"));

    // Closing with the caption's button must end the program with exit code 0.
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(pid, 20000), 0);
}
