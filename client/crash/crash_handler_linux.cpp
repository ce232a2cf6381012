#include "client/crash/crash_handler.h"

#include <asm/prctl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "client/crash/elf_core_writer.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction s_previous[kSignalCount];
bool s_installed = false;
std::wstring s_dumpPathWide;
char s_dumpPath[4096];  // UTF-8 copy, read by the handler
size_t s_nameAt;        // where the file name starts in s_dumpPath
constexpr size_t kTimeSuffixLen = sizeof "(2017-12-15_11-33-55).dmp" - 1;
std::atomic<int> s_crashing{0};
constexpr size_t kSignalStackSize = 256 * 1024;  // the dump writer's fork and ptrace calls run on it
alignas(16) char s_altStack[kSignalStackSize];

// Whether name is one of this program's dumps: the name of this process's
// own with another time in the brackets.
bool IsDumpName(const char* name)
{
    const char* own = s_dumpPath + s_nameAt;
    const size_t len = std::strlen(own);
    if (std::strlen(name) != len || len < kTimeSuffixLen)
        return false;
    const size_t timeAt = len - kTimeSuffixLen;
    if (std::memcmp(name, own, timeAt + 1) != 0 || std::memcmp(name + len - 5, ").dmp", 5) != 0)
        return false;
    for (size_t i = timeAt + 1; i < len - 5; ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (digit != (own[i] >= '0' && own[i] <= '9') || (!digit && name[i] != own[i]))
            return false;
    }
    return true;
}

// Calls f(name, mtime) for each dump of this program in dirFd, a plain file,
// other than this process's own name. Signal-safe: system calls only.
template <class F>
void ForEachOlderDump(int dirFd, F f)
{
    static char entries[16384];
    if (::lseek(dirFd, 0, SEEK_SET) != 0)
        return;
    ForEachDirEntry(dirFd, entries, sizeof entries, [&](const char* name) {
        struct stat st {};
        if (IsDumpName(name) && std::strcmp(name, s_dumpPath + s_nameAt) != 0 &&
            ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            f(name, st.st_mtim);
    });
}

bool Newer(const timespec& a, const char* nameA, const timespec& b, const char* nameB)
{
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec > b.tv_sec;
    if (a.tv_nsec != b.tv_nsec)
        return a.tv_nsec > b.tv_nsec;
    return std::strcmp(nameA, nameB) > 0;
}

// Leaves the kKeepCrashDumps - 1 most recently written dumps of earlier
// processes, so that with this one there are at most kKeepCrashDumps.
void RemoveOlderDumps()
{
    constexpr int kKeep = kKeepCrashDumps - 1;
    static char kept[kKeep > 0 ? kKeep : 1][256];
    static timespec keptTime[kKeep > 0 ? kKeep : 1];
    int keptCount = 0;
    char folder[sizeof s_dumpPath];
    std::memcpy(folder, s_dumpPath, s_nameAt);
    folder[s_nameAt] = '\0';
    const int dirFd = ::open(s_nameAt > 0 ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    // The newest few, sorted newest first.
    ForEachOlderDump(dirFd, [&](const char* name, const timespec& written) {
        if (std::strlen(name) >= sizeof kept[0])
            return;
        int at = keptCount;
        while (at > 0 && Newer(written, name, keptTime[at - 1], kept[at - 1]))
            --at;
        if (at >= kKeep)
            return;
        const int last = keptCount < kKeep ? keptCount : kKeep - 1;
        for (int i = last; i > at; --i) {
            std::memcpy(kept[i], kept[i - 1], sizeof kept[i]);
            keptTime[i] = keptTime[i - 1];
        }
        std::memcpy(kept[at], name, std::strlen(name) + 1);  // d_name holds at most 255 characters
        keptTime[at] = written;
        if (keptCount < kKeep)
            ++keptCount;
    });
    ForEachOlderDump(dirFd, [&](const char* name, const timespec&) {
        for (int i = 0; i < keptCount; ++i)
            if (std::strcmp(kept[i], name) == 0)
                return;
        ::unlinkat(dirFd, name, 0);
    });
    ::close(dirFd);
}

void CrashSignalHandler(int signo, siginfo_t* info, void* ucontext)
{
    if (s_crashing.exchange(1) != 0) {
        // Another thread is writing the dump; the process ends with it.
        for (;;)
            ::pause();
    }
    const int savedErrno = errno;
    CrashContext crash;
    crash.signo = signo;
    crash.info = info;
    crash.ucontext = ucontext;
    crash.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &crash.fsBase);
    ::syscall(SYS_arch_prctl, ARCH_GET_GS, &crash.gsBase);
    if (s_dumpPath[0] != '\0') {
        RemoveOlderDumps();
        WriteElfCore(s_dumpPath, crash, kCrashDumpKeepFree);
    }

    // The default action follows: a fault happens again when the handler
    // returns; a signal that was sent (abort, kill) is sent once more.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    if (info == nullptr || info->si_code <= 0)
        ::syscall(SYS_tgkill, ::getpid(), crash.tid, signo);
    errno = savedErrno;
}

}  // namespace

std::wstring MakeCrashDumpPath(const std::wstring& programPath, const std::tm& t)
{
    wchar_t suffix[260] = {};
    std::swprintf(suffix, 260, L"(%04d-%02d-%02d_%02d-%02d-%02d).dmp", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    const size_t nameAt = GetDirPart(programPath).size();
    const size_t dot = programPath.rfind(L'.');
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
    if (utf8.size() < sizeof s_dumpPath) {
        std::memcpy(s_dumpPath, utf8.c_str(), utf8.size() + 1);
        const char* slash = std::strrchr(s_dumpPath, '/');
        s_nameAt = slash ? static_cast<size_t>(slash - s_dumpPath) + 1 : 0;
    }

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
    if (::sigaltstack(&stack, &m_previous) != 0) {
        ::munmap(mapping, page + kSignalStackSize);
        return;
    }
    m_mapping = mapping;
}

CrashSignalStack::~CrashSignalStack()
{
    if (m_mapping == nullptr)
        return;
    ::sigaltstack(&m_previous, nullptr);
    ::munmap(m_mapping, static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + kSignalStackSize);
}
