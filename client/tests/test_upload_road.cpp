// The upload road through the real program, in a private network: the
// cradle simulator gives Tolvan a recording, the row's upload button is
// pressed with the mouse, first against a storage server that refuses the
// client (the failure box, nothing stamped, nobody told), then against one
// that takes it (the object stored byte for byte, the web service on port 80
// told with exactly the bytes it expects, the row and Tolvan.xml stamped).
// The device identity holds a blank, "&" and "%", which the library keeps
// in the file name. The program's standard output and error are a pipe
// whose reader has gone, so every write there fails (the upload's progress
// and the notification's lines), and the road must still run to its end.
// Screenshots of each step go to shots/upload/.

#include "program_run.h"
#include "tools/cradle/sim_process.h"
#include "tools/oss_server/oss_server.h"
#include "tools/raw_peers/raw_http_peer.h"
#include "tools/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "client_settings.h"
#include "server_settings.h"

namespace fs = std::filesystem;
using namespace client_test;

namespace {

constexpr const char* kSn = "SN 0305&%41 0001";
constexpr const char* kSnEncoded = "SN%200305%26%2541%200001";

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The widths of the list's columns, in order, from the main layout.
std::vector<int> ColumnWidths()
{
    const std::string xml = ReadAll(CLIENT_MAIN_LAYOUT);
    const std::regex item("<item width=\"([0-9]+)\">@string/mccol_");
    std::vector<int> widths;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), item); it != std::sregex_iterator(); ++it)
        widths.push_back(std::stoi((*it)[1]));
    return widths;
}

// Positions from the main layout: the device area lies right of the
// 120-pixel tab column (1 pixel inside the frame) at x 544, below the
// 46-pixel caption, 158 pixels high; the list follows it, its first row
// under the 30-pixel header. The 100 x 24 upload button sits 45,8 inside the
// upload-time column, the fifth.
int MainButtonX(int width) { return 1 + 120 + 544 + (width - 2 - 120 - 544) / 2; }
constexpr int kMainButtonY = 46 + 158 - 54 + 17;
int UploadButtonX()
{
    const std::vector<int> w = ColumnWidths();
    return 1 + 120 + w.at(0) + w.at(1) + w.at(2) + w.at(3) + 45 + 50;
}
constexpr int kUploadButtonY = 46 + 158 + 30 + 8 + 12;
int CloseButtonX(int width) { return width - 45 + 19; }
constexpr int kCaptionY = 10 + 13;

int LogCount(const std::string& dir, const std::string& text)
{
    const std::vector<std::string> lines = NewestLogLines(dir);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// The index's stamp of the one recording, "" when it has none.
std::string IndexStamp(const std::string& dir)
{
    const std::string xml = ReadAll(fs::path(dir) / "Tolvan.xml");
    std::smatch m;
    return std::regex_search(xml, m, std::regex("UpdateTime=\"([^\"]*)\"")) ? m[1].str() : "";
}

// Ends a program that a failed test left running.
struct Reaper {
    pid_t pid;
    ~Reaper()
    {
        if (pid > 0 && WaitProgram(pid, 0) == -1) {
            ::kill(pid, SIGKILL);
            WaitProgram(pid, 10000);
        }
    }
};

class UploadRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_xvfb = ecg_test::StartXvfb(); }
    static void TearDownTestSuite()
    {
        if (s_xvfb > 0)
            ecg_test::StopXvfb(s_xvfb);
    }
    static pid_t s_xvfb;
};
pid_t UploadRoad::s_xvfb = -1;

}  // namespace

TEST_F(UploadRoad, ARecordingIsUploadedFromItsRowAndTheWebServiceIsTold)
{
    ASSERT_GT(s_xvfb, 0) << "Xvfb could not be started";
    const std::string endpoint = ECG_OSS_ENDPOINT;
    const std::string loopback = "http://127.0.0.1:";
    if (endpoint.rfind(loopback, 0) != 0 || std::string(kNotifyServerHost) != "127.0.0.1")
        GTEST_SKIP() << "built for servers off this machine";
    const auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(loopback.size())));

    const fs::path base = fs::current_path() / "road";
    const std::string dir = (base / "app").string();
    const std::string shots = (fs::current_path() / "shots/upload").string();
    fs::remove_all(base);
    fs::remove_all(shots);
    MakeProgramFolder(dir, true);
    const fs::path store = base / "store";
    fs::create_directories(store);
    // First a storage server that does not know the client's key.
    std::optional<ossserver::OssServer> storage;
    storage.emplace(ossserver::Options{store.string(), ECG_OSS_BUCKET, ECG_OSS_ACCESS_KEY_ID,
                                       "a-secret-the-client-does-not-know", port});
    ASSERT_TRUE(storage->start());

    cradle::SimProcess sim;
    ASSERT_TRUE(sim.Start(CRADLE_SIM_PATH, {"--sysfs", (base / "cradle").string(), "--rate", "3000000", "--stay",
                                            "--sn", kSn, "--vendor", "VEND0001", "--user", "USER0001"}));
    // A temporary folder of its own: nothing an earlier run left behind
    // there can be taken for a running instance.
    fs::create_directories(base / "tmp");
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    close(output[0]);
    const pid_t pid = StartProgram(dir,
                                   {{"LODRAVIN_SYSFS", sim.Ready("sysfs")},
                                    {"LODRAVIN_DEVDIR", sim.Ready("devdir")},
                                    {"TMPDIR", (base / "tmp").string()}},
                                   {}, output[1]);
    close(output[1]);
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    const unsigned long window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u);

    // The recording is read and listed.
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, std::string("sdk PatchDll_GetDeviceSN 设备SD sn:") + kSn); }, 30000));
    ClickAt(window, MainButtonX(WindowGeometry(window).width), kMainButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "CMainDlg::ReadFileSuccess() 从设备读取文件成功"); }, 300000));
    ASSERT_TRUE(WaitFor(
        [&] { return LogHas(dir, "CMainDlg::AddFileToList() 将BinData中的文件添加到列表中 获取文件数量 cout:1"); },
        10000));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "BinData"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    ASSERT_EQ(name.rfind(std::string(kSn) + "_VEND0001_USER0001_", 0), 0u) << name;
    EXPECT_TRUE(WaitForScreenToSettle());
    EXPECT_TRUE(Screenshot(shots + "/1-listed.png"));

    // Refused by the storage server: the failure box, nothing stamped,
    // nobody told.
    HandClick(window, UploadButtonX(), kUploadButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "CMainDlg::SendDataFailed() 上传文件失败"); }, 60000))
        << "the upload button did not start an upload";
    ASSERT_TRUE(WaitFor([&] { return Box(pid, "上传失败") != 0; }, 20000));
    EXPECT_TRUE(Screenshot(shots + "/2-failed.png"));
    EXPECT_TRUE(LogHas(dir, "SignatureDoesNotMatch"));
    EXPECT_EQ(IndexStamp(dir), "");
    EXPECT_FALSE(LogHas(dir, "发送get通知"));
    EXPECT_FALSE(fs::exists(store / ECG_OSS_BUCKET / name));
    ASSERT_TRUE(CloseBox(pid, "上传失败"));

    // Taken by a storage server that knows the client, the web service told.
    storage.reset();
    storage.emplace(
        ossserver::Options{store.string(), ECG_OSS_BUCKET, ECG_OSS_ACCESS_KEY_ID, ECG_OSS_ACCESS_KEY_SECRET, port});
    ASSERT_TRUE(storage->start());
    RawHttpPeer web(80, RawHttpPeer::Answer::Reply, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n");
    HandClick(window, UploadButtonX(), kUploadButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogCount(dir, "CMainDlg::SendDataToOSS() 文件名:") == 2; }, 10000))
        << "the row's button did not start a second upload";
    ASSERT_TRUE(WaitFor([&] { return LogHas(dir, "CMainDlg::SendDataSuccess() 上传文件成功"); }, 120000));
    ASSERT_TRUE(WaitFor([&] { return Box(pid, "温馨提示") != 0; }, 20000));
    EXPECT_TRUE(Screenshot(shots + "/3-uploaded.png"));

    EXPECT_EQ(ReadAll(store / ECG_OSS_BUCKET / name), ReadAll(files[0])) << "the stored object differs";
    const std::string time = name.substr(name.size() - 16, 12);
    EXPECT_EQ(web.Request(), "GET /kestrinCloudMvc/kestrin/addFile2?fileName=" + std::string(kSnEncoded) +
                                 "_VEND0001_USER0001_" + time +
                                 ".bin HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                 "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) "
                                 "Gecko/20100401 Firefox/3.6.3\r\nConnection:close\r\n\r\n");
    EXPECT_TRUE(std::regex_match(IndexStamp(dir), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << IndexStamp(dir);
    EXPECT_FALSE(LogHas(dir, "通知未被接受"));
    ASSERT_TRUE(CloseBox(pid, "温馨提示"));
    EXPECT_TRUE(WaitForScreenToSettle());
    EXPECT_TRUE(Screenshot(shots + "/4-stamped.png"));

    // The row is stamped: its button has gone, a click where it was starts
    // nothing. The close button, pressed after it, is handled after it.
    HandClick(window, UploadButtonX(), kUploadButtonY);
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(pid, 20000), 0);
    reaper.pid = -1;
    EXPECT_EQ(LogCount(dir, "CMainDlg::SendDataToOSS() 发送文件到oss"), 2);
    EXPECT_EQ(IndexStamp(dir).size(), 19u) << "the stamp was not kept";
}

// An index too large for the memory that the program may take is kept as
// it is: the user is told in a box, the program goes on, and its end does
// not write over the index.
TEST_F(UploadRoad, AnIndexTooLargeForTheMemoryAtHandIsKeptAndTheUserIsTold)
{
    ASSERT_GT(s_xvfb, 0) << "Xvfb could not be started";
    const fs::path base = fs::current_path() / "index_memory";
    const std::string dir = (base / "app").string();
    fs::remove_all(base);
    MakeProgramFolder(dir, true);
    fs::create_directories(base / "tmp");
    const std::map<std::string, std::string> env = {{"TMPDIR", (base / "tmp").string()}};
    // The size of the process's writable private memory, which
    // RLIMIT_DATA bounds.
    auto vmData = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmData:", 0) == 0)
                return std::stoull(line.substr(7)) * 1024;
        }
        return 0ULL;
    };

    // The memory the program takes with its window up and no index.
    pid_t pid = StartProgram(dir, env);
    ASSERT_GT(pid, 0);
    unsigned long window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u);
    const unsigned long long shown = vmData(pid);
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    ASSERT_EQ(WaitProgram(pid, 20000), 0);
    ASSERT_GT(shown, 0u);

    // An index of some 100 MB under a limit of half that beyond what the
    // program took: the document made of it (more than twice its size) does
    // not fit.
    std::string stored = "<?xml version=\"1.0\"?>\n<tolvan>\n\t<bindata>\n";
    stored.reserve(110u << 20);
    for (int i = 0; stored.size() < (100u << 20); ++i)
        stored +=
            "\t\t<file DeviceName=\"SN" + std::to_string(1000000 + i) +
            "\" VendorID=\"V1\" UserID=\"U1\" CreateTime=\"201901010000\" UpdateTime=\"2019-01-01 00:00:00\" />\n";
    stored += "\t</bindata>\n</tolvan>\n";
    const fs::path index = fs::path(dir) / "Tolvan.xml";
    std::ofstream(index, std::ios::binary | std::ios::trunc) << stored;
    const unsigned long long limit = shown + stored.size() / 2;

    WaitForNextSecond();
    pid = StartProgram(dir, env, {"prlimit", "--data=" + std::to_string(limit)});
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(WaitFor([&] { return Box(pid, "温馨提示") != 0; }, 60000)) << "no box";
    EXPECT_TRUE(LogHas(dir, "the index is kept as it is and not written by this run"));
    ASSERT_TRUE(CloseBox(pid, "温馨提示"));
    window = WaitForWindow(pid, 20000);
    ASSERT_NE(window, 0u);
    ClickAt(window, CloseButtonX(WindowGeometry(window).width), kCaptionY);
    EXPECT_EQ(WaitProgram(pid, 20000), 0);
    reaper.pid = -1;
    EXPECT_TRUE(ReadAll(index) == stored) << "the index was written over";
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir) / "Tolvan.xml.bad")));
    if (!HasFailure())
        fs::remove_all(base);  // some 100 MB
}
