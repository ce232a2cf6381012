#include "client/core/time_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "client/core/client_messages.h"
#include "client/core/clock_setter.h"
#include "client/crash/crash_handler.h"
#include "common/ipv4_address.h"
#include "common/main_log.h"
#include "common/text_codec.h"
#include "server_settings.h"
#include "ui/base/message_bus.h"

namespace {

constexpr unsigned short kSntpPort = 123;
constexpr size_t kPacketSize = 48;
constexpr size_t kMaxServers = 260;
constexpr int kTimeoutMs = 5000;
constexpr std::int64_t kAllowedDiff = 900;
constexpr std::uint32_t kNtpToUnix = 2085978496u;  // 2^32 - 2208988800

std::uint32_t ReadBe32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t ReadBe64(const std::uint8_t* p) { return (std::uint64_t{ReadBe32(p)} << 32) | ReadBe32(p + 4); }

void SetTimeout(int fd, int option)
{
    const timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::int64_t Abs(std::int64_t v) { return v < 0 ? -v : v; }

// Why a datagram is refused, and whether it can be the server's answer to
// our request at all.
struct Refusal {
    enum Kind {
        None,     // believed
        NotOurs,  // anyone could have sent it: dropped, the wait goes on
        Bad,      // the server's answer to us, but not to be believed
    } kind = None;
    std::wstring why;
};

Refusal Judge(const std::uint8_t* reply, size_t length, std::uint64_t transmitted)
{
    if (length < kPacketSize)
        return {Refusal::NotOurs, L"length=" + std::to_wstring(length)};
    if (const int mode = reply[0] & 0x07; mode != 4)
        return {Refusal::NotOurs, L"mode=" + std::to_wstring(mode)};
    if (const std::uint64_t originate = ReadBe64(reply + 24); originate != transmitted)
        return {Refusal::NotOurs, originate == 0 ? L"originate=0" : L"originate mismatch"};
    if (ReadBe64(reply + 40) == 0)
        return {Refusal::Bad, L"transmit=0"};
    const int leap = reply[0] >> 6;
    const int stratum = reply[1];
    if (leap == 3)
        return {Refusal::Bad, L"leap=3"};
    if (stratum == 0) {
        // A kiss-of-death: the reference id holds the server's ASCII code.
        std::wstring code;
        for (int i = 12; i < 16; ++i)
            code += reply[i] >= 0x20 && reply[i] < 0x7F ? static_cast<wchar_t>(reply[i]) : L'?';
        return {Refusal::Bad, L"stratum=0 " + code};
    }
    if (stratum >= 16)
        return {Refusal::Bad, L"stratum=" + std::to_wstring(stratum)};
    const std::int64_t networkTime = CTimeSync::NetworkTimeFromNtpSeconds(ReadBe32(reply + 40));
    if (networkTime < CTimeSync::BuiltAt() || networkTime > CTimeSync::BuiltAt() + CTimeSync::kHorizon)
        return {Refusal::Bad, L"time=" + std::to_wstring(networkTime)};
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

struct CTimeSync::Pass {
    std::atomic<bool> running{false};
    std::atomic<bool> busy{false};
    std::atomic<HWND> window{nullptr};
    std::atomic<std::int64_t> networkTime{0};
    std::atomic<int> lastResult{0};
    int mode = 0;
    std::vector<std::string> servers;
    ClockReader now;
    ClockSetter setClock;
    // Mode 1: what the user agreed to. Mode 0: the answer posted as a
    // warning, written under `speaking`.
    std::optional<Reading> asked;

    mutable std::mutex lock;
    mutable std::condition_variable ended;
    bool finished = false;

    // Held while the thread speaks (a log line, a message) and by Stop():
    // once Stop() has returned, nothing starts and nothing is half done,
    // so the owner, the window and the log may go.
    mutable std::mutex speaking;

    // A stopped pass has no window: its late answer reaches nobody.
    void Post(WPARAM wp) const
    {
        std::lock_guard g(speaking);
        if (HWND w = window.load())
            PostMessageW(w, UM_TIME_CHECK, wp, 0);
    }

    // A stopped pass stays silent: its owner, and the log, may be gone.
    void Log(const std::wstring& text) const
    {
        std::lock_guard g(speaking);
        if (running)
            MAINLOG_INFO(text);
    }

    void Finish()
    {
        std::lock_guard g(lock);
        finished = true;
        ended.notify_all();
    }

    int QueryServer(const std::string& name);
    int CheckDiff();
    int SetLocalClock(const std::string& name, std::uint32_t fraction);
    static void ThreadProc(std::shared_ptr<Pass> pass);
};

std::vector<std::uint8_t> CTimeSync::RequestBytes(std::uint64_t transmit)
{
    std::vector<std::uint8_t> request(kPacketSize, 0);
    request[0] = 0x0B;  // leap 0, version 1, mode 3 (client)
    for (int i = 0; i < 8; ++i)
        request[40 + i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
    return request;
}

std::uint64_t CTimeSync::NewTransmitStamp()
{
    std::uint64_t stamp = 0;
    while (stamp == 0) {
        ssize_t n;
        do {
            n = getrandom(&stamp, sizeof stamp, 0);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof stamp)) {
            std::random_device device;
            stamp = (std::uint64_t{device()} << 32) | device();
        }
    }
    return stamp;
}

std::int64_t CTimeSync::NetworkTimeFromNtpSeconds(std::uint32_t seconds)
{
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(seconds + kNtpToUnix));
}

int CTimeSync::MillisecondsFromFraction(std::uint32_t fraction)
{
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
    if (!ResolveIpv4(name, target.sin_addr))
        return kNoAnswer;
    // A connected socket takes datagrams from this server's address and port
    // only; the originate timestamp tells whether one answers this request.
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return kNoAnswer;

    const std::uint64_t stamp = NewTransmitStamp();
    const std::vector<std::uint8_t> request = RequestBytes(stamp);
    SetTimeout(sock.fd, SO_SNDTIMEO);
    if (send(sock.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return kNoAnswer;

    const std::wstring refused = L"CTimeSync::QueryServer 时间服务器的回复不可信 " + Utf8ToWide(name) + L" ";
    int refusals = 0;
    // Counts the refusals that were not logged one by one, on every way out.
    struct Unlogged {
        const Pass& pass;
        const std::string& name;
        const int& refusals;
        ~Unlogged()
        {
            if (refusals > kLoggedRefusals)
                pass.Log(L"CTimeSync::QueryServer 时间服务器 " + Utf8ToWide(name) + L" 另有 " +
                         std::to_wstring(refusals - kLoggedRefusals) + L" 个回复不可信, 未逐个记录");
        }
    } unlogged{*this, name, refusals};

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return kNoAnswer;
        pollfd p{sock.fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return kNoAnswer;
        if (ready <= 0)
            continue;
        std::uint8_t reply[kPacketSize] = {};
        // MSG_TRUNC: the datagram's own length, also when it is longer.
        const ssize_t n = recv(sock.fd, reply, sizeof reply, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return kNoAnswer;  // e.g. the server's port is closed
        const Refusal verdict = Judge(reply, static_cast<size_t>(n), stamp);
        if (verdict.kind != Refusal::None) {
            if (++refusals <= kLoggedRefusals)
                Log(refused + verdict.why);
            if (verdict.kind == Refusal::NotOurs)
                continue;
            return kNoAnswer;
        }
        networkTime = NetworkTimeFromNtpSeconds(ReadBe32(reply + 40));
        return mode == 0 ? CheckDiff() : SetLocalClock(name, ReadBe32(reply + 44));
    }
}

int CTimeSync::Pass::CheckDiff()
{
    const std::int64_t pcTime = static_cast<std::int64_t>(now());
    const std::int64_t diff = networkTime.load() - pcTime;
    if (Abs(diff) > kAllowedDiff) {
        std::lock_guard g(speaking);
        if (HWND w = window.load()) {
            asked = Reading{networkTime.load(), pcTime};
            PostMessageW(w, UM_TIME_CHECK, 0, 0);
        }
    }
    return kDone;
}

int CTimeSync::Pass::SetLocalClock(const std::string& name, std::uint32_t fraction)
{
    const Reading answer{networkTime.load(), static_cast<std::int64_t>(now())};
    const auto describe = [](const Reading& r) {
        return L"网络时间 " + std::to_wstring(r.networkTime) + L" 本机时间 " + std::to_wstring(r.pcTime) + L" 相差 " +
               std::to_wstring(r.networkTime - r.pcTime) + L" 秒";
    };
    // The user agreed to move the clock by what the question was about, not
    // to whatever a second answer says.
    if (!asked) {
        Log(L"CTimeSync::SetLocalClock 没有询问过用户的回复, 不校准; 时间服务器 " + Utf8ToWide(name) + L" 现在: " +
            describe(answer));
        Post(1);
        return kDone;
    }
    if (Abs((answer.networkTime - answer.pcTime) - (asked->networkTime - asked->pcTime)) > kAgreement) {
        Log(L"CTimeSync::SetLocalClock 时间服务器的回复与询问用户时的不一致, 不校准; 询问时: " + describe(*asked) +
            L"; 时间服务器 " + Utf8ToWide(name) + L" 现在: " + describe(answer));
        Post(1);
        return kDone;
    }
    const std::time_t t = static_cast<std::time_t>(answer.networkTime);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        Post(1);
        return kNoLocalTime;
    }
    if (!setClock(local, MillisecondsFromFraction(fraction)))
        Post(1);
    return kDone;
}

void CTimeSync::Pass::ThreadProc(std::shared_ptr<Pass> pass)
{
    pass->busy = true;
    const size_t count = std::min(pass->servers.size(), kMaxServers);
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
    Stop();
    // After Stop() the old pass writes nothing more: a mode-0 pass has
    // recorded its warning, if it posted one, and a set pass keeps what the
    // user agreed to for the next.
    if (m_pass && m_pass->mode == 0)
        m_asked = m_pass->asked;
    auto pass = std::make_shared<Pass>();
    pass->window = window;
    pass->mode = mode;
    if (mode == 1)
        pass->asked = m_asked;
    pass->servers = m_servers;
    pass->now = m_now;
    pass->setClock = m_setClock;
    pass->running = true;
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
    // Said before the wait for a line being written: no new line begins
    // after that one, even when the thread could take the lock first again.
    m_pass->running = false;
    std::lock_guard g(m_pass->speaking);
    m_pass->window = nullptr;
}

bool CTimeSync::WaitFinished(int timeoutMs) const
{
    if (!m_pass)
        return true;
    std::unique_lock g(m_pass->lock);
    return m_pass->ended.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_pass->finished; });
}

int CTimeSync::Mode() const { return m_pass && m_pass->window.load() ? m_pass->mode : -1; }
