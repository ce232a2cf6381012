#pragma once
// An SNTP server on <address>:<port> that answers with a chosen transmit
// timestamp, leap indicator, stratum and reference id, a malformed datagram,
// a reply in the wrong mode, or not at all.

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
    struct Answer {
        Kind kind = Kind::Time;
        std::uint32_t seconds = 0;   // NTP seconds since 1900
        std::uint32_t fraction = 0;  // units of 2^-32 s
        std::uint8_t leap = 0;       // leap indicator, 3: not synchronised
        std::uint8_t stratum = 2;    // 0: kiss-of-death, 16: not synchronised
        char referenceId[5] = "";    // up to 4 ASCII bytes, a kiss code at stratum 0
    };

    // Throws std::runtime_error when the address cannot be bound.
    explicit SntpResponder(const std::string& address, Answer answer, std::uint16_t port = 123);
    ~SntpResponder();
    SntpResponder(const SntpResponder&) = delete;
    SntpResponder& operator=(const SntpResponder&) = delete;

    void SetAnswer(Answer answer);
    // Every datagram received so far, in order.
    std::vector<std::vector<std::uint8_t>> Requests() const;

    // NTP seconds for a time in seconds since 1970 (wrapping into the next era
    // after 2036, as the protocol does).
    static std::uint32_t NtpSeconds(std::int64_t unixSeconds);

private:
    void Serve();

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::thread m_thread;
};
