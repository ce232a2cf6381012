#pragma once
// The network-time check: a worker thread asks SNTP servers (UDP port 123)
// one after another until one answers, and reports to a window only by
// posting UM_TIME_CHECK. Mode 0 compares the answer with the PC clock and
// posts wParam 0 when they differ by more than 900 s; mode 1 sets the clock
// to it and posts wParam 1 when that fails. Nothing is posted when no server
// answers.
//
// Each request carries a new random transmit timestamp, and only a reply
// that echoes it as its originate timestamp can be the server's answer to
// it: a datagram that cannot be (too short, not in server mode, another
// originate) is dropped and the wait goes on until the receive time-out that
// began with the request, so forgeries cannot push the answer out, nor keep
// the pass waiting longer. A reply to the request still counts only when it
// is sane: one without a transmit time, from a server that says it is not
// synchronised (leap indicator 3, stratum 16 or more), a kiss-of-death
// (stratum 0) and a time before this program was built or more than kHorizon
// after that are refused like silence, and the next server is asked. Every
// refused reply is logged with the server and the reason, at most
// kLoggedRefusals lines a server and the rest counted in one more.
//
// Mode 1 sets only the time the user was asked about: its answer must stand
// as far from the PC clock as the mode-0 answer that made the window ask did,
// give or take kAgreement seconds. Otherwise nothing is set, both answers are
// logged and wParam 1 is posted.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/base/win_types.h"

class CTimeSync {
public:
    // Reads the PC clock as seconds since 1970 UTC.
    using ClockReader = std::function<std::time_t()>;
    // Sets the PC clock to a local time and milliseconds; false on failure.
    using ClockSetter = std::function<bool(const std::tm& local, int milliseconds)>;

    // The built-in server list and the system clock.
    CTimeSync();
    // Servers (host names or dotted IPv4 addresses) asked in this order; the
    // list ends at its first empty entry or after 260 entries.
    CTimeSync(std::vector<std::string> servers, ClockReader now, ClockSetter setClock);
    ~CTimeSync();
    CTimeSync(const CTimeSync&) = delete;
    CTimeSync& operator=(const CTimeSync&) = delete;

    // Starts a pass in mode 0 (compare and warn) or 1 (set the clock). A pass
    // still running is stopped first. A mode-1 pass sets the clock only to
    // agree with the last mode-0 answer that was posted as a warning.
    void Start(HWND window, int mode);

    // Ends the current pass without waiting for its thread: no further
    // server is asked and nothing more is posted or logged; a log line being
    // written is waited for. The thread owns what it uses, so it may outlive
    // this object.
    void Stop();

    // For orderly shutdown and tests: waits up to timeoutMs for the current
    // pass's thread to end; true when it has (or none was started).
    bool WaitFinished(int timeoutMs) const;

    // The mode of the pass last started and not stopped since; -1 if none.
    int Mode() const;

    // Results of one server: 0 no answer, 1 an answer whose time could not
    // be made local (mode 1), 2 done.
    enum { kNoAnswer = 0, kNoLocalTime = 1, kDone = 2 };

    // The 48 bytes sent to a server, carrying transmit (NTP format, seconds in
    // the upper half) as the transmit timestamp.
    static std::vector<std::uint8_t> RequestBytes(std::uint64_t transmit);
    // A transmit timestamp that nobody who has not seen the request can
    // guess: 64 random bits, never 0 (a reply with an empty originate must
    // never match).
    static std::uint64_t NewTransmitStamp();
    // Seconds since 1970 UTC of an NTP transmit timestamp's seconds; the era
    // that ends in 2036 maps to 1970..2036-02-07 06:28:16, later timestamps
    // continue from there up to 2106.
    static std::int64_t NetworkTimeFromNtpSeconds(std::uint32_t seconds);
    // Milliseconds of an NTP fraction (units of 2^-32 s), truncated.
    static int MillisecondsFromFraction(std::uint32_t fraction);

    // Seconds since 1970 UTC at which this program's sources were last
    // changed: no right time is earlier.
    static std::int64_t BuiltAt();
    // How long after BuiltAt() a reply may still be believed. Longer would
    // let a server that is years ahead, or a timestamp of 1 read in the
    // era after 2036, set the clock.
    static constexpr std::int64_t kHorizon = std::int64_t{1461} * 86400;  // four years
    // How far the set pass's offset from the PC clock may be from the one the
    // user agreed to: both are whole seconds, and servers differ a little.
    static constexpr std::int64_t kAgreement = 5;
    // Refused replies logged one by one for each server asked.
    static constexpr int kLoggedRefusals = 16;

    // A believed answer and the PC clock when it came, in seconds since 1970.
    struct Reading {
        std::int64_t networkTime;
        std::int64_t pcTime;
    };

    struct Pass;

private:
    std::vector<std::string> m_servers;
    ClockReader m_now;
    ClockSetter m_setClock;
    std::shared_ptr<Pass> m_pass;
    // The mode-0 answer the window last asked the user about.
    std::optional<Reading> m_asked;
};
