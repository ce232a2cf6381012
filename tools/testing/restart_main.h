#pragma once
// Shared by the test entry points that start the test program again inside
// private namespaces (netns_main.cpp, mountns_main.cpp): execs the command
// (unshare and its options), followed by this program and its arguments,
// with the marker set in the environment so that the second start runs the
// tests. Returns only when the exec failed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

// Called first in the main of a fault-injection test: starts the program
// again with the fault shim (fault_shim.cpp, at shimPath) preloaded and its
// faults read from controlFile. True in that second start, which then runs
// the tests, with LD_PRELOAD gone so that the programs the tests start run
// without the shim; false only when the exec failed.
inline bool RunUnderFaultShim(const char* shimPath, const std::string& controlFile, int argc, char** argv)
{
    constexpr const char* kInsideMarker = "ECG_TEST_UNDER_FAULT_SHIM";
    constexpr const char* kSavedLibraryPath = "ECG_TEST_SAVED_LD_LIBRARY_PATH";
    if (!std::getenv(kInsideMarker)) {
        setenv("ECG_FAULT_FILE", controlFile.c_str(), 1);
        // LD_PRELOAD splits at spaces and colons and knows no escapes: the shim
        // is named bare and found through LD_LIBRARY_PATH, which a folder with
        // spaces does not break.
        const std::string shim = shimPath;
        const std::string::size_type slash = shim.rfind('/');
        std::string libraryPath = shim.substr(0, slash);
        if (const char* old = std::getenv("LD_LIBRARY_PATH")) {
            setenv(kSavedLibraryPath, old, 1);
            if (*old)
                libraryPath += std::string(":") + old;
        }
        setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        const std::string preload = "LD_PRELOAD=" + shim.substr(slash + 1);
        RestartTestProgram({"env", preload.c_str()}, kInsideMarker, argc, argv);
        return false;
    }
    // The programs the tests start run without the shim.
    unsetenv("LD_PRELOAD");
    if (const char* saved = std::getenv(kSavedLibraryPath)) {
        setenv("LD_LIBRARY_PATH", saved, 1);
        unsetenv(kSavedLibraryPath);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
    return true;
}
