// The device connection driver against the real device library: no port,
// ports the library refuses, and a whole recording from the cradle
// simulator on a pseudo-terminal, tick by tick, as the device area shows it.

#include "client/core/device_driver.h"
#include "client/startup/client_log.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "device/lodravin.h"
#include "tools/cradle/fake_sysfs.h"
#include "tools/cradle/pty.h"
#include "tools/cradle/sim_process.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tools/testing/wait_until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The device area as the window would show it.
struct RecordingView : IDeviceView {
    void SetControlText(const wchar_t* name, const std::wstring& text) override
    {
        texts[name] = text;
        if (std::wstring(name) == L"text_process")
            processTexts.push_back(text);
    }
    void SetControlVisible(const wchar_t* name, bool visible) override { shown[name] = visible; }
    void SetReadProgress(int percent) override { progress.push_back(percent); }
    void ShowMessage(const std::wstring& text) override { messages.push_back(text); }
    void AddFileToList() override { ++fileListRefreshes; }

    std::map<std::wstring, std::wstring> texts;
    std::map<std::wstring, bool> shown;
    std::vector<int> progress;
    std::vector<std::wstring> processTexts;
    std::vector<std::wstring> messages;
    int fileListRefreshes = 0;
};

std::vector<std::string> LogLines()
{
    std::vector<std::string> lines;
    std::ifstream in("log/driver_tests.txt");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Logged(const std::string& text)
{
    for (const std::string& l : LogLines()) {
        if (l.find(text) != std::string::npos)
            return true;
    }
    return false;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout)
{
    return ecg_test::WaitUntil(pred, timeout, 5ms);
}

class DeviceDriver : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories("log");
        InitLog((fs::current_path() / "log/driver_tests.txt").wstring());
        // What the library says of a recording that had to wait, and what it
        // rescues, stays in the test's folder, not the user's.
        setenv("XDG_DATA_HOME", (fs::current_path() / "xdg-data").c_str(), 1);
    }
    void SetUp() override
    {
        tree = std::make_unique<cradle::FakeSysfs>((fs::current_path() / "tree").string());
        setenv("LODRAVIN_SYSFS", tree->Root().c_str(), 1);
        setenv("LODRAVIN_DEVDIR", tree->DevDir().c_str(), 1);
        ASSERT_EQ(PatchDll_Init(), 0);
    }
    void TearDown() override
    {
        PatchDll_CloseComPort();
        PatchDll_Release();
    }
    // The cradle simulator with these arguments, on ttyUSB0 of the tree.
    void StartCradle(cradle::SimProcess& sim, const std::vector<std::string>& args)
    {
        ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH, args));
        tree->AddCradleBridge("ttyUSB0");
        tree->LinkDevice("ttyUSB0", sim.Ready("pty"));
    }
    // One poll, as the window's timer makes it once a second, without the
    // second: the period only gives the device time to answer a port just
    // opened (a poll that still finds the port waiting gives it up), so the
    // poll waits for the answer or a hang-up instead, as long as a slow
    // cradle may need.
    void Tick()
    {
        WaitUntil([] { return PatchDll_GetState() != LODRAVIN_STATE_PORT_OPEN; }, 10s);
        driver.CheckDeviceState();
    }
    // Ticks until a poll has found the device information, then presses the
    // button.
    void DockAndPress()
    {
        driver.CheckDeviceState();
        ASSERT_TRUE(WaitUntil([&] { return Tick(), driver.LastDeviceState() == LODRAVIN_STATE_INFO_READY; }, 60s));
        driver.OnBtnControl();
    }
    static std::vector<fs::path> BinDataFiles()
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(fs::path(WideToUtf8(GetBinDataDir()))))
            files.push_back(e.path());
        return files;
    }
    // The file holds what the simulator wrote to expected.bin.
    static bool AsExpected(const fs::path& file)
    {
        std::ifstream got(file, std::ios::binary), want(fs::current_path() / "expected.bin", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(got)), {}) ==
               std::string((std::istreambuf_iterator<char>(want)), {});
    }
    std::unique_ptr<cradle::FakeSysfs> tree;
    RecordingView view;
    CDeviceDriver driver{view};
};

}  // namespace

TEST_F(DeviceDriver, NoPortListedChangesNothingAndThePressTellsTheUser)
{
    EXPECT_EQ(driver.OpenDeviceComPort(), CDeviceDriver::kNoPortListed);
    driver.CheckDeviceState();
    EXPECT_TRUE(view.shown.empty());
    EXPECT_TRUE(view.texts.empty());
    driver.OnBtnControl();
    EXPECT_EQ(view.messages, std::vector<std::wstring>{L"没有检查到COM口，请确认设备已经连接!!!"});
    EXPECT_FALSE(driver.Connected());
}

TEST_F(DeviceDriver, PortsThatTheLibraryRefusesShowThePicturePanel)
{
    // Listed ports, none of them the cradle's bridge.
    tree->AddPlatformUart("ttyS0");
    tree->AddUsbAcm("ttyACM0", "2341", "0043", "Uno");
    EXPECT_EQ(driver.OpenDeviceComPort(), CDeviceDriver::kNoPortAccepted);
    EXPECT_EQ(view.shown[L"panel_setting"], true);
    EXPECT_EQ(view.shown[L"panel_show"], false);
    EXPECT_FALSE(driver.Connected());
    EXPECT_TRUE(driver.ComPort().empty());
    EXPECT_TRUE(Logged("CMainDlg::SwitchPanel 切换上方显示窗口(false 图片窗口, true 显示值窗口) status:0"));
}

TEST_F(DeviceDriver, ADeviceThatDoesNotAnswerIsClosedAndSearchedAgain)
{
    // The cradle's port, but nothing answers on the line.
    cradle::PseudoTerminal line;
    ASSERT_TRUE(line.Ok());
    tree->AddCradleBridge("ttyUSB0");
    tree->LinkDevice("ttyUSB0", line.SlavePath());

    driver.CheckDeviceState();  // state 0: the search opens the port
    ASSERT_TRUE(driver.Connected());
    ASSERT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    driver.CheckDeviceState();  // still state 1 a tick later: closed
    EXPECT_FALSE(driver.Connected());
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    EXPECT_EQ(view.shown[L"power_img"], true);
    EXPECT_EQ(view.shown[L"power_animateimg"], false);
    EXPECT_EQ(view.texts[L"text_process"], L"");
    // The port name and the value panel stay as they were.
    EXPECT_EQ(driver.ComPort(), L"ttyUSB0");
    EXPECT_EQ(view.shown[L"panel_show"], true);
    driver.CheckDeviceState();  // state 0 again: a new search
    EXPECT_TRUE(driver.Connected());

    // The main button while the device has not answered yet.
    driver.OnBtnControl();
    EXPECT_EQ(view.messages, std::vector<std::wstring>{L"心电贴主机和充电器正在通信配对,请稍后再试!!!"});
    EXPECT_FALSE(driver.Connected());
    EXPECT_EQ(driver.ButtonState(), 0);
    EXPECT_TRUE(Logged("sdk 关闭串口接口 PatchDll_CloseComPort() ret:0"));
}

TEST_F(DeviceDriver, ReadProgressAndBatteryDisplayRules)
{
    const struct {
        int percent;
        std::wstring text;  // text_process afterwards; "-" unchanged
        int bar;            // read_file_process afterwards; -1 unchanged
    } cases[] = {{99, L"99%", 99}, {100, L"100%", 100}, {0, L"", 0}, {101, L"-", -1}, {-5, L"-", -1}};
    for (const auto& c : cases) {
        view.texts[L"text_process"] = L"-";
        view.progress.clear();
        driver.UpdateReadProgress(c.percent);
        EXPECT_EQ(view.texts[L"text_process"], c.text) << c.percent;
        EXPECT_EQ(view.progress.empty() ? -1 : view.progress.back(), c.bar) << c.percent;
    }
    // Without a transfer the library has no progress: nothing changes.
    view.texts[L"text_process"] = L"-";
    driver.UpdateReadProgress(-1);
    EXPECT_EQ(view.texts[L"text_process"], L"-");
    // Without device information no battery value: nothing changes.
    driver.UpdateDeviceInfo(true);
    EXPECT_EQ(view.texts.count(L"text_power"), 0u);
}

TEST(LibraryProgress, HundredthsBecomeWholePercentShownAsTheBarAndText)
{
    RecordingView view;
    CDeviceDriver driver{view};
    const struct {
        int library;  // PatchDll_GetProgress
        int percent;
        std::wstring text;  // text_process afterwards; "-" unchanged
    } cases[] = {{9999, 99, L"99%"}, {10000, 100, L"100%"}, {50, 0, L""},       {100, 1, L"1%"},
                 {0, 0, L""},        {-1, -1, L"-"},        {10100, 101, L"-"}, {-2, 42949672, L"-"}};
    for (const auto& c : cases) {
        EXPECT_EQ(LibraryProgressPercent(c.library), c.percent) << c.library;
        if (c.percent == -1)
            continue;
        view.texts[L"text_process"] = L"-";
        driver.UpdateReadProgress(c.percent);
        EXPECT_EQ(view.texts[L"text_process"], c.text) << c.library;
    }
}

TEST_F(DeviceDriver, BatteryAbove95IsFullAndStatic)
{
    const struct {
        const char* power;
        std::wstring text;
        bool animated;
    } cases[] = {{"95", L"95%", true}, {"96", L"100%", false}, {"100", L"100%", false}};
    tree->AddCradleBridge("ttyUSB0");
    for (const auto& c : cases) {
        cradle::SimProcess sim;
        ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH, {"--rate", "0", "--power", c.power}));
        tree->LinkDevice("ttyUSB0", sim.Ready("pty"));
        view.texts.erase(L"text_power");
        ASSERT_TRUE(WaitUntil([&] { return Tick(), view.texts.count(L"text_power") > 0; }, 30s)) << c.power;
        EXPECT_EQ(view.texts[L"text_power"], c.text) << c.power;
        EXPECT_EQ(view.shown[L"power_animateimg"], c.animated) << c.power;
        EXPECT_EQ(view.shown[L"power_img"], !c.animated) << c.power;
        EXPECT_TRUE(Logged("sdk PatchDll_GetPower 电量获取:" + std::string(c.text.size() == 4 ? "100" : c.power)));
        driver.CloseDevice();
    }
}

TEST_F(DeviceDriver, ARecordingFromTheCradleTickByTick)
{
    cradle::SimProcess sim;
    ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH,
                          {"--rate", "0", "--stay", "--sn", "SN20240305000001", "--vendor", "VEND0001", "--user",
                           "USER0001", "--power", "87", "--expected", (fs::current_path() / "expected.bin").string()}));
    // ttyS0 is listed first but has no device file: the search goes on to
    // the cradle's port.
    tree->AddPlatformUart("ttyS0");
    tree->AddCradleBridge("ttyUSB0");
    tree->LinkDevice("ttyUSB0", sim.Ready("pty"));
    const fs::path binData = WideToUtf8(GetBinDataDir());
    fs::remove_all(binData);

    // The first poll finds state 0 and opens the port.
    driver.CheckDeviceState();
    ASSERT_TRUE(driver.Connected());
    EXPECT_EQ(driver.ComPort(), L"ttyUSB0");
    EXPECT_EQ(view.texts[L"text_port"], L"ttyUSB0");
    EXPECT_EQ(view.texts[L"text_status"], L"打开");
    EXPECT_EQ(view.shown[L"panel_show"], true);
    EXPECT_EQ(view.shown[L"panel_setting"], false);

    // Ticks until one finds the device information.
    ASSERT_TRUE(WaitUntil([&] { return Tick(), view.texts.count(L"text_sn") > 0; }, 60s)) << [&sim] {
        std::string lines, line;
        while (sim.NextLine(line, 100))
            ;
        for (const std::string& l : sim.Lines())
            lines += l + "\n";
        return "cradle simulator said:\n" + lines;
    }();
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);
    EXPECT_EQ(view.texts[L"text_sn"], L"SN20240305000001");
    EXPECT_EQ(view.texts[L"text_fid"], L"VEND0001");
    EXPECT_EQ(view.texts[L"text_id"], L"USER0001");
    EXPECT_EQ(view.texts[L"text_power"], L"87%");
    EXPECT_EQ(view.shown[L"power_animateimg"], true);
    EXPECT_EQ(view.shown[L"power_img"], false);
    EXPECT_TRUE(Logged("sdk PatchDll_GetDeviceSN 设备SD sn:SN20240305000001"));
    EXPECT_TRUE(Logged("sdk PatchDll_GetDllVersion 动态库版本号获取接口:V02.02"));

    // The identifiers are read only on the tick that enters the state.
    view.texts.erase(L"text_sn");
    driver.CheckDeviceState();
    EXPECT_EQ(view.texts.count(L"text_sn"), 0u);

    // The main button starts the transfer.
    driver.OnBtnControl();
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(driver.ButtonState(), 1);
    EXPECT_EQ(view.texts[L"btn_contorl"], L"取消");
    // Pressed again while the transfer runs: told to wait.
    driver.OnBtnControl();
    EXPECT_EQ(view.messages, std::vector<std::wstring>{L"数据传输过程中不能进行停止操作，请稍候!!!"});

    // Ticks until the recording file is written.
    ASSERT_TRUE(WaitUntil(
        [&] {
            driver.CheckDeviceState();
            return view.fileListRefreshes > 0 || PatchDll_GetState() < LODRAVIN_STATE_INFO_READY;
        },
        240s));
    ASSERT_EQ(view.fileListRefreshes, 1);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_SAVED);
    // Progress 100, then the button back to its start: bar 0, a blank.
    ASSERT_GE(view.progress.size(), 2u);
    EXPECT_EQ(view.progress[view.progress.size() - 2], 100);
    EXPECT_EQ(view.progress.back(), 0);
    EXPECT_EQ(view.texts[L"text_process"], L" ");
    EXPECT_EQ(view.texts[L"btn_contorl"], L"开始获取数据");
    EXPECT_EQ(driver.ButtonState(), 0);
    EXPECT_TRUE(Logged("CMainDlg::ReadFileSuccess() 从设备读取文件成功"));

    // One file, named from the identity, equal to what the patch sent.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(binData))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("SN20240305000001_VEND0001_USER0001_", 0), 0u);
    std::ifstream got(files[0], std::ios::binary), want(fs::current_path() / "expected.bin", std::ios::binary);
    const std::string gotBytes((std::istreambuf_iterator<char>(got)), {});
    const std::string wantBytes((std::istreambuf_iterator<char>(want)), {});
    EXPECT_EQ(gotBytes.size(), 32615174u);
    EXPECT_TRUE(gotBytes == wantBytes);

    // While the data arrived the percentage was shown.
    int partial = 0;
    for (const std::wstring& t : view.processTexts)
        partial += t.size() >= 2 && t.back() == L'%' && t != L"100%";
    EXPECT_GT(partial, 0);

    // State 6 that persists rescans nothing more.
    driver.CheckDeviceState();
    driver.CheckDeviceState();
    EXPECT_EQ(view.fileListRefreshes, 1);

    // The cradle unplugged: the library leaves the link, the client releases
    // the dead port and searches again, and finds the next cradle.
    sim.Terminate();
    tree->LinkDevice("ttyUSB0", (fs::current_path() / "unplugged").string());  // its device node goes
    ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_CLOSED; }, 10s));
    driver.CheckDeviceState();
    EXPECT_FALSE(driver.Connected());
    EXPECT_EQ(view.shown[L"panel_setting"], true);
    EXPECT_TRUE(Logged("sdk 关闭串口接口 PatchDll_CloseComPort() ret:0"));
    cradle::SimProcess next;
    ASSERT_TRUE(next.Start(CRADLE_SIM_PATH, {"--rate", "0", "--stay", "--sn", "SN20240305000002", "--expected", "-"}));
    tree->LinkDevice("ttyUSB0", next.Ready("pty"));
    ASSERT_TRUE(WaitUntil([&] { return Tick(), view.texts[L"text_sn"] == L"SN20240305000002"; }, 60s));
    EXPECT_EQ(view.texts[L"btn_contorl"], L"开始获取数据");
    EXPECT_TRUE(view.messages.size() == 1u);
}

// The patch lifted mid-transfer and docked again: the button is ready at
// once, and the next press reads the patch.
TEST_F(DeviceDriver, ATransferLeftByALiftedPatchFreesTheButton)
{
    cradle::SimProcess sim;
    StartCradle(sim, {"--rate", "0", "--stay", "--lift-at", "300", "--redock-after", "2500", "--expected",
                      (fs::current_path() / "expected.bin").string()});
    fs::remove_all(WideToUtf8(GetBinDataDir()));
    DockAndPress();
    ASSERT_EQ(driver.ButtonState(), 1);
    std::string line;
    ASSERT_TRUE(sim.WaitFor("lifted page=300", line, 60000));
    ASSERT_TRUE(WaitUntil([&] { return Tick(), driver.ButtonState() == 0; }, 20s));
    EXPECT_EQ(view.texts[L"btn_contorl"], L"开始获取数据");
    EXPECT_EQ(view.texts[L"text_process"], L" ");
    EXPECT_TRUE(Logged("CMainDlg::FollowTransfer() 传输已结束 state:"));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(view.fileListRefreshes, 1);

    ASSERT_TRUE(sim.WaitFor("docked", line, 20000));
    DockAndPress();
    EXPECT_TRUE(view.messages.empty());
    ASSERT_EQ(driver.ButtonState(), 1);
    // The library reaches state 6 between two polls; the button follows at
    // the poll that finds it there.
    ASSERT_TRUE(WaitUntil([&] { return Tick(), driver.LastDeviceState() == LODRAVIN_STATE_SAVED; }, 240s));
    EXPECT_EQ(driver.ButtonState(), 0);
    const std::vector<fs::path> files = BinDataFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(AsExpected(files[0]));
}

// The cradle hangs up as soon as it is acknowledged, before or just after
// the file is written: state 6 is never seen, yet the recording is listed
// and the button is ready.
TEST_F(DeviceDriver, ARecordingSavedWhileTheCradleHungUpIsListed)
{
    cradle::SimProcess sim;
    StartCradle(sim, {"--rate", "0", "--expected", (fs::current_path() / "expected.bin").string()});
    fs::remove_all(WideToUtf8(GetBinDataDir()));
    DockAndPress();
    std::string line;
    ASSERT_TRUE(sim.WaitFor("done ", line, 240000));
    tree->LinkDevice("ttyUSB0", (fs::current_path() / "unplugged").string());  // its device node goes
    // A poll may find state 6 before the hang-up, which frees the button
    // too: what counts is a poll that has found the line gone.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Tick();
            return driver.ButtonState() == 0 && driver.LastDeviceState() == LODRAVIN_STATE_CLOSED;
        },
        30s));
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(view.fileListRefreshes, 1);
    const std::vector<fs::path> files = BinDataFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(AsExpected(files[0]));
}

// The recording cannot be written (a small file system of the test's own
// over BinData/, full, then read-only): the user is told why each time, the
// button asks for the save again, and once there is room the file is there.
TEST_F(DeviceDriver, AFailedSaveIsToldAndTriedAgainByTheButton)
{
    if (!std::getenv("ECG_TEST_IN_MOUNTNS"))
        GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string binData = WideToUtf8(GetBinDataDir());
    fs::remove_all(binData);
    fs::create_directories(binData);
    ASSERT_EQ(mount("tmpfs", binData.c_str(), "tmpfs", 0, "size=8m"), 0);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{binData};

    cradle::SimProcess sim;
    StartCradle(sim, {"--rate", "0", "--stay", "--expected", (fs::current_path() / "expected.bin").string()});
    DockAndPress();
    ASSERT_TRUE(WaitUntil([&] { return Tick(), !view.messages.empty(); }, 240s));
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_SAVING);
    EXPECT_EQ(view.messages.back(),
              L"数据保存失败，原因: 磁盘空间不足。本次数据已保留在程序中，请清理磁盘空间后点击“开始获取数据”重新保存，"
              L"保存完成之前请不要关闭程序!!!");
    EXPECT_EQ(view.texts[L"btn_contorl"], L"开始获取数据");
    EXPECT_TRUE(Logged("sdk 数据保存失败,数据保留在动态库中 PatchDll_StopReceive() ret:28"));
    // No second message while nothing changes.
    Tick();
    EXPECT_EQ(view.messages.size(), 1u);

    // Pressed with the folder read-only: told again, with that reason.
    ASSERT_EQ(mount("tmpfs", binData.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=8m"), 0);
    driver.OnBtnControl();
    EXPECT_EQ(driver.ButtonState(), 1);
    ASSERT_TRUE(WaitUntil([&] { return Tick(), view.messages.size() == 2; }, 30s));
    EXPECT_EQ(view.messages.back(),
              L"数据保存失败，原因: 数据文件夹不可写入。本次数据已保留在程序中，请确认程序所在的文件夹可以写入后点击“"
              L"开始获取数据”重新保存，保存完成之前请不要关闭程序!!!");
    EXPECT_EQ(driver.ButtonState(), 0);

    // Room made: the press writes the whole file, which is listed.
    ASSERT_EQ(mount("tmpfs", binData.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
    const int refreshes = view.fileListRefreshes;
    driver.OnBtnControl();
    ASSERT_TRUE(WaitUntil([&] { return Tick(), view.fileListRefreshes > refreshes; }, 30s));
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_SAVED);
    EXPECT_EQ(driver.ButtonState(), 0);
    EXPECT_EQ(view.messages.size(), 2u);
    const std::vector<fs::path> files = BinDataFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".bin");
    EXPECT_TRUE(AsExpected(files[0]));
}

// Temporary files of saves that never finished are logged at start with
// their sizes, and kept.
TEST_F(DeviceDriver, UnfinishedFilesAreLoggedAndKept)
{
    const fs::path binData = WideToUtf8(GetBinDataDir());
    fs::remove_all(binData);
    fs::create_directories(binData);
    const fs::path part = binData / "SN1_V1_U1_202412312359.bin.part";
    std::ofstream(part, std::ios::binary) << std::string(1234, 'x');
    std::ofstream(binData / "SN1_V1_U1_202412312358.bin", std::ios::binary) << "whole";
    driver.ReportUnfinishedFiles();
    EXPECT_TRUE(Logged("CMainDlg::ReportUnfinishedFiles() BinData中有未写完的数据文件(保留,不删除) "
                       "file:SN1_V1_U1_202412312359.bin.part size:1234"));
    EXPECT_FALSE(Logged("file:SN1_V1_U1_202412312358.bin size"));
    EXPECT_EQ(fs::file_size(part), 1234u);
}
