// The upload engine against the local storage server on 127.0.0.1, with a
// recording-sized file, messages received in the UI layer's loop.

#include <gtest/gtest.h>

#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/core/client_messages.h"
#include "client/core/oss_update_file.h"
#include "client_settings.h"
#include "common/bounded_text.h"
#include "common/path_helpers.h"
#include "common/tests/log_capture.h"
#include "common/text_codec.h"
#include "message_recorder.h"
#include "tools/oss_server/oss_server.h"

namespace fs = std::filesystem;

namespace {

// A recording this large produces many progress messages; the success test requires more than ten.
constexpr std::size_t kRecordingSize = 32615174;  // a data-version-1 recording
// 202403050709 is 47 × 2^32 + 539587797, so both halves are nonzero and losing either half would
// show.
constexpr int64_t kKey = 202403050709;            // needs both halves

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// MakeFile writes size pseudo-random bytes seeded by the size itself, creating the parent folder
// first. The same size therefore always gives the same content.
fs::path MakeFile(const fs::path& p, std::size_t size)
{
    std::vector<char> bytes(size);
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& b : bytes)
        b = static_cast<char>(rng());
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

// The recording is made once for the whole suite in the BinData folder. Each test then gets its
// own server over an emptied store through SetUp.
class Engine : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        s_recording = new fs::path(
            MakeFile(fs::path(WideToUtf8(GetBinDataDir())) / "SN01_V2_U3_202403050709.bin", kRecordingSize));
    }
    static void TearDownTestSuite()
    {
        delete s_recording;
        s_recording = nullptr;
    }

    void SetUp() override { StartServer(ECG_OSS_ACCESS_KEY_SECRET); }

    // Any running server is dropped before its store is wiped, so a new server never starts on an
    // old server's objects. Endpoint then reads whatever port the new server reports.
    void StartServer(const std::string& secret)
    {
        m_server.reset();
        m_store = fs::path(WideToUtf8(GetModulePath(false))) / "store";
        fs::remove_all(m_store);
        fs::create_directories(m_store);
        m_server.emplace(ossserver::Options{m_store.string(), ECG_OSS_BUCKET, ECG_OSS_ACCESS_KEY_ID, secret, 0});
        ASSERT_TRUE(m_server->start());
    }
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }
    // A stored object lies under store/bucket/object name, which is what the tests compare against
    // the source bytes.
    fs::path Stored(const std::string& object) const { return m_store / ECG_OSS_BUCKET / object; }

    static bool IsResult(UINT msg) { return msg == UM_UPLOAD_SUCCESS || msg == UM_UPLOAD_FAILED; }
    // KeyOf reverses Low and High: for kKey, lp 47 and wp 539587797 join back to 202403050709.
    static int64_t KeyOf(const RecordedMessage& m)
    {
        return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(m.lp)) << 32) |
                                    static_cast<uint32_t>(m.wp));
    }
    // Casting through uint32_t keeps the bit pattern of each half even when it does not fit a
    // positive int.
    static int Low(int64_t k) { return static_cast<int>(static_cast<uint32_t>(k)); }
    static int High(int64_t k) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(k) >> 32)); }

    // Uploads path and waits for its result message.
    void Upload(COSSUpdateFile& engine, MessageRecorder& rec, const std::string& path)
    {
        // The count before the call makes the wait end only on a new result, so one recorder can
        // serve several Upload calls.
        const size_t before = rec.Count(UM_UPLOAD_SUCCESS) + rec.Count(UM_UPLOAD_FAILED);
        engine.upload_file(path, rec.hwnd(), Low(kKey), High(kKey));
        ASSERT_TRUE(PumpUntil([&] { return rec.Count(UM_UPLOAD_SUCCESS) + rec.Count(UM_UPLOAD_FAILED) > before; }));
    }

    static fs::path* s_recording;
    fs::path m_store;
    std::optional<ossserver::OssServer> m_server;
};
fs::path* Engine::s_recording = nullptr;

}  // namespace

TEST(EngineHelpers, ObjectNameAndPercent)
{
    // Each expected name is the text after the last slash or backslash. A trailing slash gives an
    // empty name, and multi-byte UTF-8 names pass through unchanged.
    const std::pair<const char*, const char*> names[] = {
        {"/opt/tolvan/BinData/SN_V_U_202403050709.bin", "SN_V_U_202403050709.bin"},
        {"SN_V_U_202403050709.bin", "SN_V_U_202403050709.bin"},
        {"a\\b/c\\d.bin", "d.bin"},
        {"a/b\\c.bin", "c.bin"},
        {"dir/", ""},
        {"/BinData/设备_V_U_1.bin", "设备_V_U_1.bin"},
    };
    for (const auto& [path, name] : names)
        EXPECT_EQ(COSSUpdateFile::get_file_name(path), name) << path;
    // ProgressPercent truncates 1 of 3 to 33 and gives 0 for a zero total. 2^42 of 2^43 gives 50
    // without overflowing.
    EXPECT_EQ(COSSUpdateFile::ProgressPercent(1, 3), 33);
    EXPECT_EQ(COSSUpdateFile::ProgressPercent(3, 3), 100);
    EXPECT_EQ(COSSUpdateFile::ProgressPercent(0, 3), 0);
    EXPECT_EQ(COSSUpdateFile::ProgressPercent(5, 0), 0);
    EXPECT_EQ(COSSUpdateFile::ProgressPercent(int64_t{4} << 40, int64_t{8} << 40), 50);
}

TEST_F(Engine, RecordingIsPutWithProgressThenOneSuccessCarryingTheKey)
{
    MessageRecorder rec;
    COSSUpdateFile engine(Endpoint());
    Upload(engine, rec, s_recording->string());

    const std::string object = s_recording->filename().string();
    EXPECT_EQ(ReadAll(Stored(object)), ReadAll(*s_recording));
    EXPECT_EQ(engine.GetObjectName(), object);
    // The URL is the public prefix followed by the object name.
    EXPECT_EQ(engine.GetUrl(), std::string(ECG_OSS_PUBLIC_URL_PREFIX) + object);

    std::vector<WPARAM> percents;
    size_t results = 0;
    // In message order, every progress message must come before the single result, carry a nonzero
    // lp and be followed by a success that carries the key.
    for (const RecordedMessage& m : rec.messages) {
        if (m.msg == UM_UPLOAD_PROGRESS) {
            EXPECT_EQ(results, 0u) << "progress after the result";
            EXPECT_NE(m.lp, 0);
            percents.push_back(m.wp);
        } else if (IsResult(m.msg)) {
            ++results;
            EXPECT_EQ(m.msg, UM_UPLOAD_SUCCESS);
            EXPECT_EQ(KeyOf(m), kKey);
        }
    }
    ASSERT_GT(percents.size(), 10u);
    // Percents must never decrease and must end at exactly 100.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100u);
    EXPECT_LE(percents.back(), 100u);

    // The hand-off stops the engine on success; nothing more arrives.
    engine.stop();
    // A second stop after success has no further effect, and pumping afterwards must bring no new
    // message.
    engine.stop();
    const size_t seen = rec.messages.size();
    PumpPending();
    EXPECT_EQ(rec.messages.size(), seen);
    EXPECT_EQ(results, 1u);
}

TEST_F(Engine, EachFailureGivesOneFailedMessageAndItsErrorText)
{
    struct Case {
        const char* what;
        std::function<void(Engine&)> arrange;
        std::string path;
        std::string errorStart;
    };
    // This small 70000-byte file is used by the cases that do reach the server.
    const fs::path small = MakeFile(fs::path(WideToUtf8(GetBinDataDir())) / "S_V_U_202401010101.bin", 70000);
    // Each case arranges one failure and names the start GetError must have. A server that is gone
    // gives no service code, so its expected start is empty.
    const std::vector<Case> cases = {
        {"missing file", [](Engine&) {}, (fs::path(WideToUtf8(GetBinDataDir())) / "NOPE_V_U_1.bin").string(),
         "code:OpenFileFail msg:"},
        {"wrong secret", [](Engine& t) { t.StartServer("another-secret-of-30-characters"); }, small.string(),
         "code:SignatureDoesNotMatch msg:"},
        {"checksum differs", [](Engine& t) { t.m_server->set_fault(ossserver::Fault::WrongCrc); }, small.string(),
         "code:CrcInconsistentError msg:"},
        {"server gone", [](Engine& t) { t.m_server->stop(); }, small.string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLogCapture log;
        // Each case starts a fresh server, since earlier cases replace or stop it.
        StartServer(ECG_OSS_ACCESS_KEY_SECRET);
        c.arrange(*this);
        MessageRecorder rec;
        COSSUpdateFile engine(Endpoint());
        Upload(engine, rec, c.path);
        EXPECT_EQ(rec.Count(UM_UPLOAD_FAILED), 1u);
        EXPECT_EQ(rec.Count(UM_UPLOAD_SUCCESS), 0u);
        const RecordedMessage& last = rec.messages.back();
        EXPECT_EQ(last.msg, UM_UPLOAD_FAILED);
        EXPECT_EQ(KeyOf(last), kKey);
        // rfind(start, 0) == 0 is a starts-with test.
        EXPECT_EQ(engine.GetError().rfind(c.errorStart, 0), 0u) << engine.GetError();
        EXPECT_NE(engine.GetError().find(" msg:"), std::string::npos) << engine.GetError();
        EXPECT_TRUE(engine.GetUrl().empty());
        // The engine's lines, in order; the error code is logged on its own.
        // The thread writes its last line after it has posted the result.
        ASSERT_TRUE(PumpUntil([&] {
            const std::vector<std::string> now = log.Messages();
            return std::any_of(now.begin(), now.end(),
                               [](const std::string& l) { return l.starts_with("UploadFileThreadProc 上传线程结束"); });
        }));
        const std::vector<std::string> lines = log.Messages();
        // at returns the index of the first line starting with the given text, or -1 if there is
        // none.
        const auto at = [&](const std::string& start) {
            for (size_t k = 0; k < lines.size(); ++k)
                if (lines[k].rfind(start, 0) == 0)
                    return static_cast<long>(k);
            return -1L;
        };
        const long order[] = {at("COSSUpdateFile::upload_file 创建上传线程 "), at("UploadFileThreadProc 上传线程开始 "),
                              at("put_and_get_from_file_with_progresse failed"),
                              at("put_and_get_from_file_with_progress 上传失败 code:"),
                              at("UploadFileThreadProc 上传线程结束 ")};
        EXPECT_GE(order[0], 0);
        // A -1 after a found index would break the sort, so all five lines must be present and in
        // this order.
        EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
        if (!c.errorStart.empty()) {
            // substr(5, …) skips "code:" to get the bare code, such as "OpenFileFail". That code
            // must appear on its own "error_code:" line after the failure line.
            const std::string code = c.errorStart.substr(5, c.errorStart.find(" msg:") - 5);
            EXPECT_GT(at("error_code:" + code), order[3]);
        }
    }
}

// The storage service's error texts reach the log as their first bytes and
// their length, however long the service made them.
TEST_F(Engine, LongErrorTextsAreLoggedBounded)
{
    const fs::path small = MakeFile(fs::path(WideToUtf8(GetBinDataDir())) / "L_V_U_202401010101.bin", 7000);
    // The LongXml fault answers with a code, message and request id that are thousands of
    // characters long, as the expected texts below spell out.
    m_server->set_fault(ossserver::Fault::LongXml);
    CLogCapture log;
    MessageRecorder rec;
    COSSUpdateFile engine(Endpoint());
    Upload(engine, rec, small.string());
    EXPECT_EQ(rec.Count(UM_UPLOAD_FAILED), 1u);
    const std::string code = "ServiceUnavailable" + std::string(3000, 'C');
    const std::string expected[] = {"error_code:" + BoundedText(code),
                                    "error_msg:" + BoundedText(std::string(50000, 'm')),
                                    "req_id:" + BoundedText(std::string(3000, 'R'))};
    const std::vector<std::string> lines = log.Messages();
    for (const std::string& line : expected) {
        // Each bounded line appears exactly once and stays within 40 bytes of the bound plus its
        // label.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line.substr(0, 40);
        EXPECT_LT(line.size(), kBoundedTextBytes + 40);
    }
}

TEST_F(Engine, AFailureThenASuccessOnTheSameEngineKeepTheirMessagesApart)
{
    MessageRecorder rec;
    COSSUpdateFile engine(Endpoint());
    // The first request fails on a missing file; the same engine then uploads the recording.
    Upload(engine, rec, (fs::path(WideToUtf8(GetBinDataDir())) / "NOPE_V_U_1.bin").string());
    ASSERT_EQ(rec.Count(UM_UPLOAD_FAILED), 1u);
    // No stop after a failure: the next request releases the ended thread.
    Upload(engine, rec, s_recording->string());
    EXPECT_EQ(rec.Count(UM_UPLOAD_SUCCESS), 1u);
    EXPECT_EQ(rec.Count(UM_UPLOAD_FAILED), 1u);
    EXPECT_TRUE(fs::exists(Stored(s_recording->filename().string())));
}

// The main window closes during the transfer: stop cancels it, whether the
// service hangs or the body is still flowing over a slow uplink. The engine's
// end then waits only for the cancelled thread, not for the transfer: the
// thread's last lines are written by then and show the put cancelled after
// stop, while the service was still owed most of the body. No result message
// follows and no complete object is stored.
TEST_F(Engine, StopDuringTheTransferCancelsItAndPostsNoResult)
{
    const std::pair<const char*, ossserver::Fault> cases[] = {
        {"service hangs", ossserver::Fault::Stall},
        {"body flows slowly", ossserver::Fault::Slow},
    };
    for (const auto& [what, fault] : cases) {
        SCOPED_TRACE(what);
        StartServer(ECG_OSS_ACCESS_KEY_SECRET);
        m_server->set_fault(fault);
        CLogCapture log;
        MessageRecorder rec;
        {
            COSSUpdateFile engine(Endpoint());
            // The upload_file that follows still runs after this stop, as the wait for progress
            // shows.
            engine.stop();  // nothing started: only the flag
            engine.upload_file(s_recording->string(), rec.hwnd(), Low(kKey), High(kKey));
            // Waiting for both progress and a PUT at the server makes the second stop land in the
            // middle of the transfer.
            ASSERT_TRUE(PumpUntil(
                [&] { return rec.Count(UM_UPLOAD_PROGRESS) > 0 && m_server->last_request().method == "PUT"; }));
            // Leaving the block destroys the engine, which, as the test's opening comment says,
            // waits only for the cancelled thread.
            engine.stop();
        }
        const std::vector<std::string> lines = log.Messages();
        // last scans backwards and returns the latest line starting with the given text, or -1.
        const auto last = [&](const std::string& start) {
            for (size_t k = lines.size(); k-- > 0;)
                if (lines[k].rfind(start, 0) == 0)
                    return static_cast<long>(k);
            return -1L;
        };
        const long stopped = last("COSSUpdateFile::stop() 停止上传线程 ");
        const long cancelled = last("error_code:RequestCancelled");
        const long ended = last("UploadFileThreadProc 上传线程结束 ");
        EXPECT_GE(stopped, 0);
        // The expected order is stop, then the cancellation code, then the thread's end line. No
        // success handler line may appear.
        EXPECT_GT(cancelled, stopped);
        EXPECT_GT(ended, cancelled);
        EXPECT_EQ(last("handle_upload_success"), -1);

        // A hung service never sees the hang-up behind the body bytes the
        // connection still holds; ending the server ends its side.
        m_server->stop();
        const ossserver::BodyOutcome body = m_server->last_body();
        // The server was told the full recording length but received fewer bytes than that.
        EXPECT_EQ(body.length, static_cast<long long>(kRecordingSize));
        EXPECT_LT(body.received, body.length);
        std::error_code ec;
        const auto storedSize = fs::file_size(Stored(s_recording->filename().string()), ec);
        // The object is either absent (ec is set) or shorter than the recording.
        EXPECT_TRUE(ec || storedSize < kRecordingSize) << storedSize;

        PumpPending();
        EXPECT_EQ(rec.Count(UM_UPLOAD_SUCCESS) + rec.Count(UM_UPLOAD_FAILED), 0u);
    }
}

// A file handed over open is what is sent, whatever stands at its path by
// then; the engine closes it. A success without the service's CRC-64 stays
// a success, logged as unchecked.
TEST_F(Engine, AnOpenFileIsSentAndAReplyWithoutCrcIsLoggedAsUnchecked)
{
    const fs::path path = fs::path(WideToUtf8(GetBinDataDir())) / "SN02_V2_U3_202403050710.bin";
    MakeFile(path, 70000);
    const std::string bytes = ReadAll(path);
    // The file is opened first, then removed and replaced at the same path with other text.
    // Sending by descriptor and sending by path therefore give different stored bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::remove(path);
    std::ofstream(path) << "another file";

    const std::string unchecked =
        "put_and_get_from_file_with_progress 回复中没有x-oss-hash-crc64ecma, 无法校验上传的文件";
    // The first pass hands the descriptor over and expects the original bytes. The second pass
    // goes by path, gets "another file", and faces a reply without a CRC, which is logged as
    // unchecked exactly once.
    for (bool withCrc : {true, false}) {
        SCOPED_TRACE(withCrc);
        m_server->set_fault(withCrc ? ossserver::Fault::None : ossserver::Fault::NoCrc);
        MessageRecorder rec;
        CLogCapture log;
        {
            COSSUpdateFile engine(Endpoint());
            if (withCrc) {
                engine.upload_file(path.string(), rec.hwnd(), Low(kKey), High(kKey), fd);
                ASSERT_TRUE(PumpUntil([&] { return rec.Count(UM_UPLOAD_SUCCESS) + rec.Count(UM_UPLOAD_FAILED) > 0; }));
                EXPECT_EQ(ReadAll(Stored(path.filename().string())), bytes);
            } else {
                Upload(engine, rec, path.string());
                EXPECT_EQ(ReadAll(Stored(path.filename().string())), "another file");
            }
            EXPECT_EQ(rec.Count(UM_UPLOAD_SUCCESS), 1u);
        }
        const auto lines = log.Messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), unchecked), withCrc ? 0 : 1);
    }
    // The descriptor's number may be in use again, but not for that file.
    std::error_code ec;
    // If the descriptor still pointed at the removed original, its link would read the path plus "
    // (deleted)". Any other result shows the engine closed it.
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    EXPECT_NE(target.string(), path.string() + " (deleted)") << "the engine keeps the file open";
}
