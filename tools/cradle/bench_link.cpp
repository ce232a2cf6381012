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
//   3. Faster transfers: unpaced first, then multiples of the line rate,
//      fastest first, until one needs no re-request pass; re-request passes
//      and total time of each.
//   4. A summary of these figures beside their targets.
//
// usage: bench_link <cradle_sim> [--skip-paced] [--no-log] [--idle-seconds 10]
//                   [--multiples 0,16,8,4,3,2]
//   --no-log switches the diagnostic log off before each transfer starts.

#include "device/lodravin.h"
#include "tools/cradle/frames.h"
#include "tools/cradle/sim_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLineRate = 300000.0;

// Targets of the figures in the summary.
constexpr double kIdleCpuTarget = 0.2;         // % of one core
constexpr double kIdleWakeUpTarget = 20;       // per second
constexpr double kLineRateCpuTarget = 2.0;     // % of one core
constexpr double kUnpacedTarget = 30;          // multiple of the line rate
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
    double totalSeconds = 0;       // start command to file written (state 6)
    double cpuSeconds = 0;         // process CPU during the transfer
    long long switches = 0;        // process context switches during the transfer
    double libraryCpuSeconds = 0;  // the same without the benchmark's own thread
    long long librarySwitches = 0;
    int resendPasses = -1;
    unsigned long long wireBytes = 0;
    std::string why;
};

bool g_noLog = false;

Run Transfer(const std::string& simPath, const fs::path& work, long long rate)
{
    Run run;
    cradle::SimProcess sim;
    fs::remove_all(work);
    // The simulator stays on the line after the acknowledgement: a hang-up
    // right after it would end the link (state 0) before the save could
    // report the file written (state 6).
    if (!sim.Start(simPath, {"--rate", std::to_string(rate), "--sysfs", work.string(), "--expected", "-", "--stay"})) {
        run.why = "simulator did not start";
        return run;
    }
    setenv("LODRAVIN_SYSFS", sim.Ready("sysfs").c_str(), 1);
    setenv("LODRAVIN_DEVDIR", sim.Ready("devdir").c_str(), 1);

    PatchDll_Init();
    // Reads the simulator's events while waiting, so that its output pipe
    // never fills and holds it up.
    auto waitState = [&sim](int state, double seconds) {
        const auto start = Clock::now();
        std::string line;
        while (PatchDll_GetState() < state) {
            if (Since(start) > seconds)
                return false;
            while (sim.NextLine(line, 1)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    if (PatchDll_OpenComPort(sim.Ready("port").c_str(), 3000000) != 0 || !waitState(2, 20)) {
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
    const double expected = cradle::Layout(1)->transferBytes / (rate > 0 ? static_cast<double>(rate) : 30e6);
    if (!waitState(5, 3 * expected + 30)) {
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
    if (!waitState(6, 120)) {
        run.why = "file not written";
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

    // The recordings are not needed: the transfer tests compare them.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::canonical("/proc/self/exe").parent_path() / "BinData", ec))
        if (entry.path().extension() == ".bin")
            fs::remove(entry.path(), ec);
    fs::remove_all(work, ec);
    return run;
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
                             "[--multiples 0,16,8,4,3,2]\n");
        return 2;
    }
    const std::string simPath = argv[1];
    bool paced = true;
    double idleSeconds = 10;
    std::vector<long long> multiples = {0, 16, 8, 4, 3, 2};
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--skip-paced") {
            paced = false;
        } else if (arg == "--no-log") {
            g_noLog = true;
        } else if (arg == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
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

    Run pacedRun;
    if (paced) {
        std::printf("version-1 transfer paced at the line rate (%.0f B/s), %.0f bytes on the wire\n", kLineRate, wire);
        std::fflush(stdout);
        const Run r = Transfer(simPath, work, static_cast<long long>(kLineRate));
        pacedRun = r;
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

    std::printf("faster than the line (version 1; 0 = unpaced)\n");
    std::printf("  %-10s %-12s %-10s %-10s %s\n", "multiple", "rate B/s", "passes", "total s", "MB/s");
    long long best = -1;
    double bestSeconds = 0;
    double unpacedMultiple = 0;
    Run unpacedRun;
    for (long long m : multiples) {
        if (best == 0 || (best > 0 && m > 0 && m < best))
            continue;  // a faster run already needed no re-request
        const long long rate = static_cast<long long>(m * kLineRate);
        const Run r = Transfer(simPath, work, rate);
        if (!r.ok) {
            std::printf("  %-10lld %-12lld FAILED: %s\n", m, rate, r.why.c_str());
            continue;
        }
        std::printf("  %-10lld %-12lld %-10d %-10.2f %.2f\n", m, rate, r.resendPasses, r.totalSeconds,
                    static_cast<double>(r.wireBytes) / r.transferSeconds / 1e6);
        std::fflush(stdout);
        if (m == 0) {
            unpacedMultiple = static_cast<double>(r.wireBytes) / r.transferSeconds / kLineRate;
            unpacedRun = r;
        }
        if (r.resendPasses == 0 && (m == 0 || (best != 0 && m > best))) {
            best = m;
            bestSeconds = r.totalSeconds;
        }
    }
    if (best < 0)
        std::printf("no rate tried completed without re-request passes\n");
    else if (best == 0)
        std::printf("unpaced transfer completed without re-request passes in %.2f s: %.1fx the line rate\n",
                    bestSeconds, unpacedMultiple);
    else
        std::printf("highest multiple without re-request passes: %lldx the line rate (%.0f B/s), %.2f s\n", best,
                    best * kLineRate, bestSeconds);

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
    if (unpacedRun.ok) {
        const bool met = unpacedMultiple >= kUnpacedTarget && unpacedRun.resendPasses == 0;
        std::printf("  unpaced transfer           %8.2f s      (%.1fx the line rate, %d re-request passes; target "
                    ">= %.0fx, none)   %s\n",
                    unpacedRun.transferSeconds, unpacedMultiple, unpacedRun.resendPasses, kUnpacedTarget, Verdict(met));
    } else {
        std::printf("  unpaced transfer           not run or FAILED\n");
    }
    return 0;
}
