// Puts real files to the local test server over real HTTP on 127.0.0.1.

#include <gtest/gtest.h>

#include <apr_strings.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oss/oss_api.h"
#include "tools/oss_server/oss_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBucket = "12345678901234567890123";
constexpr const char* kKeyId = "Qw7nTz2LpX4vRm9s";
constexpr const char* kSecret = "Hb3kP8xNqZ5wLt2VcR7mJd4sYf9GaE";

// The progress callback is a plain function: the calls of one put land here.
std::vector<std::pair<int64_t, int64_t>> g_progress;
void record_progress(int64_t consumed, int64_t total) { g_progress.emplace_back(consumed, total); }

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string str(const char* s) { return s == nullptr ? "" : s; }

class OssPut : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(aos_http_io_initialize(nullptr, 0), 0); }
    static void TearDownTestSuite() { aos_http_io_deinitialize(); }

    void SetUp() override
    {
        m_dir = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "store");
        m_server.emplace(ossserver::Options{(m_dir / "store").string(), kBucket, kKeyId, kSecret, 0});
        ASSERT_TRUE(m_server->start());
        m_endpoint = "http://127.0.0.1:" + std::to_string(m_server->port());
        apr_pool_create(&m_pool, nullptr);
        g_progress.clear();
    }
    void TearDown() override
    {
        apr_pool_destroy(m_pool);
        m_server.reset();
    }

    fs::path make_file(const std::string& name, std::size_t size)
    {
        std::mt19937 rng(static_cast<unsigned>(size));
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        fs::path p = m_dir / name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }

    // One put as the upload engine makes it: fresh options, default controller.
    aos_status_t* put(const fs::path& file, const std::string& object, const char* secret = kSecret,
                      const char* bucket = kBucket, const aos_http_request_options_t* http = nullptr,
                      aos_table_t* headers = nullptr)
    {
        oss_request_options_t* options = oss_request_options_create(m_pool);
        options->config = static_cast<oss_config_t*>(apr_pcalloc(m_pool, sizeof(oss_config_t)));
        aos_str_set(&options->config->endpoint, apr_pstrdup(m_pool, m_endpoint.c_str()));
        aos_str_set(&options->config->access_key_id, kKeyId);
        aos_str_set(&options->config->access_key_secret, secret);
        options->config->is_cname = 0;
        options->ctl = m_ctl != nullptr ? m_ctl : aos_http_controller_create(m_pool, 0);
        if (http != nullptr)
            options->ctl->options = http;
        aos_string_t b, o, f;
        aos_str_set(&b, bucket);
        aos_str_set(&o, apr_pstrdup(m_pool, object.c_str()));
        aos_str_set(&f, apr_pstrdup(m_pool, file.c_str()));
        aos_list_t body;
        aos_list_init(&body);
        m_resp_headers = nullptr;
        return oss_do_put_object_from_file(options, &b, &o, &f, headers, nullptr, m_progress, &m_resp_headers, &body);
    }

    fs::path stored(const std::string& object) const { return m_dir / "store" / kBucket / object; }

    fs::path m_dir;
    std::optional<ossserver::OssServer> m_server;
    std::string m_endpoint;
    apr_pool_t* m_pool = nullptr;
    aos_table_t* m_resp_headers = nullptr;
    oss_progress_callback m_progress = record_progress;
    aos_http_controller_t* m_ctl = nullptr;  // the next put's controller when set
};

// Waits for a condition another thread brings about; the limit only keeps a
// broken build from hanging the run.
bool wait_until(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The stored object equals the file; progress rises to the total; the
// service's signature check, CRC and headers agree with the layer's.
TEST_F(OssPut, StoresTheFileUnderEachAddressing)
{
    struct Case {
        const char* endpoint_prefix;  // followed by the port
        std::string object;
        std::size_t size;
        const char* host_prefix;  // of the Host header the server saw
        const char* content_type;
    };
    const Case cases[] = {
        {"http://127.0.0.1:", "rec_202612121430.bin", 300000, "127.0.0.1:", "application/octet-stream"},
        {"localhost:", "rec.bin", 70000, "12345678901234567890123.localhost:", "application/octet-stream"},
        {"http://localhost:", "dir/a b+c&d.txt", 1, "12345678901234567890123.localhost:", "text/plain"},
        {"http://127.0.0.1:", "empty.bin", 0, "127.0.0.1:", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        m_endpoint = c.endpoint_prefix + std::to_string(m_server->port());
        g_progress.clear();
        const fs::path file = make_file("upload.dat", c.size);

        aos_status_t* s = put(file, c.object);
        ASSERT_TRUE(aos_status_is_ok(s)) << s->code << " " << str(s->error_code) << " " << str(s->error_msg);
        EXPECT_EQ(s->code, 200);
        EXPECT_EQ(read_all(stored(c.object)), read_all(file));

        ASSERT_NE(m_resp_headers, nullptr);
        EXPECT_EQ(str(s->req_id), str(apr_table_get(m_resp_headers, "x-oss-request-id")));
        EXPECT_FALSE(str(s->req_id).empty());
        EXPECT_NE(apr_table_get(m_resp_headers, "ETag"), nullptr);

        const ossserver::Request req = m_server->last_request();
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.headers.at("host"), c.host_prefix + std::to_string(m_server->port()));
        EXPECT_EQ(req.headers.at("content-type"), c.content_type);
        EXPECT_EQ(req.headers.at("content-length"), std::to_string(c.size));
        EXPECT_EQ(req.headers.count("expect"), 0u);

        if (c.size == 0) {
            EXPECT_TRUE(g_progress.empty());
            continue;
        }
        ASSERT_FALSE(g_progress.empty());
        for (std::size_t i = 0; i < g_progress.size(); ++i) {
            EXPECT_EQ(g_progress[i].second, static_cast<int64_t>(c.size));
            if (i > 0) {
                EXPECT_GT(g_progress[i].first, g_progress[i - 1].first);
            }
        }
        EXPECT_EQ(g_progress.back().first, static_cast<int64_t>(c.size));
    }
}

// Caller headers go out as given and are signed: the server's own check of
// the canonical x-oss-* headers accepts them.
TEST_F(OssPut, CallerHeadersAreSentAndSigned)
{
    aos_table_t* headers = apr_table_make(m_pool, 4);
    apr_table_set(headers, "X-OSS-Meta-Device", "  SN-0042");
    apr_table_set(headers, "x-oss-meta-a", "1");
    apr_table_set(headers, "Content-Type", "application/x-ecg");
    aos_status_t* s = put(make_file("rec.bin", 4096), "rec.bin", kSecret, kBucket, nullptr, headers);
    ASSERT_TRUE(aos_status_is_ok(s)) << s->code << " " << str(s->error_code);
    const ossserver::Request req = m_server->last_request();
    EXPECT_EQ(req.headers.at("content-type"), "application/x-ecg");
    EXPECT_EQ(req.headers.at("x-oss-meta-device"), "SN-0042");
}

// Refusals of the service arrive as its HTTP status with the Code, Message
// and RequestId of its XML error reply; nothing is stored.
TEST_F(OssPut, ServiceErrorsCarryTheErrorReply)
{
    struct Case {
        const char* secret;
        const char* bucket;
        int code;
        const char* error_code;
        const char* message_start;
    };
    const Case cases[] = {
        {"Hb3kP8xNqZ5wLt2VcR7mJd4sYf9GaF", kBucket, 403, "SignatureDoesNotMatch",
         "The request signature we calculated does not match"},
        {kSecret, "99999999999999999999999", 404, "NoSuchBucket", "The specified bucket does not exist."},
    };
    const fs::path file = make_file("rec.bin", 50000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_code);
        aos_status_t* s = put(file, "rec.bin", c.secret, c.bucket);
        EXPECT_FALSE(aos_status_is_ok(s));
        EXPECT_EQ(s->code, c.code);
        EXPECT_EQ(str(s->error_code), c.error_code);
        EXPECT_EQ(str(s->error_msg).rfind(c.message_start, 0), 0u) << str(s->error_msg);
        EXPECT_FALSE(str(s->req_id).empty());
        EXPECT_FALSE(fs::exists(stored("rec.bin")));
    }
}

TEST_F(OssPut, CrcMismatchFails)
{
    m_server->set_fault(ossserver::Fault::WrongCrc);
    aos_status_t* s = put(make_file("rec.bin", 12345), "rec.bin");
    EXPECT_FALSE(aos_status_is_ok(s));
    EXPECT_EQ(s->code, AOSE_CRC_INCONSISTENT_ERROR);
    EXPECT_EQ(str(s->error_code), "CrcInconsistentError");
    EXPECT_FALSE(str(s->error_msg).empty());
}

// With the CRC check switched off in the controller the same reply is a success.
TEST_F(OssPut, CrcCheckFollowsTheController)
{
    m_server->set_fault(ossserver::Fault::WrongCrc);
    aos_http_request_options_t http = aos_default_http_request_options;
    http.enable_crc = 0;
    EXPECT_TRUE(aos_status_is_ok(put(make_file("rec.bin", 12345), "rec.bin", kSecret, kBucket, &http)));
}

// Failures on this side: negative codes, "HttpIoError" or the file's error, and a message.
TEST_F(OssPut, LocalAndTransportFailuresGiveNegativeCodes)
{
    const fs::path file = make_file("rec.bin", 200000);

    aos_status_t* s = put(m_dir / "missing.bin", "missing.bin");
    EXPECT_EQ(s->code, AOSE_OPEN_FILE_ERROR);
    EXPECT_EQ(str(s->error_code), "OpenFileFail");

    m_server->set_fault(ossserver::Fault::Drop);
    s = put(file, "rec.bin");
    EXPECT_EQ(s->code, AOSE_CONNECTION_FAILED) << str(s->error_msg);
    EXPECT_EQ(str(s->error_code), "HttpIoError");
    EXPECT_FALSE(str(s->error_msg).empty());

    m_server.reset();  // nothing listens on the port any more
    s = put(file, "rec.bin");
    EXPECT_EQ(s->code, AOSE_FAILED_CONNECT) << str(s->error_msg);
    EXPECT_EQ(str(s->error_code), "HttpIoError");
    EXPECT_FALSE(str(s->error_msg).empty());
}

// The file is cut short while it is being sent: the put fails as a read
// error instead of sending fewer bytes than it announced.
fs::path g_shrink_path;
void shrink_file(int64_t, int64_t) { fs::resize_file(g_shrink_path, 0); }

TEST_F(OssPut, FileCutShortDuringTheUploadFails)
{
    g_shrink_path = make_file("rec.bin", 1 << 20);
    m_progress = shrink_file;
    aos_status_t* s = put(g_shrink_path, "rec.bin");
    EXPECT_EQ(s->code, AOSE_FILE_READ_ERROR) << str(s->error_msg);
    EXPECT_EQ(str(s->error_code), "ReadFileFail");
}

TEST_F(OssPut, StalledServiceHitsTheLowSpeedLimit)
{
    const aos_http_request_options_t& d = aos_default_http_request_options;
    EXPECT_EQ(d.speed_limit, 1024);
    EXPECT_EQ(d.speed_time, 15);
    EXPECT_EQ(d.dns_cache_timeout, 60);
    EXPECT_EQ(d.connect_timeout, 10);
    EXPECT_EQ(d.max_memory_size, 1LL << 30);

    m_server->set_fault(ossserver::Fault::Stall);
    aos_http_request_options_t http = d;
    http.speed_time = 1;  // the default 15 s would only make the test slow
    aos_status_t* s = put(make_file("rec.bin", 512), "rec.bin", kSecret, kBucket, &http);
    EXPECT_EQ(s->code, AOSE_REQUEST_TIMEOUT) << str(s->error_msg);
    EXPECT_EQ(str(s->error_code), "HttpIoError");
}

// A put runs on its own thread; another thread cancels its controller once
// the exchange has reached the point the case names. The put ends cancelled
// while the service still waits for most of the body; the service stores
// nothing of it, and the object stored before under that name stays whole.
std::atomic<int> g_progress_calls{0};
void count_progress(int64_t, int64_t) { ++g_progress_calls; }

TEST_F(OssPut, CancellingTheControllerEndsThePutEarly)
{
    struct Case {
        const char* what;
        ossserver::Fault fault;
        bool cancel_before_start;
    };
    const Case cases[] = {
        {"cancelled before the put starts", ossserver::Fault::None, true},
        {"service stalls after the headers", ossserver::Fault::Stall, false},
        {"body flows at a slow uplink's pace", ossserver::Fault::Slow, false},
    };
    constexpr std::size_t kSize = 32615174;  // a recording
    const fs::path file = make_file("rec.bin", kSize);
    const fs::path earlier = make_file("earlier.bin", 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir / "store" / kBucket);
        m_server.emplace(ossserver::Options{(m_dir / "store").string(), kBucket, kKeyId, kSecret, 0});
        ASSERT_TRUE(m_server->start());
        m_endpoint = "http://127.0.0.1:" + std::to_string(m_server->port());
        m_ctl = nullptr;
        ASSERT_EQ(put(earlier, "rec.bin")->code, 200);
        m_server->set_fault(c.fault);
        g_progress_calls = 0;
        m_progress = count_progress;
        m_ctl = aos_http_controller_create(m_pool, 0);
        EXPECT_FALSE(aos_http_controller_is_cancelled(m_ctl));

        if (c.cancel_before_start)
            aos_http_controller_cancel(m_ctl);
        aos_status_t* s = nullptr;
        std::thread putter([&] { s = put(file, "rec.bin"); });
        if (!c.cancel_before_start) {
            // The service has the request and the layer is sending the body.
            ASSERT_TRUE(wait_until([&] { return m_server->last_request().method == "PUT" && g_progress_calls > 0; }));
            aos_http_controller_cancel(m_ctl);
            aos_http_controller_cancel(m_ctl);  // a second time changes nothing
        }
        putter.join();
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(aos_http_controller_is_cancelled(m_ctl));
        EXPECT_EQ(s->code, AOSE_REQUEST_CANCELLED) << str(s->error_code) << " " << str(s->error_msg);
        EXPECT_EQ(str(s->error_code), "RequestCancelled");
        EXPECT_FALSE(str(s->error_msg).empty());

        if (c.cancel_before_start) {
            EXPECT_EQ(g_progress_calls.load(), 0);
            EXPECT_EQ(m_server->last_body().length, 4096) << "a body came after the earlier object's";
        } else {
            // The service was owed body bytes when the exchange ended (a hung
            // service only learns of it when it is stopped itself).
            m_server->stop();
            const ossserver::BodyOutcome body = m_server->last_body();
            EXPECT_EQ(body.length, static_cast<long long>(kSize));
            EXPECT_LT(body.received, body.length);
        }
        EXPECT_TRUE(read_all(stored("rec.bin")) == read_all(earlier)) << "the object stored before was touched";
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "store" / kBucket), fs::directory_iterator()), 1)
            << "something of the cut-off body was left beside it";
    }
    m_ctl = nullptr;
}

TEST_F(OssPut, IncompleteOptionsAreRefused)
{
    oss_request_options_t* options = oss_request_options_create(m_pool);
    aos_string_t b, o, f;
    aos_str_set(&b, kBucket);
    aos_str_set(&o, "x");
    aos_str_set(&f, "x");
    aos_status_t* s = oss_do_put_object_from_file(options, &b, &o, &f, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(s->code, AOSE_INVALID_ARGUMENT);
}

}  // namespace

// What is read of a reply is bounded: a reply body or headers beyond 64 KiB
// end the put as too large, whatever the controller would allow.
TEST_F(OssPut, RepliesBeyondTheBoundsFail)
{
    const fs::path file = make_file("rec.bin", 5000);
    for (auto fault : {ossserver::Fault::LongBody, ossserver::Fault::LongHead}) {
        m_server->set_fault(fault);
        aos_status_t* s = put(file, "rec.bin");
        EXPECT_EQ(s->code, AOSE_OVER_MEMORY) << str(s->error_msg);
        EXPECT_EQ(str(s->error_code), "HttpIoError");
        EXPECT_NE(str(s->error_msg).find("larger than allowed"), std::string::npos) << str(s->error_msg);
    }
}

// A 2xx reply without the service's CRC-64 is a success that nothing could
// check: the reply headers show the missing header to the caller.
TEST_F(OssPut, ReplyWithoutCrcIsASuccess)
{
    m_server->set_fault(ossserver::Fault::NoCrc);
    const fs::path file = make_file("rec.bin", 12345);
    aos_status_t* s = put(file, "rec.bin");
    EXPECT_TRUE(aos_status_is_ok(s)) << s->code;
    ASSERT_NE(m_resp_headers, nullptr);
    EXPECT_EQ(apr_table_get(m_resp_headers, "x-oss-hash-crc64ecma"), nullptr);
    EXPECT_NE(apr_table_get(m_resp_headers, "ETag"), nullptr);
    EXPECT_EQ(read_all(stored("rec.bin")), read_all(file));
}

// A file opened by the caller goes out whole from its start, whatever its
// offset and whatever its path names by then.
TEST_F(OssPut, AnOpenFileIsSentFromItsStart)
{
    const fs::path file = make_file("rec.bin", 300000);
    const std::string bytes = read_all(file);
    apr_file_t* f = nullptr;
    ASSERT_EQ(apr_file_open(&f, file.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, m_pool), APR_SUCCESS);
    apr_off_t at = 1000;
    ASSERT_EQ(apr_file_seek(f, APR_SET, &at), APR_SUCCESS);
    fs::remove(file);
    make_file("rec.bin", 10);  // another file now stands at the path

    oss_request_options_t* options = oss_request_options_create(m_pool);
    options->config = static_cast<oss_config_t*>(apr_pcalloc(m_pool, sizeof(oss_config_t)));
    aos_str_set(&options->config->endpoint, apr_pstrdup(m_pool, m_endpoint.c_str()));
    aos_str_set(&options->config->access_key_id, kKeyId);
    aos_str_set(&options->config->access_key_secret, kSecret);
    options->ctl = aos_http_controller_create(m_pool, 0);
    aos_string_t b, o;
    aos_str_set(&b, kBucket);
    aos_str_set(&o, "opened.bin");
    aos_status_t* s =
        oss_do_put_object_from_open_file(options, &b, &o, f, nullptr, nullptr, record_progress, nullptr, nullptr);
    apr_file_close(f);
    EXPECT_TRUE(aos_status_is_ok(s)) << s->code << " " << str(s->error_msg);
    EXPECT_EQ(read_all(stored("opened.bin")), bytes);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), std::make_pair(int64_t{300000}, int64_t{300000}));

    EXPECT_EQ(
        oss_do_put_object_from_open_file(options, &b, &o, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)->code,
        AOSE_INVALID_ARGUMENT);
}
