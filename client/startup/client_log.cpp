#include "client/startup/client_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>

#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/plain_file.h"
#include "common/text_codec.h"

namespace {

std::wstring s_logFileName;
int s_logFd = -1;  // open and locked for the life of the process

enum class Claim { Claimed, Held, Unusable };

// Opens, locks and empties the log file at path. Held: a running client
// writes it. Unusable: what stands at the name is not a plain file of this
// user with one name (a link, a FIFO, another user's file, a second name of
// some other file), or cannot be opened.
Claim ClaimLogFile(const std::string& path, int& fdOut)
{
    const int fd = OpenPlainFile(path.c_str(), O_RDWR | O_CREAT, 0644, kPlainOwnFile | kPlainOneLink);
    if (fd < 0)
        return Claim::Unusable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Claim::Held;
    }
    (void)::ftruncate(fd, 0);
    fdOut = fd;
    return Claim::Claimed;
}

std::wstring StartTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return Utf8ToWide(text);
}

// "tolvan_log(####-##-## ##-##-##).txt", or with "-<n>" before ".txt".
bool IsClientLogName(const std::string& name)
{
    static const char kShape[] = "tolvan_log(####-##-## ##-##-##)";
    constexpr size_t kShapeLen = sizeof kShape - 1;
    if (name.size() < kShapeLen + 4 || !name.ends_with(".txt"))
        return false;
    for (size_t i = 0; i < kShapeLen; ++i) {
        const char c = name[i];
        if (kShape[i] == '#' ? (c < '0' || c > '9') : c != kShape[i])
            return false;
    }
    const std::string rest = name.substr(kShapeLen, name.size() - kShapeLen - 4);
    if (rest.empty())
        return true;
    return rest.size() >= 2 && rest.size() <= 4 && rest[0] == '-' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Also true when the lock cannot be tested (another user's log that this
// user may not read): such a file is left to its owner.
bool HeldByRunningClient(int dirFd, const std::string& name)
{
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void PruneLogFolder(const std::string& folder, const std::string& current)
{
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    struct Entry {
        std::string name;
        timespec written;
        std::uintmax_t size;
    };
    std::vector<Entry> logs;
    if (DIR* dir = ::fdopendir(::dup(dirFd))) {
        while (const dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            struct stat st {};
            if (name == current || !IsClientLogName(name) ||
                ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            logs.push_back({name, st.st_mtim, static_cast<std::uintmax_t>(st.st_size)});
        }
        ::closedir(dir);
    }
    std::sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) {
        if (a.written.tv_sec != b.written.tv_sec)
            return a.written.tv_sec > b.written.tv_sec;
        if (a.written.tv_nsec != b.written.tv_nsec)
            return a.written.tv_nsec > b.written.tv_nsec;
        return a.name > b.name;
    });
    int files = 1;  // this start's own
    std::uintmax_t bytes = 0;
    bool full = false;
    for (const Entry& e : logs) {
        full = full || files >= kLogKeepFiles || bytes + e.size > kLogKeepBytes;
        if (!full) {
            ++files;
            bytes += e.size;
        } else if (!HeldByRunningClient(dirFd, e.name)) {
            ::unlinkat(dirFd, e.name.c_str(), 0);
        }
    }
    ::close(dirFd);
}

}  // namespace

std::wstring GetDefaultLogFileName(const std::wstring& name)
{
    if (!s_logFileName.empty())
        return s_logFileName;
    if (!name.empty()) {
        s_logFileName = name;
        ClaimLogFile(WideToUtf8(name), s_logFd);
        return s_logFileName;
    }
    const std::wstring folder = GetModulePath(false) + L"log/";
    ::mkdir(WideToUtf8(folder).c_str(), 0755);  // an existing folder is fine
    const std::wstring stem = L"tolvan_log(" + StartTimeText() + L")";
    std::wstring file = stem + L".txt";
    for (int n = 2; ClaimLogFile(WideToUtf8(folder + file), s_logFd) != Claim::Claimed && n < 100; ++n)
        file = stem + L"-" + std::to_wstring(n) + L".txt";
    s_logFileName = folder + file;
    PruneLogFolder(WideToUtf8(folder), WideToUtf8(file));
    return s_logFileName;
}

bool InitLog(const std::wstring& name)
{
    const std::string file = WideToUtf8(GetDefaultLogFileName(name));
    if (s_logFd < 0) {
        std::fprintf(stderr, "Tolvan: the log file %s cannot be used (not a plain file of this user), no log\n",
                     file.c_str());
        return true;
    }
    // The appender opens the file that was checked and locked, through its
    // descriptor, whatever has been put at its name since.
    const std::string opened = "/proc/self/fd/" + std::to_string(s_logFd);
    log4cplus::SharedAppenderPtr appender(new log4cplus::FileAppender(opened, std::ios_base::trunc, true));
    appender->setName(LOG4CPLUS_TEXT("file log test"));
    // The date and time as the C locale writes "%x %X", spelled out: those two
    // follow the process locale, which Qt changes to the user's once it starts.
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("[%D{%m/%d/%y %H:%M:%S}] [%p] %m %n"))));
    MainLog().addAppender(appender);
    // DEBUG lines (one per index entry) are off unless asked for.
    MainLog().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    return true;
}

void KeepLogAcrossExec()
{
    if (s_logFd >= 0)
        ::fcntl(s_logFd, F_SETFD, 0);
}
