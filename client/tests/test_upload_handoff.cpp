// The upload hand-off from a list row's button to the stamped index: the
// real adapter, index, engine and local storage server, messages through the
// UI layer's loop. The notification and the modal boxes are recorded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/core/client_messages.h"
#include "client/core/upload_handoff.h"
#include "client/gui/mc_adapter_file.h"
#include "client_settings.h"
#include "common/path_helpers.h"
#include "common/tests/log_capture.h"
#include "common/text_codec.h"
#include "handoff_fixture.h"
#include "message_recorder.h"
#include "server_settings.h"
#include "tools/oss_server/oss_server.h"
#include "ui/controls/controls.h"
#include "ui/core/events.h"

namespace fs = std::filesystem;
using namespace handoff_test;

namespace {

constexpr std::size_t kRecordingSize = 32623150;  // a data-version-2 recording

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records what the list view would be asked to redraw.
struct RowWatcher : SOUI::ILvDataSetObserver {
    CMcAdapterFile* adapter = nullptr;
    std::vector<std::wstring> statuses;
    std::vector<int> rowsRedrawn;  // the positions of one-row redraws
    int wholeRedraws = 0;
    void onChanged() override
    {
        ++wholeRedraws;
        Record();
    }
    void onItemChanged(int position) override
    {
        rowsRedrawn.push_back(position);
        Record();
    }
    void Record()
    {
        int row = adapter->FindItemByFileName(kName);
        if (row >= 0)
            statuses.push_back(adapter->GetRecord(row).UpdateStatus);
    }
    void onInvalidated() override {}
};

class Handoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshBinData([](const fs::path& p) { WriteRecording(p); });
        m_store = fs::path(WideToUtf8(GetModulePath(false))) / "handoff_store";
        fs::remove_all(m_store);
        fs::create_directories(m_store);
        StartServer(ECG_OSS_ACCESS_KEY_SECRET);

        m_index.emplace();
        ASSERT_TRUE(m_index->Init());
        m_adapter = new CMcAdapterFile;
        m_adapter->AddFileToList(m_index->GetFile());
        m_watch.adapter = m_adapter;
        m_adapter->registerDataSetObserver(&m_watch);

        MakeEngineAndHandoff();
        m_rec.onMessage = [this](UINT msg, WPARAM wp, LPARAM lp) { m_handoff->HandleMessage(msg, wp, lp); };
        g_hMainWnd = m_rec.hwnd();
    }
    void TearDown() override
    {
        g_hMainWnd = nullptr;
        m_handoff.reset();
        m_engine.reset();
        m_adapter->unregisterDataSetObserver(&m_watch);
        m_adapter->Release();
        m_index.reset();
    }

    // A new engine pointed at the current server, and a hand-off over it.
    void MakeEngineAndHandoff()
    {
        m_handoff.reset();
        m_engine.emplace("http://127.0.0.1:" + std::to_string(m_server->port()));
        m_handoff.emplace(m_rec.hwnd(), *m_engine, *m_index, m_adapter, m_told.Services(m_rec.hwnd()));
    }
    void RestartWith(const std::string& secret)
    {
        StartServer(secret);
        MakeEngineAndHandoff();
    }

    static void WriteRecording(const fs::path& p, unsigned seed = 7)
    {
        std::vector<char> bytes(kRecordingSize);
        std::mt19937 rng(seed);
        for (auto& b : bytes)
            b = static_cast<char>(rng());
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void StartServer(const std::string& secret)
    {
        m_server.reset();
        m_server.emplace(ossserver::Options{m_store.string(), ECG_OSS_BUCKET, ECG_OSS_ACCESS_KEY_ID, secret, 0});
        ASSERT_TRUE(m_server->start());
    }

    // Presses the row's upload button as the list view would.
    // Presses the upload button of the row of that recording.
    void Click(const std::wstring& name = kName)
    {
        SOUI::SButton button;
        button.SetUserData(static_cast<ULONG_PTR>(m_adapter->FindItemByFileName(name)));
        SOUI::EventCmd evt(&button);
        EXPECT_TRUE(m_adapter->OnButtonClick(&evt));
    }
    bool WaitForBox(size_t n = 1)
    {
        return PumpUntil([&] { return m_boxes.size() >= n; });
    }
    CMcAdapterFile::FILEINFO Row(const std::wstring& name = kName)
    {
        return m_adapter->GetRecord(m_adapter->FindItemByFileName(name));
    }
    int64_t Key(const std::wstring& name = kName) { return m_adapter->GetRowKey(m_adapter->FindItemByFileName(name)); }
    // Hands an upload request of the row of that recording to the hand-off
    // as the window would.
    void Request(const std::wstring& name)
    {
        const uint64_t key = static_cast<uint64_t>(Key(name));
        m_adapter->SetUploadKey(static_cast<int64_t>(key));
        m_handoff->HandleMessage(UM_LIST_UPLOAD, static_cast<uint32_t>(key),
                                 static_cast<LPARAM>(static_cast<uint32_t>(key >> 32)));
    }

    fs::path m_store;
    std::optional<ossserver::OssServer> m_server;
    MessageRecorder m_rec;
    std::optional<CGetFile> m_index;
    CMcAdapterFile* m_adapter = nullptr;
    RowWatcher m_watch;
    std::optional<COSSUpdateFile> m_engine;
    std::optional<CUploadHandoff> m_handoff;
    Told m_told;
    // What the tests look at, by shorter names.
    std::vector<Box>& m_boxes = m_told.boxes;
    std::vector<Notice>& m_notices = m_told.notices;
};

}  // namespace

TEST(RecordKeyHalves, RoundTrip)
{
    for (int64_t k :
         {int64_t{0}, int64_t{202403050709}, int64_t{4294967295}, int64_t{-5}, int64_t{0x7fffffffffffffff}}) {
        const uint64_t u = static_cast<uint64_t>(k);
        EXPECT_EQ(
            RecordKey(static_cast<int>(static_cast<uint32_t>(u)), static_cast<int>(static_cast<uint32_t>(u >> 32))), k);
    }
}

TEST_F(Handoff, SuccessStampsRowAndIndexBeforeTheUserIsTold)
{
    Click();
    EXPECT_EQ(m_adapter->GetUploadKey(), Key());
    ASSERT_TRUE(WaitForBox());

    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"上传成功!!!");
    EXPECT_EQ(m_boxes[0].title, L"温馨提示");
    EXPECT_EQ(m_boxes[0].stampOnDisk, WideToUtf8(kStamp));  // saved before the box

    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].host, kNotifyServerHost);
    EXPECT_EQ(m_notices[0].path, "/kestrinCloudMvc/kestrin/addFile2");
    EXPECT_EQ(m_notices[0].query, "fileName=" + WideToUtf8(kName));
    // The stamp is on disk before the web service is told.
    EXPECT_EQ(m_notices[0].stampOnDisk, WideToUtf8(kStamp));

    EXPECT_EQ(Row().UpdateTime, kStamp);
    EXPECT_EQ(m_adapter->GetUploadKey(), 0);
    EXPECT_EQ(ReadAll(m_store / ECG_OSS_BUCKET / WideToUtf8(kName)), ReadAll(BinData() / WideToUtf8(kName)));

    // The row went through percent texts up to 100% and ended stamped; each
    // progress message redrew that one row.
    EXPECT_GE(m_watch.rowsRedrawn.size(), 3u);
    EXPECT_LE(m_watch.wholeRedraws, 1);  // at most the stamp's
    for (int row : m_watch.rowsRedrawn)
        EXPECT_EQ(row, m_adapter->FindItemByFileName(kName));
    ASSERT_GE(m_watch.statuses.size(), 3u);
    EXPECT_EQ(m_watch.statuses[m_watch.statuses.size() - 2], L"100%");
    for (const std::wstring& s : m_watch.statuses)
        EXPECT_EQ(s.back(), L'%') << WideToUtf8(s);

    // A later start of the index still knows the upload.
    m_index.reset();
    CGetFile again;
    ASSERT_TRUE(again.Init());
    ASSERT_EQ(again.GetFile().size(), 1u);
    EXPECT_EQ(again.GetFile()[0].UpdateTime, kStamp);
}

TEST_F(Handoff, FailureResetsTheRowAndAllowsAnotherRequest)
{
    RestartWith("a-secret-the-client-does-not-know");
    Click();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(m_boxes[0].text, L"由于网络问题本次上传失败，请重新尝试！");
    EXPECT_EQ(m_boxes[0].title, L"上传失败");
    EXPECT_TRUE(m_notices.empty());
    EXPECT_TRUE(Row().UpdateTime.empty());
    EXPECT_TRUE(Row().UpdateStatus.empty());
    EXPECT_EQ(m_adapter->GetUploadKey(), 0);
    EXPECT_EQ(StampOnDisk(), "-");  // nothing saved

    // Asked again, now of a server that accepts the client.
    RestartWith(ECG_OSS_ACCESS_KEY_SECRET);
    Click();
    ASSERT_TRUE(WaitForBox(2));
    EXPECT_EQ(m_boxes[1].text, L"上传成功!!!");
    EXPECT_EQ(Row().UpdateTime, kStamp);

    // An uploaded row's button does nothing more.
    Click();
    PumpPending();
    EXPECT_EQ(m_adapter->GetUploadKey(), 0);
    EXPECT_EQ(m_boxes.size(), 2u);
}

TEST_F(Handoff, MissingFileIsRefusedAndTheRowKeepsItsButton)
{
    const fs::path path = BinData() / WideToUtf8(kName);
    const fs::path outside = BinData().parent_path() / "outside-secret";
    std::ofstream(outside) << "not a recording";
    const std::string missing = "CMainDlg::SendDataToOSS() 文件不存在";
    // What stands at the recording's path instead of the recording: nothing,
    // something that is no file (opening a pipe to read it waits for a
    // writer that never comes), a link, even to a real file, or an empty
    // file.
    const struct {
        const char* what;
        std::function<void()> make;
        std::string logged;
    } cases[] = {
        {"nothing", [&] { fs::remove_all(path); }, missing},
        {"pipe",
         [&] {
             fs::remove_all(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         missing},
        {"folder",
         [&] {
             fs::remove_all(path);
             fs::create_directory(path);
         },
         missing},
        {"link out of BinData",
         [&] {
             fs::remove_all(path);
             fs::create_symlink(outside, path);
         },
         missing},
        {"link to a recording in BinData",
         [&] {
             fs::remove_all(path);
             WriteRecording(BinData() / "other.bin");
             fs::create_symlink("other.bin", path);
         },
         missing},
        {"empty file",
         [&] {
             fs::remove_all(path);
             std::ofstream{path};
         },
         "CMainDlg::SendDataToOSS() 文件为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        m_boxes.clear();
        m_rec.messages.clear();
        CLogCapture log;
        Click();
        EXPECT_TRUE(WaitForBox());
        // Lets an upload thread that opened the pipe see its end.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        const auto lines = log.Messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged + WideToUtf8(GetBinDataDir() + kName)), lines.end());
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].text, L"文件不存在, 请检查路径！！！");
        EXPECT_EQ(m_boxes[0].title, L"温馨提示");
        EXPECT_EQ(m_adapter->GetUploadKey(), 0);
        EXPECT_TRUE(Row().UpdateTime.empty());
        PumpPending();
        EXPECT_EQ(m_rec.Count(UM_UPLOAD_PROGRESS) + m_rec.Count(UM_UPLOAD_SUCCESS) + m_rec.Count(UM_UPLOAD_FAILED), 0u);
        EXPECT_TRUE(fs::is_empty(m_store)) << "something was uploaded";
    }
}

// Index fields become a file name inside BinData/: a field that could lead
// out of it is refused as a missing file, even when a file stands there.
TEST_F(Handoff, NamesThatLeaveBinDataAreRefused)
{
    const struct {
        const wchar_t* device;
        const wchar_t* time;
    } cases[] = {
        {L"../outside", L"202403050801"},
        {L"..", L"202403050802"},
        {L"a\\..\\b", L"202403050803"},
        {L"sub/x", L"202403050804"},
    };
    fs::create_directories(BinData() / "sub");
    for (const auto& c : cases) {
        CMcAdapterFile::FILEINFO rec{c.time, c.device, L"VX", L"U7", L"", L""};
        const std::wstring name = GetRecordFileName(rec);
        SCOPED_TRACE(WideToUtf8(name));
        std::ofstream(WideToUtf8(GetBinDataDir() + name)) << "bytes that must stay here";
        m_adapter->AddFileToList({rec});
        m_boxes.clear();
        CLogCapture log;
        Request(name);
        const auto lines = log.Messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "CMainDlg::SendDataToOSS() 文件不存在" + WideToUtf8(GetBinDataDir() + name)),
                  lines.end());
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].text, L"文件不存在, 请检查路径！！！");
        EXPECT_EQ(m_adapter->GetUploadKey(), 0);
    }
    PumpPending();
    EXPECT_EQ(m_rec.Count(UM_UPLOAD_PROGRESS) + m_rec.Count(UM_UPLOAD_SUCCESS) + m_rec.Count(UM_UPLOAD_FAILED), 0u);
    EXPECT_TRUE(fs::is_empty(m_store)) << "something was uploaded";
}

// The library keeps blanks, "&", "%" and any bytes of the device identity
// in the name: the object is stored under the name as it is, and the
// notification carries it encoded.
TEST_F(Handoff, TheNotificationCarriesTheNameEncoded)
{
    CMcAdapterFile::FILEINFO rec{L"202403050901", L"SN 4&2%41名", L"VX", L"U7", L"", L""};
    const std::wstring name = GetRecordFileName(rec);
    std::ofstream(WideToUtf8(GetBinDataDir() + name)) << "a short recording";
    m_adapter->AddFileToList({rec});
    Request(name);
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(m_boxes[0].text, L"上传成功!!!");
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].query, "fileName=SN%204%262%2541%E5%90%8D_VX_U7_202403050901.bin");
    EXPECT_EQ(ReadAll(m_store / ECG_OSS_BUCKET / WideToUtf8(name)), "a short recording");
}

TEST_F(Handoff, MessagesForNoRowChangeNothing)
{
    const int64_t other = Key() + 1000;
    const uint64_t u = static_cast<uint64_t>(other);
    m_adapter->SetUploadKey(other);
    const WPARAM lo = static_cast<uint32_t>(u);
    const LPARAM hi = static_cast<LPARAM>(static_cast<uint32_t>(u >> 32));
    EXPECT_TRUE(m_handoff->HandleMessage(UM_LIST_UPLOAD, lo, hi));
    EXPECT_EQ(m_adapter->GetUploadKey(), 0);
    EXPECT_TRUE(m_boxes.empty());  // dropped quietly

    EXPECT_TRUE(m_handoff->HandleMessage(UM_UPLOAD_PROGRESS, 42, 0));
    EXPECT_TRUE(Row().UpdateStatus.empty());

    EXPECT_TRUE(m_handoff->HandleMessage(UM_UPLOAD_SUCCESS, lo, hi));
    EXPECT_TRUE(Row().UpdateTime.empty());
    EXPECT_EQ(StampOnDisk(), "-");
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"上传成功!!!");

    EXPECT_FALSE(m_handoff->HandleMessage(WM_USER + 1, 0, 0));
}

// Recordings of the same minute (the clock was set back, or recordings were
// copied in from another PC): each row uploads its own file, shows its own
// success and stamps its own entry, whichever is asked for first.
TEST_F(Handoff, RowsOfTheSameMinuteEachUploadTheirOwnFile)
{
    const std::wstring second = L"SN0043_VX_U7_202403050709.bin";
    const std::wstring third = L"SN0044_VY_U8_202403050709.bin";
    WriteRecording(BinData() / WideToUtf8(second), 8);
    WriteRecording(BinData() / WideToUtf8(third), 9);
    m_adapter->AddFileToList(m_index->GetFile());
    ASSERT_EQ(m_adapter->getCount(), 3);
    std::vector<int64_t> keys = {Key(), Key(second), Key(third)};
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(std::unique(keys.begin(), keys.end()), keys.end());

    // The index's UpdateTime of every entry on disk, by device.
    auto stamps = [this] {
        std::map<std::string, std::string> byDevice;
        pugi::xml_document doc;
        if (doc.load_file(IndexFile().c_str())) {
            for (auto f : doc.child("tolvan").child("bindata").children("file"))
                byDevice[f.attribute("DeviceName").value()] = f.attribute("UpdateTime").value();
        }
        return byDevice;
    };
    const std::string stamp = WideToUtf8(kStamp);
    // The rows, in an order other than the list's: the middle one first.
    const std::vector<std::wstring> order = {second, third, kName};
    for (size_t i = 0; i < order.size(); ++i) {
        const std::wstring& name = order[i];
        SCOPED_TRACE(WideToUtf8(name));
        Click(name);
        ASSERT_TRUE(WaitForBox(i + 1));
        EXPECT_EQ(m_boxes[i].text, L"上传成功!!!");
        ASSERT_EQ(m_notices.size(), i + 1);
        EXPECT_EQ(m_notices[i].query, "fileName=" + WideToUtf8(name));
        EXPECT_EQ(ReadAll(m_store / ECG_OSS_BUCKET / WideToUtf8(name)), ReadAll(BinData() / WideToUtf8(name)));
        for (size_t j = 0; j < order.size(); ++j) {
            const bool done = j <= i;
            EXPECT_EQ(Row(order[j]).UpdateTime, done ? kStamp : L"") << WideToUtf8(order[j]);
            EXPECT_EQ(fs::exists(m_store / ECG_OSS_BUCKET / WideToUtf8(order[j])), done) << WideToUtf8(order[j]);
            const std::string device = WideToUtf8(order[j].substr(0, 6));
            EXPECT_EQ(stamps()[device], done ? stamp : "") << device;
        }
    }
}
