/*
 * Installs handlers for five fault and abort signals that write an ELF core to a path fixed at
 * install time, then let the signal's default action end the process. InstallCrashHandler computes
 * the path and copies it into a static UTF-8 buffer the handler can read without allocating. It
 * also sets an alternate stack and saves the previous actions, which RestoreCrashHandler puts
 * back. CrashSignalStack gives a thread its own guarded alternate stack for as long as the object
 * lives.
 */
#include "client/crash_handler.h"

#include <asm/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "client/elf_core_writer.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction s_previous[kSignalCount];
bool s_installed = false;
std::wstring s_dumpPathWide;
char s_dumpPath[4096];  // UTF-8 copy, read by the handler
std::atomic<int> s_crashing{0};
constexpr size_t kSignalStackSize = 256 * 1024;  // the dump writer's fork and ptrace calls run on it
alignas(16) char s_altStack[kSignalStackSize];

void CrashSignalHandler(int signo, siginfo_t* info, void* ucontext)
{
    // The first thread to take a signal sets the flag and writes the dump. Any later one parks in
    // pause, so two writers never share the writer's static buffers.
    if (s_crashing.exchange(1) != 0) {
        // Another thread is writing the dump; the process ends with it.
        for (;;)
            ::pause();
    }
    // errno is kept for the interrupted code, since the dump writer's calls may change it.
    const int savedErrno = errno;
    CrashContext crash;
    crash.signo = signo;
    crash.info = info;
    crash.ucontext = ucontext;
    crash.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &crash.fsBase);
    ::syscall(SYS_arch_prctl, ARCH_GET_GS, &crash.gsBase);
    // An empty buffer means no path was computed or the path did not fit in 4096 bytes; no dump is
    // written then.
    if (s_dumpPath[0] != '\0')
        WriteElfCore(s_dumpPath, crash);

    // The default action follows: a fault happens again when the handler
    // returns; a signal that was sent (abort, kill) is sent once more.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    // A si_code of zero or less is how the kernel marks a sent signal, and a null info is treated
    // the same way.
    if (info == nullptr || info->si_code <= 0)
        ::syscall(SYS_tgkill, ::getpid(), crash.tid, signo);
    errno = savedErrno;
}

}  // namespace

std::wstring MakeCrashDumpPath(const std::wstring& programPath, const std::tm& t)
{
    wchar_t suffix[260] = {};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::swprintf(suffix, 260, L"(%04d-%02d-%02d_%02d-%02d-%02d).dmp", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    const size_t nameAt = GetDirPart(programPath).size();
    const size_t dot = programPath.rfind(L'.');
    // /opt/app/client.bin becomes /opt/app/client(stamp).dmp. client.x keeps its one-letter
    // extension and gets the suffix appended. In /opt/v1.5/client the dot lies before nameAt, in
    // the directory, so the suffix is appended there too.
    if (dot != std::wstring::npos && dot >= nameAt && programPath.size() - dot >= 3)
        return programPath.substr(0, dot) + suffix;
    return programPath + suffix;
}

void InstallCrashHandler()
{
    if (s_installed)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::wstring program = GetModulePath(true);
    s_dumpPathWide = program.empty() ? std::wstring() : MakeCrashDumpPath(program, local);
    const std::string utf8 = WideToUtf8(s_dumpPathWide);
    if (utf8.size() < sizeof s_dumpPath)
        std::memcpy(s_dumpPath, utf8.c_str(), utf8.size() + 1);

    // The stack is set before the actions with SA_ONSTACK, so a fault from stack overflow can
    // still run the handler; it applies only to the calling thread.
    stack_t stack{};
    stack.ss_sp = s_altStack;
    stack.ss_size = sizeof s_altStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = CrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &s_previous[i]);
    s_installed = true;
}

void RestoreCrashHandler()
{
    if (!s_installed)
        return;
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &s_previous[i], nullptr);
    s_installed = false;
}

std::wstring CrashDumpPath() { return s_dumpPathWide; }

CrashSignalStack::CrashSignalStack()
{
    // A page below the stack stays inaccessible, so that a handler which
    // overruns it faults instead of writing over other memory.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mapping = ::mmap(nullptr, page + kSignalStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kSignalStackSize;
    // On failure the mapping is released and m_mapping stays null, so the destructor does nothing.
    if (::sigaltstack(&stack, &m_previous) != 0) {
        ::munmap(mapping, page + kSignalStackSize);
        return;
    }
    m_mapping = mapping;
}

CrashSignalStack::~CrashSignalStack()
{
    // The previous alternate stack is put back before the unmap, so the thread never keeps a stack
    // in freed memory.
    if (m_mapping == nullptr)
        return;
    ::sigaltstack(&m_previous, nullptr);
    ::munmap(m_mapping, static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + kSignalStackSize);
}
