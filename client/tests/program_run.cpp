/*
 * Helpers for tests that run the built program as a separate process. They set up its folder,
 * spawn it with a merged environment and wait for it to exit. They drive and inspect its windows
 * through xdotool and ImageMagick's import, and they read its newest log. Window helpers find
 * windows by process id and title and click in window-relative coordinates. Clicks that depend on
 * drawing wait first for the screen to stop changing. Every wait polls with a limit and reports a
 * timeout as 0, false or -1 instead of blocking.
 */
#include "program_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tools/testing/wait_until.h"

namespace fs = std::filesystem;
extern char** environ;

namespace client_test {

void MakeProgramFolder(const std::string& dir, bool withUires)
{
    // The folder is emptied first, so copy_file never meets an existing target and nothing from an
    // earlier run survives.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path bin = ECG_BIN_DIR;
    // The library too: the build's run path names the build tree, which
    // another user may not be able to reach; $ORIGIN finds this copy.
    for (const char* f : {"Tolvan", "liblodravin.so", "render-gdi.so", "imgdecoder-gdip.so"})
        fs::copy_file(bin / f, fs::path(dir) / f);
    if (withUires)
        fs::copy(bin / "uires", fs::path(dir) / "uires", fs::copy_options::recursive);
}

std::string MakeScratchFolder(const std::string& prefix)
{
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    if (!mkdtemp(name.data()))
        return {};
    // mkdtemp creates the folder with mode 0700. Group and others get search permission only, so
    // another user can reach a path inside it but cannot list it. The result is an empty string
    // when mkdtemp fails.
    fs::permissions(name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return name;
}

pid_t StartProgram(const std::string& dir, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& wrapper, int output)
{
    std::map<std::string, std::string> all;
    // Entries of this process's environment without '=' are skipped. The entries in env are
    // applied afterwards and override any inherited value of the same name.
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env)
        all[k] = v;
    // envp and argv point into storage and args, so both must outlive the spawn.
    std::vector<std::string> storage;
    for (const auto& [k, v] : all)
        storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : storage)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // When wrapper is not empty, its first element is the program that is spawned and looked up on
    // PATH, and the program file becomes one of its arguments.
    std::vector<std::string> args = wrapper;
    args.push_back(dir + "/Tolvan");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // A negative output keeps the parent's streams. Otherwise standard output and standard error
    // both go to that descriptor.
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&files, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files, output, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    return spawned == 0 ? pid : -1;
}

int WaitProgram(pid_t pid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        // Polls every 20 ms. A normal exit gives its status, and death by a signal gives 128 plus
        // the signal number. A timeout or a waitpid error gives -1, and the child is left running.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    // Trailing newlines and spaces are trimmed, so one id printed by xdotool compares as a bare
    // number.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// timeout bounds each xdotool run to 10 seconds.
std::string Xdotool(const std::string& args) { return Shell("timeout 10 xdotool " + args); }

unsigned long WaitForWindow(pid_t pid, int ms, bool visible)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // --all makes the process id and the exact title "Tolvan" both required. Without visible,
    // windows that are not mapped match as well.
    const std::string args = std::string("search --all ") + (visible ? "--onlyvisible " : "") + "--pid " +
                             std::to_string(pid) + " --name '^Tolvan$' 2>/dev/null | head -1";
    while (std::chrono::steady_clock::now() < end) {
        const std::string id = Xdotool(args);
        if (!id.empty())
            return std::stoul(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

bool WaitForWindowGone(pid_t pid, int ms)
{
    const std::string args =
        "search --onlyvisible --pid " + std::to_string(pid) + " --name '^Tolvan$' 2>/dev/null | head -1";
    return WaitFor([&] { return Xdotool(args).empty(); }, ms);
}

Geometry WindowGeometry(unsigned long window)
{
    Geometry g;
    const std::string out = Xdotool("getwindowgeometry --shell " + std::to_string(window));
    // WINDOW=%*d skips the id. Any field that does not parse keeps its value from Geometry.
    std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width, &g.height);
    return g;
}

void ClickAt(unsigned long window, int x, int y)
{
    const Geometry g = WindowGeometry(window);
    Xdotool("mousemove " + std::to_string(g.x + x) + " " + std::to_string(g.y + y) + " click 1");
}

void HandClick(unsigned long window, int x, int y)
{
    const Geometry g = WindowGeometry(window);
    // The pointer moves in three synced steps that end on the target, so the window sees motion
    // into the spot. The screen must settle before the click.
    for (int dx : {-30, -10, 0})
        Xdotool("mousemove --sync " + std::to_string(g.x + x + dx) + " " + std::to_string(g.y + y));
    WaitForScreenToSettle();
    Xdotool("click 1");
}

unsigned long Box(pid_t pid, const std::string& title)
{
    std::istringstream ids(
        Xdotool("search --all --onlyvisible --pid " + std::to_string(pid) + " --name '' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        if (!id.empty() && Xdotool("getwindowname " + id) == title)
            return std::stoul(id);
    }
    return 0;
}

bool CloseBox(pid_t pid, const std::string& title)
{
    unsigned long box = 0;
    if (!WaitFor([&] { return (box = Box(pid, title)) != 0; }, 20000))
        return false;
    WaitForScreenToSettle();  // laid out and drawn
    const Geometry g = WindowGeometry(box);
    // Clicks horizontally centred, 24 px above the bottom edge, then waits up to 10 s for the box
    // to disappear.
    HandClick(box, g.width / 2, g.height - 24);
    return WaitFor([&] { return Box(pid, title) == 0; }, 10000);
}

bool Screenshot(const std::string& pngPath)
{
    fs::create_directories(fs::path(pngPath).parent_path());
    return std::system(("import -window root '" + pngPath + "' 2>/dev/null").c_str()) == 0 && fs::exists(pngPath);
}

bool WaitForScreenToSettle(int ms)
{
    // Raw pixels (PPM): a PNG carries the time it was made.
    const std::string file = (fs::temp_directory_path() / ("screen-" + std::to_string(getpid()) + ".ppm")).string();
    const std::string command = "import -window root '" + file + "' 2>/dev/null";
    const auto look = [&] {
        std::remove(file.c_str());
        if (std::system(command.c_str()) != 0)
            return std::string();
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string last = look();
    // Compares consecutive full-screen captures taken about 100 ms apart until two in a row are
    // identical. A failed, empty capture never counts as a match.
    const bool settled = WaitFor(
        [&] {
            std::string now = look();
            const bool same = !now.empty() && now == last;
            last = std::move(now);
            return same;
        },
        ms);
    std::remove(file.c_str());
    return settled;
}

std::string NewestLogFile(const std::string& dir)
{
    fs::path newest;
    std::error_code ec;
    if (!fs::is_directory(fs::path(dir) / "log", ec))
        return {};
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "log")) {
        // The newest file is chosen by the greatest file name, not by modification time. The
        // result is empty when there is no log folder.
        if (newest.empty() || e.path().filename() > newest.filename())
            newest = e.path();
    }
    return newest.string();
}

std::vector<std::string> LogLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> NewestLogLines(const std::string& dir)
{
    const std::string newest = NewestLogFile(dir);
    return newest.empty() ? std::vector<std::string>() : LogLines(newest);
}

bool LogHas(const std::string& dir, const std::string& text)
{
    // Only the newest log file is searched.
    for (const std::string& line : NewestLogLines(dir)) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

bool WaitFor(const std::function<bool()>& done, int ms)
{
    return ecg_test::WaitUntil(done, std::chrono::milliseconds(ms), std::chrono::milliseconds(100));
}

void WaitForNextSecond()
{
    const std::time_t now = std::time(nullptr);
    // Polls in 20 ms steps until the wall-clock second changes, so anything stamped afterwards at
    // one-second resolution falls in a later second.
    while (std::time(nullptr) == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace client_test
