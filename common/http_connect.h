#pragma once
// A minimal HTTP/1.0 client on BSD sockets, for the upload notification: one
// GET to port 80, the reply read until the server closes, and only logged
// (through "main_log") and echoed to standard output, both bounded
// (BoundedText) to its first bytes and its length. Nothing is reported to
// the caller. Blocks for at most kDeadlineMs in all: no single wait (connect,
// send, a silent read) may exceed kCallTimeoutMs nor what is left of it.

#include <string>
#include <string_view>

class HttpConnect {
public:
    // Sends "GET <path>?<query> HTTP/1.0" with Host, User-Agent and
    // "Connection:close" headers. Path and query go out as given: the caller
    // encodes what it puts into them (EncodeQueryValue); the "?" is written
    // also for an empty query.
    void getData(std::string host, std::string path, std::string query);

    // One exchange with host (a dotted IPv4 address or a name; its first IPv4
    // address is used) on port 80: sends request, reads the reply. A reply
    // whose status is not 2xx has its status line logged on its own.
    void socketHttp(std::string host, std::string request);

    // value with every byte outside A-Z a-z 0-9 - _ . ~ written as %XX
    // (upper-case hex), ready to stand after "name=" in a query.
    static std::string EncodeQueryValue(std::string_view value);

    // Bytes of a reply that are kept; more are not read.
    static constexpr size_t kReplyLimit = 1048576 - 1;
    // Limit of each wait: connect, send, one read without data.
    static constexpr int kCallTimeoutMs = 3000;
    // Limit of the whole exchange, connect to the last read.
    static constexpr int kDeadlineMs = 5000;
};
