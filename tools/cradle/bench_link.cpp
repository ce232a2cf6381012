// bench_link: the device library's own cost at rest, and whole transfers
// through it, a pseudo-terminal and cradle_sim, with the figures that matter
// for the serial link.
//
//   1. Idle: the library initialised and no port open, as the client sits in
//      the tray all day: the process's CPU time and its context switches
//      (wake-ups) per second.
//   2. A version-1 transfer paced at the line rate (300,000 B/s): time from
//      the start command to the passed completeness check against the
//      physical limit of the bytes on the wire, re-request passes, and the
//      process's CPU time (user + sys) and context switches during the
//      transfer.
//   3. Unpaced transfers (the simulator sends as fast as the line takes
//      it), each followed by one of a minimal reading host on the same
//      simulator and the same kind of line: it sends the start command and
//      then only reads the line as fast as it can, parsing nothing. The
//      runs alternate, so that a machine busy with other work slows both
//      alike; the medians and their ratio are what count.
//   4. When an unpaced transfer needed a re-request pass: multiples of the
//      line rate, fastest first, until one needs none.
//   5. A summary of these figures beside their targets.
//
// A transfer counts when the recording is in BinData/ in full, byte for byte
// what the cradle holds; the exit status is 1 when any transfer did not get
// there (or the minimal host did not read the whole pass).
//
// usage: bench_link <cradle_sim> [--skip-paced] [--no-log] [--idle-seconds 10]
//                   [--unpaced-runs 5] [--multiples 16,8,4,3,2]
//   --no-log switches the diagnostic log off before each transfer starts.

#include "device/lodravin.h"
#include "tools/cradle/frames.h"
#include "tools/cradle/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLineRate = 300000.0;

// Targets of the figures in the summary.
constexpr double kIdleCpuTarget = 0.2;         // % of one core
constexpr double kIdleWakeUpTarget = 20;       // per second
constexpr double kLineRateCpuTarget = 2.0;     // % of one core
constexpr double kUnpacedTarget = 1.3;         // multiple of the minimal host's time
constexpr double kPacedOverLimitTarget = 0.1;  // % above the physical limit

// CPU time (user + sys) and context switches (voluntary and not) of every
// thread the process has had, ended ones included, and the same for the
// calling thread alone: the benchmark's own thread, which polls the library
// and reads the simulator's events. The rest is the library's threads.
struct Usage {
    double cpuSeconds = 0;
    long long switches = 0;
    double ownCpuSeconds = 0;
    long long ownSwitches = 0;
};

double Seconds(const timeval& user, const timeval& sys)
{
    return static_cast<double>(user.tv_sec + sys.tv_sec) + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

Usage ProcessUsage()
{
    rusage process{};
    getrusage(RUSAGE_SELF, &process);
    rusage own{};
    getrusage(RUSAGE_THREAD, &own);
    Usage u;
    u.cpuSeconds = Seconds(process.ru_utime, process.ru_stime);
    u.switches = process.ru_nvcsw + process.ru_nivcsw;
    u.ownCpuSeconds = Seconds(own.ru_utime, own.ru_stime);
    u.ownSwitches = own.ru_nvcsw + own.ru_nivcsw;
    return u;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Run {
    bool ok = false;
    double transferSeconds = 0;    // start command to passed check (state 5)
    double totalSeconds = 0;       // start command to the recording written in full
    double cpuSeconds = 0;         // process CPU during the transfer
    long long switches = 0;        // process context switches during the transfer
    double libraryCpuSeconds = 0;  // the same without the benchmark's own thread
    long long librarySwitches = 0;
    int resendPasses = -1;
    unsigned long long wireBytes = 0;
    std::string why;
};

bool g_noLog = false;

// The library writes recordings into BinData/ beside the program.
fs::path BinDataDir() { return fs::canonical("/proc/self/exe").parent_path() / "BinData"; }

void RemoveRecordings()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(BinDataDir(), ec))
        if (entry.path().extension() == ".bin")
            fs::remove(entry.path(), ec);
}

bool SameContents(const fs::path& a, const fs::path& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
        if (fa.gcount() == 0)
            return true;
    }
}

// Whether BinData/ holds the recording in full: a file of the expected size
// and contents. The library writes it under another name and renames it, so
// a file of the right size is normally complete; the contents are compared
// once it is.
bool RecordingWritten(const fs::path& expected)
{
    std::error_code ec;
    const auto size = fs::file_size(expected, ec);
    if (ec)
        return false;
    for (const auto& entry : fs::directory_iterator(BinDataDir(), ec)) {
        std::error_code sizeEc;
        if (entry.path().extension() == ".bin" && fs::file_size(entry.path(), sizeEc) == size && !sizeEc &&
            SameContents(entry.path(), expected))
            return true;
    }
    return false;
}

Run Transfer(const std::string& simPath, const fs::path& work, long long rate)
{
    Run run;
    cradle::SimProcess sim;
    fs::remove_all(work);
    RemoveRecordings();
    // Whatever happens, the recordings and the simulator's tree go: the
    // transfer tests compare recordings, this only times them.
    struct Cleanup {
        fs::path work;
        ~Cleanup()
        {
            std::error_code ec;
            RemoveRecordings();
            fs::remove_all(work, ec);
        }
    } cleanup{work};
    // The simulator stays on the line after the acknowledgement, so the
    // library is not left with a hung-up port (state 0) before this thread
    // has looked; the recording itself is what decides.
    if (!sim.Start(simPath, {"--rate", std::to_string(rate), "--sysfs", work.string(), "--stay"})) {
        run.why = "simulator did not start";
        return run;
    }
    const fs::path expected = sim.Ready("expected");
    setenv("LODRAVIN_SYSFS", sim.Ready("sysfs").c_str(), 1);
    setenv("LODRAVIN_DEVDIR", sim.Ready("devdir").c_str(), 1);

    PatchDll_Init();
    // Reads the simulator's events while waiting, so that its output pipe
    // never fills and holds it up.
    // Finely for a fast transfer, whose time counts to the millisecond.
    const auto pollEvery = std::chrono::milliseconds(rate > 0 ? 20 : 1);
    auto waitFor = [&sim, pollEvery](const auto& done, double seconds) {
        const auto start = Clock::now();
        std::string line;
        while (!done()) {
            if (Since(start) > seconds)
                return false;
            while (sim.NextLine(line, 1)) {}
            std::this_thread::sleep_for(pollEvery);
        }
        return true;
    };
    auto stateReached = [](int state) { return [state] { return PatchDll_GetState() >= state; }; };
    if (PatchDll_OpenComPort(sim.Ready("port").c_str(), 3000000) != 0 || !waitFor(stateReached(2), 20)) {
        run.why = "port not opened or no device information";
        PatchDll_CloseComPort();
        return run;
    }

    if (g_noLog)
        PatchDll_CloseLog();
    const auto start = Clock::now();
    const Usage usageStart = ProcessUsage();
    if (PatchDll_StartReceive() != 0) {
        run.why = "start refused";
        PatchDll_CloseComPort();
        return run;
    }
    // Unpaced, the pseudo-terminal can run far ahead of the parse thread; a
    // pass whose closing 0x83 is lost leaves both sides waiting for good.
    // The check has passed at state 5; a file already written in full says
    // so too, should the state have moved on unseen.
    const double expectedSeconds = cradle::Layout(1)->transferBytes / (rate > 0 ? static_cast<double>(rate) : 30e6);
    bool written = false;
    const bool checked = waitFor(
        [&] { return PatchDll_GetState() >= 5 || (PatchDll_GetState() < 4 && (written = RecordingWritten(expected))); },
        3 * expectedSeconds + 30);
    if (!checked) {
        std::string last = "none";
        for (const std::string& line : sim.Lines())
            if (line.compare(0, 5, "pass ") == 0)
                last = line;
        run.why = "transfer stalled in state " + std::to_string(PatchDll_GetState()) +
                  " after the simulator's event \"" + last + "\"";
        PatchDll_CloseComPort();
        return run;
    }
    run.transferSeconds = Since(start);
    const Usage usageEnd = ProcessUsage();
    run.cpuSeconds = usageEnd.cpuSeconds - usageStart.cpuSeconds;
    run.switches = usageEnd.switches - usageStart.switches;
    run.libraryCpuSeconds = run.cpuSeconds - (usageEnd.ownCpuSeconds - usageStart.ownCpuSeconds);
    run.librarySwitches = run.switches - (usageEnd.ownSwitches - usageStart.ownSwitches);
    if (!written && !waitFor([&] { return RecordingWritten(expected); }, 120)) {
        run.why = "recording not written in full (state " + std::to_string(PatchDll_GetState()) + ")";
        PatchDll_CloseComPort();
        return run;
    }
    run.totalSeconds = Since(start);

    std::string line;
    const std::vector<std::string>& seen = sim.Lines();
    const auto done =
        std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return l.compare(0, 5, "done ") == 0; });
    if (done != seen.end())
        line = *done;
    if (!line.empty() || sim.WaitFor("done ", line, 10000)) {
        run.resendPasses = std::atoi(cradle::EventField(line, "resend_passes").c_str());
        run.wireBytes = std::strtoull(cradle::EventField(line, "bytes").c_str(), nullptr, 10);
        run.ok = true;
    } else {
        run.why = "simulator did not finish";
    }
    PatchDll_CloseComPort();
    sim.Terminate();
    return run;
}

// The reference for the unpaced transfer: a host that does the least any
// host must. It opens the simulator's line as the library opens its port
// (raw, 8N1), sends the start command and reads until every byte of the
// pass has arrived, as fast as the line gives them: a read as soon as
// poll says bytes wait, with a buffer larger than the line ever holds.
// Nothing is parsed, checked or stored. The seconds from the start command
// to the last byte, or a negative value when the pass did not arrive.
double MinimalHostTransfer(const std::string& simPath, const fs::path& work, std::string& why)
{
    cradle::SimProcess sim;
    fs::remove_all(work);
    struct Cleanup {
        fs::path work;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(work, ec);
        }
    } cleanup{work};
    if (!sim.Start(simPath, {"--rate", "0", "--sysfs", work.string(), "--expected", "-"})) {
        why = "simulator did not start";
        return -1;
    }
    const int fd = ::open(sim.Ready("pty").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = "line not opened";
        return -1;
    }
    termios tio{};
    ::tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetspeed(&tio, B3000000);
    ::tcsetattr(fd, TCSANOW, &tio);
    ::tcflush(fd, TCIOFLUSH);

    const uint8_t argument = 1;
    uint8_t command[cradle::kMaxHostFrame];
    const size_t length = cradle::BuildFrame(cradle::CMD_START_UPLOAD, &argument, 1, command);
    const size_t want = cradle::Layout(1)->transferBytes;
    size_t got = 0;
    std::vector<uint8_t> buffer(1 << 16);
    const auto start = Clock::now();
    if (::write(fd, command, length) != static_cast<ssize_t>(length)) {
        why = "start command not sent";
        ::close(fd);
        return -1;
    }
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            break;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    const double seconds = Since(start);
    ::close(fd);
    if (got < want) {
        why = "read " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
        return -1;
    }
    return seconds;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Idle {
    double cpuPercent = 0;
    double wakeUpsPerSecond = 0;
};

// The library initialised, no port: what its threads cost while nothing
// happens. The measuring thread itself sleeps through the whole span.
Idle MeasureIdle(double seconds)
{
    PatchDll_Init();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
    const Usage before = ProcessUsage();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage after = ProcessUsage();
    const double wall = Since(start);
    Idle idle;
    idle.cpuPercent = (after.cpuSeconds - before.cpuSeconds) / wall * 100;
    idle.wakeUpsPerSecond = static_cast<double>(after.switches - before.switches) / wall;
    return idle;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_link <cradle_sim> [--skip-paced] [--no-log] [--idle-seconds 10] "
                             "[--unpaced-runs 5] [--multiples 16,8,4,3,2]\n");
        return 2;
    }
    const std::string simPath = argv[1];
    bool paced = true;
    double idleSeconds = 10;
    int unpacedRuns = 5;
    std::vector<long long> multiples = {16, 8, 4, 3, 2};
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--skip-paced") {
            paced = false;
        } else if (arg == "--no-log") {
            g_noLog = true;
        } else if (arg == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
        } else if (arg == "--unpaced-runs" && i + 1 < argc) {
            unpacedRuns = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--multiples" && i + 1 < argc) {
            multiples.clear();
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                multiples.push_back(std::strtoll(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    const fs::path work = fs::temp_directory_path() / ("bench_link." + std::to_string(getpid()));
    const double wire = static_cast<double>(cradle::Layout(1)->transferBytes);

    std::printf("idle: library initialised, no port, %.0f s\n", idleSeconds);
    std::fflush(stdout);
    const Idle idle = MeasureIdle(idleSeconds);
    std::printf("  process CPU (usr+sys) %8.3f %% of one core\n", idle.cpuPercent);
    std::printf("  context switches      %8.1f per second\n", idle.wakeUpsPerSecond);
    std::fflush(stdout);

    int failed = 0;  // transfers that did not end with the recording written
    Run pacedRun;
    if (paced) {
        std::printf("version-1 transfer paced at the line rate (%.0f B/s), %.0f bytes on the wire\n", kLineRate, wire);
        std::fflush(stdout);
        const Run r = Transfer(simPath, work, static_cast<long long>(kLineRate));
        pacedRun = r;
        failed += !r.ok;
        if (!r.ok) {
            std::printf("  FAILED: %s\n", r.why.c_str());
        } else {
            const double physical = wire / kLineRate;
            std::printf("  physical limit        %8.2f s (all bytes the cradle sent: %llu)\n", physical, r.wireBytes);
            std::printf("  start to check passed %8.2f s (%+.2f %% of the limit)\n", r.transferSeconds,
                        (r.transferSeconds / physical - 1) * 100);
            std::printf("  start to file written %8.2f s\n", r.totalSeconds);
            std::printf("  re-request passes     %8d\n", r.resendPasses);
            std::printf("  process CPU (usr+sys) %8.2f s = %.2f %% of one core during the transfer\n", r.cpuSeconds,
                        r.cpuSeconds / r.transferSeconds * 100);
            std::printf("  library threads' CPU  %8.2f s = %.2f %% of one core (without the benchmark's thread)\n",
                        r.libraryCpuSeconds, r.libraryCpuSeconds / r.transferSeconds * 100);
            std::printf("  context switches      %8.0f per second during the transfer, %.0f of them the library's\n",
                        static_cast<double>(r.switches) / r.transferSeconds,
                        static_cast<double>(r.librarySwitches) / r.transferSeconds);
        }
        std::fflush(stdout);
    }

    std::printf("unpaced (version 1): the library and the minimal reading host, alternately\n");
    std::printf("  %-4s %-10s %-8s %-10s %s\n", "run", "library s", "passes", "minimal s", "ratio");
    std::vector<double> librarySeconds, minimalSeconds;
    bool unpacedResent = false;
    for (int i = 0; i < unpacedRuns; ++i) {
        const Run r = Transfer(simPath, work, 0);
        failed += !r.ok;
        std::string why;
        const double minimal = MinimalHostTransfer(simPath, work, why);
        failed += minimal < 0;
        if (!r.ok || minimal < 0) {
            std::printf("  %-4d FAILED: %s\n", i + 1, !r.ok ? r.why.c_str() : ("minimal host: " + why).c_str());
            continue;
        }
        librarySeconds.push_back(r.transferSeconds);
        minimalSeconds.push_back(minimal);
        unpacedResent = unpacedResent || r.resendPasses > 0;
        std::printf("  %-4d %-10.3f %-8d %-10.3f %.2f\n", i + 1, r.transferSeconds, r.resendPasses, minimal,
                    r.transferSeconds / minimal);
        std::fflush(stdout);
    }
    const double libraryMedian = Median(librarySeconds);
    const double minimalMedian = Median(minimalSeconds);
    const double unpacedRatio = minimalMedian > 0 ? libraryMedian / minimalMedian : 0;
    if (!librarySeconds.empty()) {
        std::printf("  median %-6.3f s library, %.3f s minimal host: %.2fx (%.1fx the line rate)\n", libraryMedian,
                    minimalMedian, unpacedRatio, wire / libraryMedian / kLineRate);
    }

    long long best = -1;
    double bestSeconds = 0;
    if (unpacedResent) {
        std::printf("faster than the line (version 1)\n");
        std::printf("  %-10s %-12s %-10s %-10s %s\n", "multiple", "rate B/s", "passes", "total s", "MB/s");
        for (long long m : multiples) {
            if (m <= 0 || (best > 0 && m < best))
                continue;  // a faster run already needed no re-request
            const long long rate = static_cast<long long>(m * kLineRate);
            const Run r = Transfer(simPath, work, rate);
            failed += !r.ok;
            if (!r.ok) {
                std::printf("  %-10lld %-12lld FAILED: %s\n", m, rate, r.why.c_str());
                continue;
            }
            std::printf("  %-10lld %-12lld %-10d %-10.2f %.2f\n", m, rate, r.resendPasses, r.totalSeconds,
                        static_cast<double>(r.wireBytes) / r.transferSeconds / 1e6);
            std::fflush(stdout);
            if (r.resendPasses == 0 && m > best) {
                best = m;
                bestSeconds = r.totalSeconds;
            }
        }
        if (best < 0)
            std::printf("no rate tried completed without re-request passes\n");
        else
            std::printf("highest multiple without re-request passes: %lldx the line rate (%.0f B/s), %.2f s\n", best,
                        best * kLineRate, bestSeconds);
    }

    std::printf("summary                        figure        target\n");
    std::printf("  idle CPU                   %8.3f %%     < %.1f %%   %s\n", idle.cpuPercent, kIdleCpuTarget,
                Verdict(idle.cpuPercent < kIdleCpuTarget));
    std::printf("  idle wake-ups              %8.1f /s    < %.0f /s    %s\n", idle.wakeUpsPerSecond, kIdleWakeUpTarget,
                Verdict(idle.wakeUpsPerSecond < kIdleWakeUpTarget));
    if (pacedRun.ok) {
        const double cpu = pacedRun.libraryCpuSeconds / pacedRun.transferSeconds * 100;
        const double over = (pacedRun.transferSeconds / (wire / kLineRate) - 1) * 100;
        std::printf(
            "  CPU at the line rate       %8.2f %%     < %.0f %%     %s (library threads; whole process %.2f %%)\n",
            cpu, kLineRateCpuTarget, Verdict(cpu < kLineRateCpuTarget),
            pacedRun.cpuSeconds / pacedRun.transferSeconds * 100);
        std::printf("  paced over physical limit  %8.3f %%     <= %.1f %%  %s\n", over, kPacedOverLimitTarget,
                    Verdict(over <= kPacedOverLimitTarget));
    } else if (paced) {
        std::printf("  paced transfer             FAILED\n");
    }
    if (!librarySeconds.empty()) {
        const bool met = unpacedRatio <= kUnpacedTarget && !unpacedResent;
        std::printf("  unpaced / minimal host     %8.2f x     <= %.1f x  %s (medians of %zu: %.3f s / %.3f s; "
                    "re-request passes: %s)\n",
                    unpacedRatio, kUnpacedTarget, Verdict(met), librarySeconds.size(), libraryMedian, minimalMedian,
                    unpacedResent ? "in some runs" : "none");
    } else {
        std::printf("  unpaced transfer           not run or FAILED\n");
    }
    if (failed > 0) {
        std::printf("%d transfer(s) FAILED\n", failed);
        return 1;
    }
    return 0;
}
