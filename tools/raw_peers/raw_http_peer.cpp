#include "tools/raw_peers/raw_http_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// Waits for fd to become readable, giving up when stop is set.
bool WaitReadable(int fd, const std::atomic<bool>& stop)
{
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

}  // namespace

RawHttpPeer::RawHttpPeer(std::uint16_t port, Answer answer, std::string reply)
    : m_answer(answer), m_reply(std::move(reply))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 4) != 0) {
        ::close(m_listen);
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    m_thread = std::thread(&RawHttpPeer::Serve, this);
}

RawHttpPeer::~RawHttpPeer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::string RawHttpPeer::Request()
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_haveRequest; });
    return m_request;
}

void RawHttpPeer::Serve()
{
    if (!WaitReadable(m_listen, m_stop))
        return;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(client, m_stop)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(m_mutex);
        m_request = request;
        m_haveRequest = true;
    }
    m_cv.notify_all();

    if (m_answer == Answer::Silence) {
        while (!m_stop && WaitReadable(client, m_stop) && ::recv(client, buf, sizeof buf, 0) > 0) {}
    } else if (m_answer == Answer::Drip) {
        for (size_t sent = 0; sent < m_reply.size() && !m_stop; ++sent) {
            if (::send(client, m_reply.data() + sent, 1, MSG_NOSIGNAL) != 1)
                break;
            for (int slice = 0; slice < 10 && !m_stop; ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else {
        for (size_t sent = 0; sent < m_reply.size();) {
            const ssize_t n = ::send(client, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        if (m_answer == Answer::ResetAfter) {
            const linger reset{1, 0};  // close sends RST instead of FIN
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    ::close(client);
}
