// Runs inside a private network namespace (port 80 is ours there): nginx for a
// real server, RawHttpPeer for exact bytes, silence and resets.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_connect.h"
#include "common/tests/log_capture.h"
#include "tools/raw_peers/raw_http_peer.h"
#include "tools/testing/nginx_server.h"

namespace fs = std::filesystem;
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
        // Sent as given: no percent-encoding, the Host header is the text given.
        {"localhost", "/a b", "fileName=名 1.bin", "/a b?fileName=名 1.bin"},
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

TEST(HttpConnect, NginxSeesTheNotificationRequestLine)
{
    const fs::path www = fs::absolute("www");
    fs::create_directories(www / "kestrinCloudMvc/kestrin");
    std::ofstream(www / "kestrinCloudMvc/kestrin/addFile2") << "ok\n";
    NginxServer nginx(www, 80);

    const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "fileName=A_B_C_202403050709.bin"); });
    EXPECT_THAT(nginx.RequestLines(),
                ElementsAre("GET /kestrinCloudMvc/kestrin/addFile2?fileName=A_B_C_202403050709.bin HTTP/1.0"));
    ASSERT_EQ(o.log.size(), 3u);
    EXPECT_EQ(o.log[1], "HttpConnect::socketHttp 没有回包");
    EXPECT_THAT(o.log[2], StartsWith("HttpConnect::socketHttp 回复内容:HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(o.log[2], HasSubstr("\r\n\r\nok\n"));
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
// never written beyond it.
TEST(HttpConnect, LongRepliesAreJoinedAndBounded)
{
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    for (size_t bodySize : {size_t{1500} - head.size(), HttpConnect::kReplyLimit + 5000}) {
        std::string reply = head;
        for (size_t i = 0; i < bodySize; ++i)
            reply.push_back(static_cast<char>('a' + i % 26));
        RawHttpPeer peer(80, RawHttpPeer::Answer::Reply, reply);
        const Outcome o = Capture([] { HttpConnect().getData("127.0.0.1", kPath, "q"); });
        const std::string kept = reply.substr(0, HttpConnect::kReplyLimit);
        ASSERT_FALSE(o.log.empty());
        EXPECT_EQ(o.log.back(), "HttpConnect::socketHttp 回复内容:" + kept) << reply.size();
    }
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
