#ifndef TOOLS_OSS_SERVER_OSS_SERVER_H
#define TOOLS_OSS_SERVER_OSS_SERVER_H

// A small object-storage server for tests: accepts signed V1 PUTs of objects
// into one bucket on 127.0.0.1, stores them under a folder and answers as the
// service does (ETag, x-oss-request-id, x-oss-hash-crc64ecma, XML errors).
// An object is stored only once its whole body has arrived: an upload cut
// off leaves nothing, and an object stored before under the name stays.
// It serves one connection at a time, one request per connection. It shares
// no code with the storage layer, so each checks the other.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ossserver {

// What the server does to the next requests, set by the test.
enum class Fault {
    None,
    WrongCrc,  // store the object but report a CRC-64 off by one
    Stall,     // read the request headers, then neither read nor answer
    Drop,      // read the request headers, then close the connection
    Slow,      // read the body at a slow uplink's pace (about 1 MB/s)
    NoCrc,     // store the object but leave x-oss-hash-crc64ecma out of the reply
    LongBody,  // read the body, then answer 500 with a 1 MiB body
    LongHead,  // read the body, then answer 200 with 1 MiB of headers
    LongXml,   // read the body, then answer 503 with an XML error of some 56 KB:
               // code, message and request id of 3018, 50000 and 3000 bytes
};

struct Options {
    std::string root;    // objects go to root/<bucket>/<object>
    std::string bucket;  // the one bucket that exists
    std::string access_key_id;
    std::string access_key_secret;
    std::uint16_t port = 0;  // 0: any free port
};

// The body of the last connection that has ended: the size its headers
// announced (-1 without Content-Length) and the bytes that arrived.
struct BodyOutcome {
    long long length = -1;
    long long received = 0;
};

// The last request line and headers seen (names lower-cased).
struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
};

class OssServer {
public:
    explicit OssServer(Options options);
    ~OssServer();
    OssServer(const OssServer&) = delete;
    OssServer& operator=(const OssServer&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread; false when binding fails.
    bool start();
    void stop();
    std::uint16_t port() const { return m_port; }
    void set_fault(Fault f) { m_fault = f; }
    Request last_request() const;
    // The body of the last connection whose handling has ended.
    BodyOutcome last_body() const;

private:
    void run();
    void serve(int fd);

    Options m_options;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<Fault> m_fault{Fault::None};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Request m_last;
    unsigned m_requests = 0;
    BodyOutcome m_last_body;
};

// CRC-64/ECMA-182 ("crc64ecma") computed bit by bit.
std::uint64_t crc64_bitwise(const void* data, std::size_t size, std::uint64_t crc = 0);

}  // namespace ossserver

#endif
