#include "common/http_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/ipv4_address.h"
#include "common/main_log.h"

namespace {

constexpr unsigned short kHttpPort = 80;
constexpr int kTimeoutMs = 3000;
constexpr size_t kReadSize = 1024;

}  // namespace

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kHttpPort);
    // A host that does not resolve fails like a refused connection.
    if (fd < 0 || !ResolveIpv4(host, addr.sin_addr) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::cout << "connection error!" << std::endl;
        if (fd >= 0)
            ::close(fd);
        return;
    }

    std::cout << request << std::endl;
    // MSG_NOSIGNAL: a peer that has gone must not end the program with SIGPIPE.
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::vector<char> reply(kReplyLimit + 1, '\0');
    size_t received = 0;
    while (received < kReplyLimit) {
        const size_t want = std::min(kReadSize, kReplyLimit - received);
        const ssize_t n = ::recv(fd, reply.data() + received, want, 0);
        if (n == 0) {
            MAINLOG_INFO(L"HttpConnect::socketHttp 没有回包");
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            MAINLOG_INFO(L"HttpConnect::socketHttp 接收回包出错, code:" << errno);
            break;
        }
        received += static_cast<size_t>(n);
    }
    ::close(fd);

    if (received != 0) {
        // The buffer was zeroed and keeps a NUL after the last byte: the
        // reply is text up to its first NUL.
        const std::string text(reply.data());
        std::cout << text << std::endl;
        MAINLOG_INFO(L"HttpConnect::socketHttp 回复内容:" << text);
    }
}
