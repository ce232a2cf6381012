/*
 * A loopback HTTP server that runs on one background thread. The constructor binds and listens,
 * then Serve polls the listening socket, accepts one connection at a time and hands it to Answer,
 * which closes it after one reply. Answer reads up to the end of the headers, records the request
 * line and looks up the target's route. It then writes a reply shaped by TestHttpReply: possibly
 * without a length, dripped byte by byte, or cut short with a reset. Route and RequestLines share
 * the routes and the request log with the server thread through one mutex. The destructor sets the
 * stop flag and joins the thread before closing the socket.
 */
#include "tools/testing/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a peer that has gone
// into a failed send rather than a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TestHttpServer::TestHttpServer(std::uint16_t port)
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets a later test bind the same port while connections of an earlier server
    // still sit in TIME_WAIT.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 8) != 0) {
        close(m_listen);
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    m_thread = std::thread(&TestHttpServer::Serve, this);
}

TestHttpServer::~TestHttpServer()
{
    // Serve sees the flag within one 50 ms poll, and Pause within 20 ms while dripping, so the
    // join returns promptly; the listening socket is closed only after the thread is done with it.
    m_stop = true;
    m_thread.join();
    close(m_listen);
}

void TestHttpServer::Route(const std::string& target, TestHttpReply reply)
{
    std::lock_guard lock(m_mutex);
    m_routes[target] = std::move(reply);
}

std::vector<std::string> TestHttpServer::RequestLines() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void TestHttpServer::Serve()
{
    while (!m_stop) {
        pollfd pfd{m_listen, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Answer(client);
        close(client);
    }
}

bool TestHttpServer::Pause(std::chrono::milliseconds time) const
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (!m_stop) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

void TestHttpServer::Answer(int client)
{
    std::string request;
    char chunk[4096];
    // Reads until the blank line that ends the headers; any body is ignored. A client that closes
    // first gets no reply, and its request line is not recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // The target lies between the first and last spaces: "GET /a?b=c HTTP/1.1" gives "/a?b=c". A
    // line with fewer than two spaces gives an empty target.
    const std::string target =
        first != std::string::npos && last > first ? line.substr(first + 1, last - first - 1) : "";

    TestHttpReply reply{404, "not found\n"};
    {
        // The reply is copied under the lock, so Route may change the routes while this connection
        // is answered.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(line);
        if (auto it = m_routes.find(target); it != m_routes.end())
            reply = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    if (reply.sendLength)
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!reply.location.empty())
        head += "Location: " + reply.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!SendAll(client, head.data(), head.size()))
        return;
    // dropAfter defaults to the largest size_t, so by default the whole body goes out; a 10-byte
    // body with dropAfter 4 sends 4 bytes.
    const std::size_t bodyBytes = std::min(reply.body.size(), reply.dropAfter);
    // Small pieces, so that a client sees the body arrive in several blocks.
    const bool drip = reply.dripEvery.count() > 0;
    const std::size_t piece = drip ? 1 : 16384;
    // When dripping, each piece is one byte, with a pause before every byte but the first: 3 bytes
    // at 100 ms take about 200 ms.
    for (std::size_t sent = 0; sent < bodyBytes; sent += piece) {
        if (drip && sent > 0 && !Pause(reply.dripEvery))
            return;
        if (!SendAll(client, reply.body.data() + sent, std::min(piece, bodyBytes - sent)))
            return;
    }
    if (bodyBytes < reply.body.size()) {
        // Reset rather than an orderly close: the body is cut off.
        linger hard{1, 0};
        // A zero linger timeout makes the close in Serve send a reset instead of an orderly end.
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
}
