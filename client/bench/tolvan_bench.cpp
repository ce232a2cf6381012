// tolvan_bench: the real Tolvan on a private Xvfb display with no device
// attached (an empty fake sysfs), from a program folder of its own.
//
//   1. Start to window shown: from the spawn of the program to the X server's
//      MapNotify of its top-level window, over several starts (each one ended
//      with SIGTERM before the next). Start-up includes the fixed 100 ms pause
//      after the first fill of the recordings list.
//   2. Idle cost of one running client, measured over a window of seconds
//      after a settling pause: CPU (user + sys, % of one core), context
//      switches per second (voluntary and involuntary, all threads), threads
//      and resident memory at the end.
//
// usage: tolvan_bench [--starts N] [--settle S] [--idle S]

#include "tools/testing/xvfb_display.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The environment of this process, which Spawn copies into each start of the client.
extern char** environ;

namespace {

// Milliseconds as a double, so that start times print with a fraction.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A connection to the X server that hears every top-level window being mapped and can tell which
// process owns a window.
struct Display {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t pidAtom = 0;

    // False when the connection or the atom fails. A null display name makes xcb use DISPLAY,
    // which the Xvfb start is expected to have set.
    bool Open()
    {
        int screen = 0;
        c = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(c))
            return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps to the screen that the display name chose; screen 0 stays on the first root.
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        root = it.data->root;
        // Substructure notify on the root delivers MapNotify for the root's children, the
        // top-level windows, and not for windows inside them.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        const char name[] = "_NET_WM_PID";
        // only_if_exists is 0, so the atom is created when no client has named it yet.
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        if (!atom)
            return false;
        pidAtom = atom->atom;
        std::free(atom);
        // Sent before the first spawn, so the event mask is in force before any window of the
        // client can be mapped.
        xcb_flush(c);
        return true;
    }
    ~Display()
    {
        if (c)
            xcb_disconnect(c);
    }

    // Reads one 32-bit CARDINAL of _NET_WM_PID. The pid is -1 when the window has no such property
    // or it has another length, so such a window never matches.
    pid_t WindowPid(xcb_window_t w)
    {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = -1;
        if (r && xcb_get_property_value_length(r) == 4)
            pid = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(r)));
        std::free(r);
        return pid;
    }

    // Waits for a top-level window of pid to be mapped; its time, or none.
    bool WaitForMap(pid_t pid, Clock::time_point deadline, Clock::time_point& when)
    {
        // Waits on the connection's socket between drains of the event queue.
        pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
        while (Clock::now() < deadline) {
            // Drains every event already queued before blocking again.
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const auto now = Clock::now();
                // The mask drops the bit that marks an event sent by SendEvent, so those count as
                // well.
                const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
                const xcb_window_t w = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(e)->window : 0;
                // The window id is copied out first, so the event can be freed before the property
                // request.
                std::free(e);
                // WindowPid is a round trip. Events that arrive meanwhile are queued and taken by
                // the next xcb_poll_for_event.
                if (mapped && WindowPid(w) == pid) {
                    // The time is taken when the event is dequeued, before the pid round trip, so
                    // that lookup is not counted.
                    when = now;
                    return true;
                }
            }
            // At least 1 ms: a negative timeout would make poll wait with no end once the deadline
            // has passed.
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            poll(&pfd, 1, std::max(left, 1));
        }
        return false;
    }
};

// Starts the program with no arguments but its path, in this process's environment with extraEnv
// appended. Returns -1 when posix_spawn fails.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

// SIGTERM, then a check every 10 ms. After 10 s it sends SIGKILL and waits. The child is reaped on
// each path.
void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Prefixing a newline lets the first line match like the others. The newline in the key keeps a
// name from matching the tail of a longer one. The value starts at at + key.size() - 1 in status.
// For example, with "Name:\tx\nThreads:\t5", the key "\nThreads:" (9 chars) is found at 8, so
// strtol starts at 16 on "\t5" and gives 5. The result is -1 when the field is missing.
long StatusField(const std::string& status, const std::string& name)
{
    const std::string key = "\n" + name + ":";
    const auto at = ("\n" + status).find(key);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + key.size() - 1, nullptr, 10);
}

// CPU is user plus sys of the whole process; switches are summed over its threads; rssKb is VmRSS
// in kB.
struct Sample {
    double cpuSeconds = 0;
    long switches = 0;
    long threads = 0;
    long rssKb = 0;
};

Sample Take(pid_t pid)
{
    Sample s;
    const fs::path proc = "/proc/" + std::to_string(pid);
    // utime and stime are fields 14 and 15, counted after the command's ")".
    const std::string stat = ReadFile(proc / "stat");
    // rfind, because the command name in parentheses may itself hold ")". Skipping ") " makes the
    // first token field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // The fields count clock ticks; _SC_CLK_TCK turns them into seconds.
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    // One status file per thread. The error_code keeps an unreadable task folder from throwing,
    // and a missing field (-1) counts as 0.
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        const std::string status = ReadFile(task.path() / "status");
        s.switches += std::max(0L, StatusField(status, "voluntary_ctxt_switches")) +
                      std::max(0L, StatusField(status, "nonvoluntary_ctxt_switches"));
    }
    const std::string status = ReadFile(proc / "status");
    s.threads = StatusField(status, "Threads");
    s.rssKb = StatusField(status, "VmRSS");
    return s;
}

}  // namespace

// Options come in name-value pairs. An unknown name is skipped with its value, and a trailing name
// with no value is ignored. starts is at least 1 and idle at least 1 s.
int main(int argc, char** argv)
{
    int starts = 5;
    double settle = 3, idle = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--starts")
            starts = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--settle")
            settle = std::atof(argv[i + 1]);
        else if (a == "--idle")
            idle = std::max(1.0, std::atof(argv[i + 1]));
    }

    // The pid in the name keeps two benches apart. Everything below, the client's log/ folder
    // beside the program included, is removed at the end.
    const fs::path work = fs::temp_directory_path() / ("tolvan_bench." + std::to_string(getpid()));
    const fs::path app = work / "app";
    fs::remove_all(work);
    fs::create_directories(app);
    // Empty folders that LODRAVIN_SYSFS and LODRAVIN_DEVDIR point the client at.
    fs::create_directories(work / "sys/class/tty");
    fs::create_directories(work / "dev");
    const fs::path bin = ECG_BIN_DIR;
    // The client runs from a copy with its two renderer libraries and uires, so its program folder
    // is app.
    for (const char* f : {"Tolvan", "render-gdi.so", "imgdecoder-gdip.so"})
        fs::copy_file(bin / f, app / f);
    fs::copy(bin / "uires", app / "uires", fs::copy_options::recursive);
    const std::vector<std::string> env = {"LODRAVIN_SYSFS=" + (work / "sys").string(),
                                          "LODRAVIN_DEVDIR=" + (work / "dev").string()};

    const pid_t xvfb = ecg_test::StartXvfb();
    if (xvfb <= 0) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    int rc = 0;
    {
        // Scoped so the connection closes before Xvfb is stopped.
        Display display;
        if (!display.Open()) {
            std::fprintf(stderr, "cannot open the display\n");
            ecg_test::StopXvfb(xvfb);
            return 1;
        }
        std::printf("Tolvan, no device, private Xvfb %s\n", std::getenv("DISPLAY"));
        std::vector<double> shown;
        pid_t last = -1;
        for (int i = 0; i < starts; ++i) {
            // Each start is timed from just before the spawn to the dequeue of its MapNotify. A
            // start without a window within 30 s ends the series with exit status 1.
            const auto t0 = Clock::now();
            const pid_t pid = Spawn(app / "Tolvan", env);
            Clock::time_point when;
            if (pid <= 0 || !display.WaitForMap(pid, t0 + std::chrono::seconds(30), when)) {
                std::fprintf(stderr, "start %d: no window within 30 s\n", i + 1);
                if (pid > 0)
                    Stop(pid);
                rc = 1;
                break;
            }
            shown.push_back(Ms(when - t0));
            std::printf("  start %d: window shown after %.1f ms\n", i + 1, shown.back());
            // All but the last start are stopped; the last keeps running for the idle measure.
            if (i + 1 < starts)
                Stop(pid);
            else
                last = pid;
        }
        if (!shown.empty()) {
            std::vector<double> sorted = shown;
            std::sort(sorted.begin(), sorted.end());
            // Index size/2 is the upper middle for an even count: with 4 starts it is the third
            // smallest.
            std::printf("start to window shown: median %.1f ms, min %.1f ms, max %.1f ms (%zu starts)\n",
                        sorted[sorted.size() / 2], sorted.front(), sorted.back(), sorted.size());
        }
        if (last > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(settle));
            const Sample a = Take(last);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(idle));
            const Sample b = Take(last);
            // The time is measured, not taken as idle, because the sleep can overrun. CPU is the
            // difference in CPU seconds over it: 0.05 s over 10 s prints 0.50 %.
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("idle over %.1f s (after %.1f s settling):\n", secs, settle);
            std::printf("  CPU %.2f %% of one core\n", 100.0 * (b.cpuSeconds - a.cpuSeconds) / secs);
            std::printf("  context switches %.0f /s\n", static_cast<double>(b.switches - a.switches) / secs);
            std::printf("  threads %ld\n", b.threads);
            std::printf("  resident memory %.1f MB\n", static_cast<double>(b.rssKb) / 1024.0);
            Stop(last);
        }
    }
    // Stopped only after the client and the display connection are gone.
    ecg_test::StopXvfb(xvfb);
    fs::remove_all(work);
    return rc;
}
