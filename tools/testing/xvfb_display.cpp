#include "tools/testing/xvfb_display.h"

#include <csignal>
#include <cstdlib>
#include <random>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ecg_test {

namespace {

// Starts Xvfb on display number; its pid once it listens, else -1.
pid_t StartOn(int number)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const std::string display = ":" + std::to_string(number);
    const std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves,
    // and a program that connects during the reset is refused; a test that
    // ends one program and starts the next would then fail now and then.
    const char* argv[] = {"Xvfb",        display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x800x24", "-nolisten",     "tcp",        "-noreset", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        pid = -1;
    close(fds[1]);
    std::string reported;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        reported += c;
    close(fds[0]);
    if (reported.empty()) {
        // Taken or refused: the server has ended, or is told to.
        if (pid > 0)
            StopXvfb(pid);
        return -1;
    }
    return pid;
}

}  // namespace

pid_t StartXvfb()
{
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> numbers(100, 999);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = numbers(pick);
        const pid_t pid = StartOn(number);
        if (pid > 0) {
            setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            return pid;
        }
    }
    return -1;
}

void StopXvfb(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace ecg_test
