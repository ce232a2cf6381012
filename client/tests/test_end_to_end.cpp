// One recording's road through the real program: the cradle simulator on a
// pseudo-terminal behind a fake sysfs tree, Tolvan finding it, showing the
// patch's identity, the main button pressed with the mouse, the recording
// written into BinData/ and listed. Screenshots of each step go to
// shots/ beside the test.

#include "program_run.h"
#include "tools/cradle/sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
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
