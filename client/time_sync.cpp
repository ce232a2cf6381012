/*
 * Checks or sets the local clock from SNTP servers on a detached thread. Start copies the server
 * list, clock reader and clock setter into a shared Pass, and ThreadProc asks the servers in order
 * until one query returns kDone. In mode 0 the network time is compared with the local clock and
 * UM_TIME_CHECK with wParam 0 is posted when they differ by more than 900 s; any other mode sets
 * the clock and posts wParam 1 when that fails. Stop clears running and the window under the
 * speaking mutex, so the thread, which keeps its own reference to the Pass, can no longer post or
 * log. WaitFinished waits on the pass's finished flag.
 */
#include "client/time_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/client_messages.h"
#include "client/clock_setter.h"
#include "client/crash_handler.h"
#include "common/ipv4_address.h"
#include "common/main_log.h"
#include "server_settings.h"
#include "ui/message_bus.h"

namespace {

constexpr unsigned short kSntpPort = 123;
constexpr size_t kPacketSize = 48;
// At most this many entries of the server list are tried.
constexpr size_t kMaxServers = 260;
constexpr int kTimeoutMs = 5000;
// Seconds either way before mode 0 reports the clock as off.
constexpr std::int64_t kAllowedDiff = 900;
constexpr std::uint32_t kNtpToUnix = 2085978496u;  // 2^32 - 2208988800

// NTP fields are big-endian on the wire.
std::uint32_t ReadBe32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void SetTimeout(int fd, int option)
{
    // 5000 ms becomes 5 s and 0 µs.
    const timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Why a whole server-mode reply must not be believed; empty when it may.
std::wstring Refusal(const std::uint8_t* reply, std::int64_t networkTime)
{
    // Leap indicator is the top two bits of the first byte; stratum is the second byte.
    const int leap = reply[0] >> 6;
    const int stratum = reply[1];
    if (leap == 3)
        return L"leap=3";
    if (stratum == 0) {
        // A kiss-of-death: the reference id holds the server's ASCII code.
        std::wstring code;
        for (int i = 12; i < 16; ++i)
            code += reply[i] >= 0x20 && reply[i] < 0x7F ? static_cast<wchar_t>(reply[i]) : L'?';
        return L"stratum=0 " + code;
    }
    if (stratum >= 16)
        return L"stratum=" + std::to_wstring(stratum);
    // A time before the build, or more than kHorizon after it, is refused.
    if (networkTime < CTimeSync::BuiltAt() || networkTime > CTimeSync::BuiltAt() + CTimeSync::kHorizon)
        return L"time=" + std::to_wstring(networkTime);
    return {};
}

// Close on every way out of a query.
struct SocketGuard {
    int fd;
    ~SocketGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

// running is cleared by Stop; busy is set at the start and cleared only after every server was
// tried without a kDone, so it stays true after a success.
struct CTimeSync::Pass {
    std::atomic<bool> running{false};
    std::atomic<bool> busy{false};
    std::atomic<HWND> window{nullptr};
    std::atomic<std::int64_t> networkTime{0};
    // Result of the most recent server query.
    std::atomic<int> lastResult{0};
    int mode = 0;
    std::vector<std::string> servers;
    ClockReader now;
    ClockSetter setClock;

    mutable std::mutex lock;
    mutable std::condition_variable ended;
    // Guarded by lock; ended is signalled when it turns true.
    bool finished = false;

    // Held while the thread speaks (a log line, a message) and by Stop():
    // once Stop() has returned, nothing starts and nothing is half done,
    // so the owner, the window and the log may go.
    mutable std::mutex speaking;

    void Post(WPARAM wp) const
    {
        // A stopped pass has no window: its late answer reaches nobody.
        std::lock_guard g(speaking);
        if (HWND w = window.load())
            PostMessageW(w, UM_TIME_CHECK, wp, 0);
    }

    void Finish()
    {
        // Set under lock so the predicate in WaitFinished cannot miss the change.
        std::lock_guard g(lock);
        finished = true;
        ended.notify_all();
    }

    int QueryServer(const std::string& name);
    int CheckDiff();
    int SetLocalClock(std::uint32_t fraction);
    static void ThreadProc(std::shared_ptr<Pass> pass);
};

std::vector<std::uint8_t> CTimeSync::RequestBytes()
{
    // 48 zero bytes, of which only the first is set.
    std::vector<std::uint8_t> request(kPacketSize, 0);
    request[0] = 0x0B;  // leap 0, version 1, mode 3 (client)
    return request;
}

std::int64_t CTimeSync::NetworkTimeFromNtpSeconds(std::uint32_t seconds)
{
    // The sum wraps in 32 bits, so the result lies in [0, 2^32); for example, 2208988800 seconds
    // gives 0.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(seconds + kNtpToUnix));
}

int CTimeSync::MillisecondsFromFraction(std::uint32_t fraction)
{
    // Scales a 32-bit fraction of a second to milliseconds; 2^31 gives 500.
    return static_cast<int>((std::uint64_t{fraction} * 1000) >> 32);
}

std::int64_t CTimeSync::BuiltAt() { return ECG_BUILT_AT; }

int CTimeSync::Pass::QueryServer(const std::string& name)
{
    SocketGuard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.fd < 0)
        return kNoAnswer;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kSntpPort);
    // A name that does not resolve gives kNoAnswer, and the next server is tried.
    if (!ResolveIpv4(name, target.sin_addr))
        return kNoAnswer;
    // A connected socket takes datagrams from this server only.
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return kNoAnswer;

    const std::vector<std::uint8_t> request = RequestBytes();
    SetTimeout(sock.fd, SO_SNDTIMEO);
    if (send(sock.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return kNoAnswer;

    SetTimeout(sock.fd, SO_RCVTIMEO);
    std::uint8_t reply[kPacketSize] = {};
    ssize_t n;
    // A receive interrupted by a signal is retried; a timeout leaves n negative, which is rejected
    // below.
    do {
        n = recv(sock.fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    // Only a whole server reply with a transmit time counts as an answer:
    // anything else would set the clock to a made-up time.
    const std::uint32_t seconds = ReadBe32(reply + 40);
    const std::uint32_t fraction = ReadBe32(reply + 44);
    // The low three bits of the first byte must hold mode 4, a server reply.
    if (n != static_cast<ssize_t>(kPacketSize) || (reply[0] & 0x07) != 4 || (seconds == 0 && fraction == 0))
        return kNoAnswer;
    const std::int64_t time = NetworkTimeFromNtpSeconds(seconds);
    if (const std::wstring why = Refusal(reply, time); !why.empty()) {
        // A stopped pass stays silent: its owner, and the log, may be gone.
        std::lock_guard g(speaking);
        // running is read under speaking, so no line is logged once Stop has returned.
        if (running)
            MAINLOG_INFO(L"CTimeSync::QueryServer 时间服务器的回复不可信 " << name << L" " << why);
        return kNoAnswer;
    }

    // Stored for CheckDiff and SetLocalClock to read.
    networkTime = time;
    return mode == 0 ? CheckDiff() : SetLocalClock(fraction);
}

int CTimeSync::Pass::CheckDiff()
{
    const std::int64_t diff = networkTime.load() - static_cast<std::int64_t>(now());
    // With diff 1000 s a message is posted; exactly 900 s is not reported. Either way the pass is
    // done.
    if (diff > kAllowedDiff || diff < -kAllowedDiff)
        Post(0);
    return kDone;
}

int CTimeSync::Pass::SetLocalClock(std::uint32_t fraction)
{
    const std::time_t t = static_cast<std::time_t>(networkTime.load());
    std::tm local{};
    // A time that cannot be converted posts wParam 1 and returns kNoLocalTime, so the next server
    // is tried.
    if (localtime_r(&t, &local) == nullptr) {
        Post(1);
        return kNoLocalTime;
    }
    // A failed set still posts wParam 1 but returns kDone, which ends the loop.
    if (!setClock(local, MillisecondsFromFraction(fraction)))
        Post(1);
    return kDone;
}

void CTimeSync::Pass::ThreadProc(std::shared_ptr<Pass> pass)
{
    pass->busy = true;
    const size_t count = std::min(pass->servers.size(), kMaxServers);
    // Stops at the limit, at the first empty name, or once Stop has cleared running.
    for (size_t i = 0; i < count && pass->running && !pass->servers[i].empty(); ++i) {
        const int result = pass->QueryServer(pass->servers[i]);
        pass->lastResult = result;
        if (result == kDone) {
            pass->Finish();
            return;
        }
    }
    pass->busy = false;
    pass->Finish();
}

// Defaults: the built-in server list, the wall clock and SetSystemLocalTime.
CTimeSync::CTimeSync()
    : CTimeSync(
          std::vector<std::string>(std::begin(kTimeServers), std::end(kTimeServers)), [] { return std::time(nullptr); },
          SetSystemLocalTime)
{}

CTimeSync::CTimeSync(std::vector<std::string> servers, ClockReader now, ClockSetter setClock)
    : m_servers(std::move(servers)), m_now(std::move(now)), m_setClock(std::move(setClock))
{}

CTimeSync::~CTimeSync() { Stop(); }

void CTimeSync::Start(HWND window, int mode)
{
    // Any earlier pass is stopped first; its thread may still run, but it can no longer post or
    // log.
    Stop();
    auto pass = std::make_shared<Pass>();
    pass->window = window;
    pass->mode = mode;
    pass->servers = m_servers;
    pass->now = m_now;
    pass->setClock = m_setClock;
    pass->running = true;
    // Replacing m_pass drops this object's hold on the old pass; the old thread keeps its own
    // reference.
    m_pass = pass;
    try {
        CrashCoveredThread(&Pass::ThreadProc, pass).detach();
    } catch (const std::system_error&) {
        // No thread: no check takes place, and nothing is reported.
        pass->running = false;
        pass->Finish();
    }
}

void CTimeSync::Stop()
{
    if (!m_pass)
        return;
    // Taking speaking waits for any post or log line that is in progress.
    std::lock_guard g(m_pass->speaking);
    m_pass->running = false;
    m_pass->window = nullptr;
}

bool CTimeSync::WaitFinished(int timeoutMs) const
{
    // With no pass there is nothing to wait for; only the current pass is ever waited on.
    if (!m_pass)
        return true;
    std::unique_lock g(m_pass->lock);
    return m_pass->ended.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_pass->finished; });
}

// Gives -1 when no pass was started, when the pass was started with a null window, and after Stop.
int CTimeSync::Mode() const { return m_pass && m_pass->window.load() ? m_pass->mode : -1; }
