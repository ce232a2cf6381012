#pragma once
// Shared by the test entry points that start the test program again inside
// private namespaces (netns_main.cpp, mountns_main.cpp): execs the command
// (unshare and its options), followed by this program and its arguments,
// with the marker set in the environment so that the second start runs the
// tests. Returns only when the exec failed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

inline int RestartTestProgram(std::vector<const char*> command, const char* marker, int argc, char** argv)
{
    static char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    setenv(marker, "1", 1);
    command.push_back(self);
    for (int i = 1; i < argc; ++i)
        command.push_back(argv[i]);
    command.push_back(nullptr);
    execvp(command[0], const_cast<char* const*>(command.data()));
    std::perror("exec unshare");
    return 1;
}
