// A host program that loads the device library only after its own program
// file has been removed, so that the library cannot learn the program's
// folder. It reads one recording from the port named on its command line
// and prints what became of its save: "save <PatchDll_StopReceive()>", then
// "released" once PatchDll_Release has returned.

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

template <typename Fn>
Fn Find(void* library, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    char self[PATH_MAX];
    if (!::realpath("/proc/self/exe", self) || ::unlink(self) != 0)
        return 3;
    void* library = ::dlopen(LODRAVIN_SO_PATH, RTLD_NOW);
    if (!library)
        return 4;
    using Void = int (*)();
    const auto init = Find<Void>(library, "PatchDll_Init");
    const auto open = Find<int (*)(const char*, int)>(library, "PatchDll_OpenComPort");
    const auto state = Find<Void>(library, "PatchDll_GetState");
    const auto start = Find<Void>(library, "PatchDll_StartReceive");
    const auto result = Find<Void>(library, "PatchDll_StopReceive");
    const auto close = Find<Void>(library, "PatchDll_CloseComPort");
    const auto release = Find<Void>(library, "PatchDll_Release");
    init();
    if (open(argv[1], 3000000) != 0 || !WaitUntil([&] { return state() == 2; }, std::chrono::seconds(30)))
        return 5;
    if (start() != 0 || !WaitUntil([&] { return state() >= 5 && result() != -1; }, std::chrono::seconds(300)))
        return 6;
    std::printf("save %d\n", result());
    std::fflush(stdout);
    close();
    release();
    std::printf("released\n");
    return 0;
}
