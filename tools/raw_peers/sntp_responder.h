#pragma once
// An SNTP server on <address>:<port> that answers with a chosen transmit
// timestamp, leap indicator, stratum and reference id, a malformed datagram,
// a reply in the wrong mode, or not at all. It may send decoys from its own
// address and port before each answer, and hold its answers until told.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SntpResponder {
public:
    enum class Kind {
        Time,        // a 48-byte server reply carrying seconds and fraction
        Short,       // a 10-byte datagram
        ClientMode,  // 48 bytes in client mode (3) with a transmit time
        Silent,      // no reply
    };
    // What the reply carries as its originate timestamp.
    enum class Originate {
        Echo,     // the request's transmit timestamp, as a server does
        Zero,     // nothing
        Flipped,  // the request's transmit timestamp with its lowest bit flipped
    };
    struct Answer {
        Kind kind = Kind::Time;
        std::uint32_t seconds = 0;   // NTP seconds since 1900
        std::uint32_t fraction = 0;  // units of 2^-32 s
        std::uint8_t leap = 0;       // leap indicator, 3: not synchronised
        std::uint8_t stratum = 2;    // 0: kiss-of-death, 16: not synchronised
        char referenceId[5] = "";    // up to 4 ASCII bytes, a kiss code at stratum 0
        Originate originate = Originate::Echo;
    };

    // Throws std::runtime_error when the address cannot be bound.
    explicit SntpResponder(const std::string& address, Answer answer, std::uint16_t port = 123);
    ~SntpResponder();
    SntpResponder(const SntpResponder&) = delete;
    SntpResponder& operator=(const SntpResponder&) = delete;

    void SetAnswer(Answer answer);
    // Sent, in order, before the answer to each request.
    void SetDecoys(std::vector<Answer> decoys);
    // While held, requests are kept unanswered; Release() answers them.
    void Hold();
    void Release();

    // Every datagram received so far, in order.
    std::vector<std::vector<std::uint8_t>> Requests() const;
    // The port the last request came from; 0 before the first.
    std::uint16_t LastClientPort() const;

    // NTP seconds for a time in seconds since 1970 (wrapping into the next era
    // after 2036, as the protocol does).
    static std::uint32_t NtpSeconds(std::int64_t unixSeconds);
    // The datagram a server with this answer sends to request.
    static std::vector<std::uint8_t> ReplyBytes(const Answer& answer, const std::vector<std::uint8_t>& request);
    // A reply carrying originate as it stands, as a forger that has not seen
    // the request makes it.
    static std::vector<std::uint8_t> ForgedReplyBytes(const Answer& answer, std::uint64_t originate);

private:
    struct Pending {
        sockaddr_in from;
        std::vector<std::uint8_t> request;
    };
    void Serve();
    void AnswerLocked(const Pending& p);

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<Answer> m_decoys;
    bool m_held = false;
    std::vector<Pending> m_pending;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::uint16_t m_lastPort = 0;
    std::thread m_thread;
};

// Sends UDP datagrams that claim to come from a server's address and port,
// through a raw socket: an off-path sender that races the server without
// seeing the request. Needs CAP_NET_RAW (root in the test's namespace).
class SntpForger {
public:
    // Throws std::runtime_error when no raw socket can be made.
    explicit SntpForger(const std::string& serverAddress, std::uint16_t serverPort = 123);
    ~SntpForger();
    SntpForger(const SntpForger&) = delete;
    SntpForger& operator=(const SntpForger&) = delete;

    // False when the datagram could not be sent.
    bool Send(const std::string& clientAddress, std::uint16_t clientPort, const std::vector<std::uint8_t>& payload);

private:
    int m_fd = -1;
    in_addr m_server{};
    std::uint16_t m_serverPort;
};
