// A host program of the device library that a test copies into a program
// folder of its own: it loads the library by its build path, so the folder
// this copy runs from is the library's program folder.
//
//   dlopen_host read <port> [--unlink-self] [--file-limit BYTES]
//       Reads one recording from the port, prints what became of its save
//       ("save <PatchDll_StopReceive()>"), ends as the client does
//       (PatchDll_CloseLog, PatchDll_CloseComPort, PatchDll_Release) and
//       prints "released". --unlink-self removes the program file before
//       the library is loaded, so that the library cannot learn its folder;
//       --file-limit lets no file grow past BYTES from the end on (the
//       limit's signal ends the program, as a kill would).
//   dlopen_host start
//       PatchDll_Init and PatchDll_Release: a start of the installation.

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/testing/wait_until.h"

namespace {

template <typename Fn>
Fn Find(void* library, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds timeout)
{
    return ecg_test::WaitUntil(pred, timeout, std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string command = argv[1];
    const char* port = nullptr;
    bool unlinkSelf = false;
    long long fileLimit = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unlink-self") == 0)
            unlinkSelf = true;
        else if (std::strcmp(argv[i], "--file-limit") == 0 && i + 1 < argc)
            fileLimit = std::atoll(argv[++i]);
        else
            port = argv[i];
    }
    if ((command == "read") != (port != nullptr) || (command != "read" && command != "start"))
        return 2;
    char self[PATH_MAX];
    if (unlinkSelf && (!::realpath("/proc/self/exe", self) || ::unlink(self) != 0))
        return 3;
    void* library = ::dlopen(LODRAVIN_SO_PATH, RTLD_NOW);
    if (!library)
        return 4;
    using Void = int (*)();
    const auto init = Find<Void>(library, "PatchDll_Init");
    const auto release = Find<Void>(library, "PatchDll_Release");
    init();
    if (command == "start") {
        release();
        return 0;
    }
    const auto open = Find<int (*)(const char*, int)>(library, "PatchDll_OpenComPort");
    const auto state = Find<Void>(library, "PatchDll_GetState");
    const auto start = Find<Void>(library, "PatchDll_StartReceive");
    const auto result = Find<Void>(library, "PatchDll_StopReceive");
    const auto closeLog = Find<Void>(library, "PatchDll_CloseLog");
    const auto close = Find<Void>(library, "PatchDll_CloseComPort");
    if (open(port, 3000000) != 0 || !WaitUntil([&] { return state() == 2; }, std::chrono::seconds(30)))
        return 5;
    if (start() != 0 || !WaitUntil([&] { return state() >= 5 && result() != -1; }, std::chrono::seconds(300)))
        return 6;
    std::printf("save %d\n", result());
    std::fflush(stdout);
    if (fileLimit >= 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    closeLog();
    close();
    release();
    std::printf("released\n");
    return 0;
}
