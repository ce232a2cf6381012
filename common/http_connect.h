#pragma once
// A minimal HTTP/1.0 client on BSD sockets, for the upload notification: one
// GET to port 80, the reply read until the server closes, and only logged
// (through "main_log") and echoed to standard output. Nothing is reported to
// the caller. Blocks for at most the connect time plus 3000 ms per silent read.

#include <string>

class HttpConnect {
public:
    // Sends "GET <path>?<query> HTTP/1.0" with Host, User-Agent and
    // "Connection:close" headers. Path and query go out unchanged (no
    // percent-encoding); the "?" is written also for an empty query.
    void getData(std::string host, std::string path, std::string query);

    // One exchange with host (a dotted IPv4 address or a name; its first IPv4
    // address is used) on port 80: sends request, reads the reply.
    void socketHttp(std::string host, std::string request);

    // Bytes of a reply that are kept; more are not read.
    static constexpr size_t kReplyLimit = 1048576 - 1;
};
