// Runs inside a private network namespace (port 80 is ours there): nginx for a
// real server, RawHttpPeer for exact bytes, silence and resets.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/bounded_text.h"
#include "common/http_connect.h"
#include "common/tests/log_capture.h"
#include "tools/raw_peers/raw_http_peer.h"
#include "tools/testing/nginx_server.h"

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kAgent =
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) Gecko/20100401 Firefox/3.6.3\r\n";
const std::string kPath = "/kestrinCloudMvc/kestrin/addFile2";

std::string Expected(const std::string& host, const std::string& target)
{
    return "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n" + kAgent + "Connection:close\r\n\r\n";
}

struct Outcome {
    std::vector<std::string> log;
    std::string out;
};

template <class F>
Outcome Capture(F&& call)
{
    CLogCapture capture;
    ::testing::internal::CaptureStdout();
    call();
    Outcome o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.log = capture.Messages();
    return o;
}

TEST(HttpConnect, SendsTheRequestBytesExactlyAndLogsTheReply)
{
    const struct {
        std::string host, path, query, target;
    } cases[] = {
        {"127.0.0.1", kPath, "fileName=X_Y_Z_202403050709.bin", kPath + "?fileName=X_Y_Z_202403050709.bin"},
        {"127.0.0.1", kPath, "", kPath + "?"},
        // Sent as given, the value encoded by the caller; the Host header is
        // the text given.
        {"localhost", kPath, "fileName=" + HttpConnect::EncodeQueryValue("名 1&%41\r\n.bin"),
         kPath + "?fileName=%E5%90%8D%201%26%2541%0D%0A.bin"},
    };
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n已收到";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawHttpPeer peer(80, RawHttpPeer::Answer::Reply, reply);
        const Outcome o = Capture([&] { HttpConnect().getData(c.host, c.path, c.query); });
        const std::string request = Expected(c.host, c.target);
        EXPECT_EQ(peer.Request(), request);
        EXPECT_THAT(o.log, ElementsAre("HttpConnect::getData 请求内容:" + request, "HttpConnect::socketHttp 没有回包",
                                       "HttpConnect::socketHttp 回复内容:" + reply));
        EXPECT_EQ(o.out, request + "\n" + reply + "\n");
    }
}

TEST(HttpConnect, EncodeQueryValueKeepsOnlyUnreservedBytes)
{
    const struct {
        std::string value, encoded;
    } cases[] = {
        {"SN20240305000001_VEND0001_USER0001_202403050709.bin", "SN20240305000001_VEND0001_USER0001_202403050709.bin"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b&c=d%41+e", "a%20b%26c%3Dd%2541%2Be"},
        {"名", "%E5%90%8D"},
        {std::string("\r\n\0/?#\\\x7f\xff", 9), "%0D%0A%00%2F%3F%23%5C%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpConnect::EncodeQueryValue(c.value), c.encoded) << c.value;
}

// nginx takes the notification, also of names with blanks, "&", "%" and
// non-ASCII bytes, once they are encoded.
TEST(HttpConnect, NginxSeesTheNotificationRequestLine)
{
    const fs::path www = fs::absolute("www");
    fs::create_directories(www / "kestrinCloudMvc/kestrin");
    std::ofstream(www / "kestrinCloudMvc/kestrin/addFile2") << "ok\n";
    NginxServer nginx(www, 80);

    const struct {
        std::string name, line;
    } cases[] = {
        {"A_B_C_202403050709.bin", "GET /kestrinCloudMvc/kestrin/addFile2?fileName=A_B_C_202403050709.bin HTTP/1.0"},
        {"SN 1&x%41_名_C_202403050709.bin",
         "GET /kestrinCloudMvc/kestrin/addFile2?fileName=SN%201%26x%2541_%E5%90%8D_C_202403050709.bin HTTP/1.0"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Capture(
            [&] { HttpConnect().getData("127.0.0.1", kPath, "fileName=" + HttpConnect::EncodeQueryValue(c.name)); });
        lines.push_back(c.line);
        ASSERT_EQ(o.log.size(), 3u);
        EXPECT_EQ(o.log[1], "HttpConnect::socketHttp 没有回包");
        EXPECT_THAT(o.log[2], StartsWith("HttpConnect::socketHttp 回复内容:HTTP/1.1 200 OK\r\n"));
        EXPECT_THAT(o.log[2], HasSubstr("\r\n\r\nok\n"));
    }
    EXPECT_EQ(nginx.RequestLines(), lines);
}

// A refusal is logged with its status line on a line of its own; any 2xx
// is not.
TEST(HttpConnect, ANon2xxReplyHasItsStatusLineLogged)
{
    const struct {
        std::string reply;
        std::string logged;  // empty: no such line
    } cases[] = {
        {"HTTP/1.1 400 Bad Request\r\nServer: nginx\r\n\r\n<html>", "HTTP/1.1 400 Bad Request"},
        {"HTTP/1.0 503 Service Unavailable\r\n\r\n", "HTTP/1.0 503 Service Unavailable"},
        {"not http at all\nsecond line", "not http at all"},
        {"HTTP/1.0 204 No Content\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\n\r\nok", ""},
    };
    const std::string prefix = "HttpConnect::socketHttp 通知未被接受 状态行:";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        RawHttpPeer peer(80, RawHttpPeer::Answer::Reply, c.reply);
        const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "fileName=f.bin"); });
        ASSERT_GE(o.log.size(), 3u);
        EXPECT_EQ(o.log[2], "HttpConnect::socketHttp 回复内容:" + c.reply);
        if (c.logged.empty())
            EXPECT_EQ(o.log.size(), 3u);
        else
            EXPECT_THAT(o.log, ElementsAre(_, _, _, prefix + c.logged));
    }
}

// A server that drips its reply keeps every single read short of the
// per-read limit; the exchange still ends at its overall deadline, with
// what came until then logged.
TEST(HttpConnect, ADrippingServerIsCutOffAtTheDeadline)
{
    const std::string reply = "a reply that never ends " + std::string(100, 'x');
    RawHttpPeer peer(80, RawHttpPeer::Answer::Drip, reply);
    const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "fileName=f.bin"); });
    ASSERT_EQ(o.log.size(), 4u);
    EXPECT_EQ(o.log[1], "HttpConnect::socketHttp 接收回包出错, code:" + std::to_string(ETIMEDOUT));
    const std::string prefix = "HttpConnect::socketHttp 回复内容:";
    ASSERT_THAT(o.log[2], StartsWith(prefix));
    const std::string got = o.log[2].substr(prefix.size());
    // Two bytes a second for the deadline's five seconds, give or take.
    EXPECT_GE(got.size(), 5u);
    EXPECT_LT(got.size(), reply.size() / 2);
    EXPECT_EQ(got, reply.substr(0, got.size()));
    EXPECT_EQ(o.log[3], "HttpConnect::socketHttp 通知未被接受 状态行:" + got);
}

TEST(HttpConnect, SilenceAndResetsEndTheReadWithTheErrorCode)
{
    {
        RawHttpPeer silent(80, RawHttpPeer::Answer::Silence);
        const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "fileName=f.bin"); });
        ASSERT_EQ(o.log.size(), 2u);
        EXPECT_EQ(o.log[1], "HttpConnect::socketHttp 接收回包出错, code:" + std::to_string(EAGAIN));
    }
    {
        const std::string partial = "HTTP/1.0 200 OK\r\nContent-Le";
        RawHttpPeer reset(80, RawHttpPeer::Answer::ResetAfter, partial);
        const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "fileName=f.bin"); });
        EXPECT_THAT(o.log, ElementsAre(StartsWith("HttpConnect::getData"),
                                       "HttpConnect::socketHttp 接收回包出错, code:" + std::to_string(ECONNRESET),
                                       "HttpConnect::socketHttp 回复内容:" + partial));
    }
}

TEST(HttpConnect, NoServerOrNoAddressIsAConnectionErrorWithoutLogLine)
{
    for (const char* host : {"127.0.0.1", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        const Outcome o = Capture([&] { HttpConnect().getData(host, kPath, "fileName=f.bin"); });
        EXPECT_EQ(o.out, "connection error!\n");
        EXPECT_THAT(o.log, ElementsAre(StartsWith("HttpConnect::getData 请求内容:")));
    }
}

// Replies longer than one read arrive whole; past the buffer they are cut,
// never written beyond it. The log and standard output get only the first
// bytes of a long reply and its length.
TEST(HttpConnect, LongRepliesAreJoinedAndBounded)
{
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string request = Expected("127.0.0.1", kPath + "?q");
    const struct {
        size_t size;
        std::string shownTail;  // after the first kBoundedTextBytes; empty: the whole reply
    } cases[] = {
        {1500, ""},
        {kBoundedTextBytes, ""},
        {kBoundedTextBytes + 1, "... (2049 bytes)"},
        {1048576, "... (1048575 bytes)"},  // one byte is the buffer's terminator
        {HttpConnect::kReplyLimit + 5000, "... (1048575 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string reply = head;
        for (size_t i = reply.size(); i < c.size; ++i)
            reply.push_back(static_cast<char>('a' + i % 26));
        RawHttpPeer peer(80, RawHttpPeer::Answer::Reply, reply);
        const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "q"); });
        const std::string shown = c.shownTail.empty() ? reply : reply.substr(0, kBoundedTextBytes) + c.shownTail;
        ASSERT_FALSE(o.log.empty());
        EXPECT_EQ(o.log.back(), "HttpConnect::socketHttp 回复内容:" + shown);
        EXPECT_EQ(o.out, request + "\n" + shown + "\n");
    }
    // A status line that never ends is bounded on its line too.
    const std::string endless = "HTTP/1.0 " + std::string(1048576, '5');
    RawHttpPeer peer(80, RawHttpPeer::Answer::Reply, endless);
    const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "q"); });
    const std::string shown = endless.substr(0, kBoundedTextBytes) + "... (1048575 bytes)";
    // The buffer is full before the server closes: no "没有回包" line.
    EXPECT_THAT(o.log, ElementsAre(_, "HttpConnect::socketHttp 回复内容:" + shown,
                                   "HttpConnect::socketHttp 通知未被接受 状态行:" + shown));
}

// The reply is handled as text: it ends at its first NUL byte, so no NUL
// reaches the log file or standard output.
TEST(HttpConnect, ReplyTextEndsAtItsFirstNul)
{
    const std::string head = "HTTP/1.0 200 OK\r\n\r\nok";
    RawHttpPeer peer(80, RawHttpPeer::Answer::Reply, head + std::string(1, '\0') + "tail");
    const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "q"); });
    ASSERT_FALSE(o.log.empty());
    EXPECT_EQ(o.log.back(), "HttpConnect::socketHttp 回复内容:" + head);
    EXPECT_EQ(o.out, Expected("127.0.0.1", kPath + "?q") + "\n" + head + "\n");
}

}  // namespace
