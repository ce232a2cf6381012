#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for replies that a regular server will
// not give: a body without a length, a connection dropped in the middle of the
// body. One connection at a time; every request gets one reply, then the
// connection is closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TestHttpReply {
    int status = 200;
    std::string body;
    // Without a Content-Length the body ends when the connection closes.
    bool sendLength = true;
    // The connection is closed after this many bytes of the body.
    std::size_t dropAfter = std::numeric_limits<std::size_t>::max();
    // Sent as a Location header when not empty.
    std::string location = "";
    // When not zero, the body goes out one byte at a time, this long apart
    // (a server that drips its reply).
    std::chrono::milliseconds dripEvery{0};
};

class TestHttpServer {
public:
    // Listens at once; throws std::runtime_error when the port cannot be bound.
    explicit TestHttpServer(std::uint16_t port);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // The reply for a request target (path and query exactly as sent). Other
    // targets get 404.
    void Route(const std::string& target, TestHttpReply reply);

    // The request lines received so far, e.g. "GET /a?b=c HTTP/1.1".
    std::vector<std::string> RequestLines() const;

private:
    void Serve();
    void Answer(int client);
    // Waits; false when the server is stopping meanwhile.
    bool Pause(std::chrono::milliseconds time) const;

    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, TestHttpReply> m_routes;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
