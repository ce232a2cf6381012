/*
 * Launches a program with its standard output on a pipe and reads that output as lines. Start
 * spawns the child, then waits for the line beginning "ready " and splits it into key=value fields
 * that Ready looks up. NextLine and WaitFor share m_buffer, which holds partial input, and
 * m_lines, which records each complete line. Wait reaps the child by polling, Terminate escalates
 * from SIGTERM to SIGKILL, and the destructor runs Terminate, so Start must come before the other
 * calls do anything.
 */
#include "tools/cradle/sim_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cradle {

SimProcess::~SimProcess()
{
    Terminate();
    if (m_out >= 0)
        close(m_out);
}

bool SimProcess::Start(const std::string& program, const std::vector<std::string>& args, int timeoutMs)
{
    int pipeFds[2];
    // Both ends are close-on-exec; the write end reaches the child only as its stdout through
    // dup2, whose copy does not keep that flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path to the executable.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that reads see end of file once the child's stdout closes.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return false;
    }
    m_pid = pid;
    m_out = pipeFds[0];

    std::string line;
    // On failure m_pid stays set, so Terminate and the destructor still stop the child.
    if (!WaitFor("ready ", line, timeoutMs))
        return false;
    // key=value items apart by spaces; a value (a path) may hold spaces
    // itself, so a new item begins only with a word of small letters and '='.
    std::string* value = nullptr;
    // Parsing starts after the six characters of "ready ".
    size_t at = 6;
    // Example: "ready pty=/dev/pts/3 devdir=/tmp/a b port=x" gives devdir "/tmp/a b", because "b"
    // has no '=' and is joined to the previous value with a space.
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        const std::string chunk = line.substr(at, end - at);
        const size_t eq = chunk.find('=');
        const bool key = eq != std::string::npos && eq > 0 &&
                         std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(eq),
                                     [](char c) { return c >= 'a' && c <= 'z'; });
        if (key) {
            // A key that appears twice keeps its last value.
            value = &m_ready[chunk.substr(0, eq)];
            *value = chunk.substr(eq + 1);
        } else if (value) {
            *value += " " + chunk;
        }
        at = end + 1;
    }
    return true;
}

const std::string& SimProcess::Ready(const std::string& key) const
{
    // A static empty string lets an unknown key return a reference that stays valid.
    static const std::string kEmpty;
    const auto it = m_ready.find(key);
    return it == m_ready.end() ? kEmpty : it->second;
}

bool SimProcess::NextLine(std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Complete lines already buffered are returned before any poll, so several lines from one
        // read don't wait.
        const size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            // The newline is stripped. Trailing text with no newline is never returned as a line.
            line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            m_lines.push_back(line);
            return true;
        }
        if (m_out < 0)
            return false;
        // The remaining time is rounded up, so a sub-millisecond remainder still polls for 1 ms
        // instead of 0.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        // A timed-out or interrupted poll loops back, and the deadline check decides.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(m_out, buf, sizeof buf);
        // End of file or a read error closes the pipe. The loop still hands out buffered lines
        // before returning false.
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            continue;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

bool SimProcess::WaitFor(const std::string& prefix, std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // NextLine records skipped lines in Lines() as well.
        if (left <= 0 || !NextLine(line, static_cast<int>(left)))
            return false;
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
}

int SimProcess::Wait(int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG with a 5 ms sleep polls the child without blocking past the deadline.
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            // A death by signal is mapped as a shell does: SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void SimProcess::Terminate()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    // The m_pid check tells a real time-out apart from a child that was already reaped.
    if (Wait(5000) == -1 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        Wait(5000);
    }
}

std::string EventField(const std::string& line, const std::string& key)
{
    const std::string needle = key + "=";
    size_t at = 0;
    while ((at = line.find(needle, at)) != std::string::npos) {
        // A match counts only at the start of the line or after a space. For key "bytes",
        // "xbytes=5 bytes=10" yields "10".
        if (at == 0 || line[at - 1] == ' ') {
            const size_t start = at + needle.size();
            const size_t end = line.find(' ', start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        at += needle.size();
    }
    return {};
}

}  // namespace cradle
