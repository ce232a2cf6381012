#include "common/http_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/bounded_text.h"
#include "common/ipv4_address.h"
#include "common/main_log.h"

namespace {

constexpr unsigned short kHttpPort = 80;
constexpr size_t kReadSize = 1024;

using Clock = std::chrono::steady_clock;

// The exchange's clock: each wait lasts at most the per-call limit and never
// past the overall deadline.
class Deadline {
public:
    Deadline() : m_end(Clock::now() + std::chrono::milliseconds(HttpConnect::kDeadlineMs)) {}
    int NextWaitMs() const
    {
        // Rounded up: a wait that ends before the deadline was cut by the
        // per-call limit, never by the rounding.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, HttpConnect::kCallTimeoutMs));
    }
    bool Passed() const { return Clock::now() >= m_end; }

private:
    Clock::time_point m_end;
};

// Waits for events on fd; 0 when they came, else the errno of the failure
// (EAGAIN: the per-call limit, ETIMEDOUT: the overall deadline).
int WaitFor(int fd, short events, const Deadline& deadline)
{
    for (;;) {
        const int waitMs = deadline.NextWaitMs();
        pollfd p{fd, events, 0};
        const int n = waitMs > 0 ? ::poll(&p, 1, waitMs) : 0;
        if (n > 0)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (deadline.Passed())
            return ETIMEDOUT;
        if (waitMs >= HttpConnect::kCallTimeoutMs)
            return EAGAIN;
    }
}

bool Connect(int fd, const sockaddr_in& addr, const Deadline& deadline)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS || WaitFor(fd, POLLOUT, deadline) != 0)
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

void SendAll(int fd, const std::string& data, const Deadline& deadline)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL: a peer that has gone must not end the program with SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (WaitFor(fd, POLLOUT, deadline) != 0)
                return;
        } else {
            return;
        }
    }
}

// The status code of an HTTP status line, or -1 when it is none.
int StatusCode(const std::string& line)
{
    const size_t space = line.find(' ');
    if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || line.size() < space + 4)
        return -1;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

std::string HttpConnect::EncodeQueryValue(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void HttpConnect::getData(std::string host, std::string path, std::string query)
{
    std::ostringstream request;
    request << "GET " << path << "?" << query << " HTTP/1.0\r\n"
            << "Host: " << host << "\r\n"
            << "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) "
               "Gecko/20100401 Firefox/3.6.3\r\n"
            << "Connection:close\r\n\r\n";
    MAINLOG_INFO(L"HttpConnect::getData 请求内容:" << request.str());
    socketHttp(host, request.str());
}

void HttpConnect::socketHttp(std::string host, std::string request)
{
    const Deadline deadline;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kHttpPort);
    // A host that does not resolve fails like a refused connection.
    if (fd < 0 || !ResolveIpv4(host, addr.sin_addr) || !Connect(fd, addr, deadline)) {
        std::cout << "connection error!" << std::endl;
        if (fd >= 0)
            ::close(fd);
        return;
    }

    std::cout << request << std::endl;
    SendAll(fd, request, deadline);

    std::vector<char> reply(kReplyLimit + 1, '\0');
    size_t received = 0;
    while (received < kReplyLimit) {
        const size_t want = std::min(kReadSize, kReplyLimit - received);
        const ssize_t n = ::recv(fd, reply.data() + received, want, 0);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            MAINLOG_INFO(L"HttpConnect::socketHttp 没有回包");
            break;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN && (error = WaitFor(fd, POLLIN, deadline)) == 0)
            continue;
        MAINLOG_INFO(L"HttpConnect::socketHttp 接收回包出错, code:" << error);
        break;
    }
    ::close(fd);

    if (received != 0) {
        // The buffer was zeroed and keeps a NUL after the last byte: the
        // reply is text up to its first NUL.
        const std::string text(reply.data());
        const std::string shown = BoundedText(text);
        std::cout << shown << std::endl;
        MAINLOG_INFO(L"HttpConnect::socketHttp 回复内容:" << shown);
        const std::string statusLine = text.substr(0, text.find_first_of("\r\n"));
        const int code = StatusCode(statusLine);
        if (code / 100 != 2)
            MAINLOG_ERROR(L"HttpConnect::socketHttp 通知未被接受 状态行:" << BoundedText(statusLine));
    }
}
