#pragma once
// Crash dumps: a process that dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or
// SIGABRT leaves an ELF core of its whole memory beside the program, named
// after the program and the local time at which the handler was installed,
// "<program>(%04d-%02d-%02d_%02d-%02d-%02d).dmp"; then the signal's default
// action ends it. `gdb <program> <dump>` opens it.
//
// Dumps are bounded: before a dump is written, the program's earlier dumps
// beside it are removed but for the kKeepCrashDumps - 1 most recently
// written, and none is written when it would leave fewer than
// kCrashDumpKeepFree bytes free on the program's file system.

#include <signal.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

constexpr int kKeepCrashDumps = 3;
// Room for a recording (32623150 bytes at most) and as much again: a save
// that failed to sync starts a fresh partial file beside the old one.
constexpr std::uint64_t kCrashDumpKeepFree = 2 * std::uint64_t{32623150};

// Installs the handlers on an alternate signal stack of the calling thread and
// computes the dump path. Meant for static initialisation; a second call while
// installed does nothing.
void InstallCrashHandler();

// A signal stack of the calling thread's own for as long as the object lives,
// so that a thread that has used up its stack still gets to write the dump.
// The stack the thread had before is put back at the end. Without memory for
// it the thread goes on without one.
class CrashSignalStack {
public:
    CrashSignalStack();
    ~CrashSignalStack();
    CrashSignalStack(const CrashSignalStack&) = delete;
    CrashSignalStack& operator=(const CrashSignalStack&) = delete;

private:
    void* m_mapping = nullptr;
    stack_t m_previous{};
};

// Starts a thread like std::thread, running f(args...) on a CrashSignalStack.
// Every thread the client starts itself is started this way.
template <class F, class... Args>
std::thread CrashCoveredThread(F&& f, Args&&... args)
{
    return std::thread(
        [](std::decay_t<F> fn, std::decay_t<Args>... a) {
            CrashSignalStack stack;
            std::invoke(std::move(fn), std::move(a)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

// Puts back the actions that InstallCrashHandler replaced (at orderly exit).
void RestoreCrashHandler();

// The dump path computed by InstallCrashHandler; empty before.
std::wstring CrashDumpPath();

// The dump path for a program file and a start time: an extension of the
// program's file name (a "." and at least two more characters) is replaced
// by the bracketed time and ".dmp"; a name without one gets them appended,
// so the program file itself is never the target.
std::wstring MakeCrashDumpPath(const std::wstring& programPath, const std::tm& localStart);
