#include "tools/oss_server/oss_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ossserver {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string base64(const unsigned char* p, std::size_t n)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = p[i] << 16;
        if (i + 1 < n)
            v |= p[i + 1] << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string percent_decode(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool send_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string http_date()
{
    char buf[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string reply(int status, const char* reason, const std::string& request_id, const std::vector<std::string>& extra,
                  const std::string& body)
{
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    r += "Server: AliyunOSS\r\nDate: " + http_date() + "\r\n";
    r += "x-oss-request-id: " + request_id + "\r\n";
    for (const auto& h : extra)
        r += h + "\r\n";
    if (!body.empty())
        r += "Content-Type: application/xml\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

std::string error_reply(int status, const char* reason, const std::string& code, const std::string& message,
                        const std::string& request_id)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code + "</Code>\n  <Message>" +
                       message + "</Message>\n  <RequestId>" + request_id +
                       "</RequestId>\n  <HostId>127.0.0.1</HostId>\n</Error>\n";
    return reply(status, reason, request_id, {}, body);
}

// Reads from fd until the blank line ending the headers; the bytes after it
// (the start of the body) are left in rest.
bool read_head(int fd, std::string& head, std::string& rest)
{
    std::string buf;
    char chunk[4096];
    while (buf.size() < 65536) {
        std::size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buf.substr(0, end + 2);
            rest = buf.substr(end + 4);
            return true;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

std::uint64_t crc64_bitwise(const void* data, std::size_t size, std::uint64_t crc)
{
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xC96C5795D7870F42ULL & (0 - (crc & 1)));
    }
    return ~crc;
}

OssServer::OssServer(Options options) : m_options(std::move(options)) {}

OssServer::~OssServer() { stop(); }

bool OssServer::start()
{
    // Close-on-exec: programs a test starts must not keep the port open.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

void OssServer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

Request OssServer::last_request() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

BodyOutcome OssServer::last_body() const
{
    std::lock_guard lock(m_mutex);
    return m_last_body;
}

void OssServer::run()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd);
        ::close(fd);
    }
}

void OssServer::serve(int fd)
{
    BodyOutcome body;
    struct Record {  // whichever way this connection ends
        OssServer* server;
        BodyOutcome& body;
        ~Record()
        {
            std::lock_guard lock(server->m_mutex);
            server->m_last_body = body;
        }
    } record{this, body};

    std::string head, body_start;
    if (!read_head(fd, head, body_start))
        return;

    Request req;
    std::size_t eol = head.find("\r\n");
    {
        std::string line = head.substr(0, eol);
        std::size_t a = line.find(' '), b = line.rfind(' ');
        if (a == std::string::npos || b == a)
            return;
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
    }
    for (std::size_t pos = eol + 2; pos < head.size();) {
        std::size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers[lower(line.substr(0, colon))] = value;
    }
    char request_id[32];
    {
        std::lock_guard lock(m_mutex);
        m_last = req;
        std::snprintf(request_id, sizeof request_id, "5F%06X%016llX", ++m_requests,
                      static_cast<unsigned long long>(std::time(nullptr)) * 2654435761ULL);
    }

    if (auto it = req.headers.find("content-length"); it != req.headers.end())
        body.length = std::atoll(it->second.c_str());
    body.received = static_cast<long long>(body_start.size());

    const Fault fault = m_fault;
    if (fault == Fault::Drop)
        return;
    if (fault == Fault::Stall) {
        // Neither read nor answer until the client gives up or the server stops.
        while (!m_stop) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                return;
        }
        return;
    }

    // Addressing: "<bucket>.<host>" carries the bucket in the Host header,
    // a bare host (an IP address or "localhost") in the path's first segment.
    std::string host = req.headers["host"];
    if (std::size_t colon = host.rfind(':'); colon != std::string::npos)
        host.erase(colon);
    std::string path = req.target.substr(0, req.target.find('?'));
    path = percent_decode(path.empty() ? std::string() : path.substr(1));
    std::string bucket, object;
    in_addr ip{};
    if (host == "localhost" || inet_pton(AF_INET, host.c_str(), &ip) == 1) {
        std::size_t slash = path.find('/');
        bucket = path.substr(0, slash);
        object = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    } else {
        bucket = host.substr(0, host.find('.'));
        object = path;
    }

    // The body is always read, so an error reply is not lost to a reset.
    const long long length = body.length;
    std::string error;
    auto fail = [&](int status, const char* reason, const char* code, const char* message) {
        error = error_reply(status, reason, code, message, request_id);
    };
    if (req.method != "PUT") {
        fail(405, "Method Not Allowed", "MethodNotAllowed",
             "The specified method is not allowed against this resource.");
    } else if (length < 0) {
        fail(411, "Length Required", "MissingContentLength", "You must provide the Content-Length HTTP header.");
    } else if (bucket != m_options.bucket) {
        fail(404, "Not Found", "NoSuchBucket", "The specified bucket does not exist.");
    } else if (object.empty() || object.front() == '/' || object.find("..") != std::string::npos) {
        fail(400, "Bad Request", "InvalidObjectName", "The specified object is not valid.");
    } else {
        const std::string auth = req.headers["authorization"];
        const std::string prefix = "OSS " + m_options.access_key_id + ":";
        std::string to_sign = req.method + "\n" + req.headers["content-md5"] + "\n" + req.headers["content-type"] +
                              "\n" + req.headers["date"] + "\n";
        for (const auto& [name, value] : req.headers)  // std::map: sorted by name
            if (name.rfind("x-oss-", 0) == 0)
                to_sign += name + ":" + value + "\n";
        to_sign += "/" + bucket + "/" + object;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_len = 0;
        HMAC(EVP_sha1(), m_options.access_key_secret.data(), static_cast<int>(m_options.access_key_secret.size()),
             reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
        if (auth.rfind("OSS ", 0) != 0 || auth.rfind(prefix, 0) != 0) {
            fail(403, "Forbidden", "InvalidAccessKeyId",
                 "The OSS Access Key Id you provided does not exist in our records.");
        } else if (auth.substr(prefix.size()) != base64(mac, mac_len)) {
            fail(403, "Forbidden", "SignatureDoesNotMatch",
                 "The request signature we calculated does not match the signature you provided. "
                 "Check your key and signing method.");
        }
    }
    if (error.empty() && fault == Fault::LongXml)
        error = error_reply(503, "Service Unavailable", "ServiceUnavailable" + std::string(3000, 'C'),
                            std::string(50000, 'm'), std::string(3000, 'R'));

    // The body is written aside and takes the object's name only once all of
    // it has arrived, as the service stores nothing of a cut-off upload and
    // keeps the object that was there.
    std::ofstream out;
    fs::path target;
    struct Aside {
        fs::path path;
        ~Aside()
        {
            std::error_code ec;
            if (!path.empty())
                fs::remove(path, ec);
        }
    } aside;
    if (error.empty()) {
        target = fs::path(m_options.root) / bucket / object;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        aside.path = target.parent_path() / ("." + target.filename().string() + "." + request_id + ".part");
        out.open(aside.path, std::ios::binary | std::ios::trunc);
    }
    std::uint64_t crc = 0;
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    long long received = 0;
    auto take = [&](const char* p, std::size_t n) {
        received += static_cast<long long>(n);
        body.received = received;
        if (!error.empty())
            return;
        out.write(p, static_cast<std::streamsize>(n));
        crc = crc64_bitwise(p, n, crc);
        EVP_DigestUpdate(md5, p, n);
    };
    take(body_start.data(), std::min<std::size_t>(body_start.size(), static_cast<std::size_t>(std::max(length, 0LL))));
    std::vector<char> buf(fault == Fault::Slow ? 16 << 10 : 1 << 16);
    while (received < length && !m_stop) {
        ssize_t n =
            ::recv(fd, buf.data(), std::min<long long>(static_cast<long long>(buf.size()), length - received), 0);
        if (n <= 0)
            break;
        take(buf.data(), static_cast<std::size_t>(n));
        if (fault == Fault::Slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(md5, digest, &digest_len);
    EVP_MD_CTX_free(md5);
    if (received < length)
        return;  // the client went away mid-body

    if (!error.empty()) {
        send_all(fd, error);
        return;
    }
    out.close();
    std::error_code renamed;
    if (!out.fail())
        fs::rename(aside.path, target, renamed);
    if (out.fail() || renamed) {
        send_all(fd, error_reply(500, "Internal Server Error", "InternalError", "The object could not be stored.",
                                 request_id));
        return;
    }
    aside.path.clear();
    char etag[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned i = 0; i < digest_len; ++i)
        std::snprintf(etag + 2 * i, 3, "%02X", digest[i]);
    if (fault == Fault::WrongCrc)
        crc += 1;
    std::vector<std::string> headers = {std::string("ETag: \"") + etag + "\""};
    if (fault != Fault::NoCrc)
        headers.push_back("x-oss-hash-crc64ecma: " + std::to_string(crc));
    if (fault == Fault::LongHead)
        headers.insert(headers.end(), 1 << 14, "x-oss-padding: " + std::string(48, 'p'));
    if (fault == Fault::LongBody)
        send_all(fd, reply(500, "Internal Error", request_id, {}, std::string(1 << 20, 'x')));
    else
        send_all(fd, reply(200, "OK", request_id, headers, ""));
}

}  // namespace ossserver
