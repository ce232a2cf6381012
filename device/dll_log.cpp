/*
 * Keeps the diagnostic log at log/PatchDll.log beside the host program. Opening empties the file,
 * each record starts with a local timestamp, and a file that would pass its byte budget is renamed
 * to PatchDll.log.1 and replaced by a new one. Writers take a shared reference to the current
 * LogFile under LogLock and write outside it; they claim their bytes with an atomic add, so the
 * budget check needs no lock. Lines passed to Log_Defer are queued and written by the next
 * Log_Open. After Log_Disable, the opening, writing and closing calls return 0 and do nothing.
 */
#include "device/dll_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "common/plain_file.h"
#include "device/device_session.h"

namespace {

constexpr int kBufSize = 260;

std::string LogDir()
{
    const std::string program = Dll_ProgramDir();
    // Empty while the program folder is unknown, so there is then no log path at all.
    return program.empty() ? std::string() : program + "log/";
}

// Under LogLock.
void CloseLocked(DeviceSession& s)
{
    // Only drops this reference: a writer that still holds the LogFile keeps its descriptor until
    // it finishes, and the destructor closes it.
    s.pLog.reset();
    s.bLogOpen.store(0);
}

void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // An interrupted write is retried, and a partial write goes on from where it stopped.
        if (n <= 0)
            return;  // a failed record is lost, as the log's failures are
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Under LogLock. The file is emptied only once it is known to be a plain
// file of its own: a name that leads elsewhere is never truncated.
int OpenLocked(DeviceSession& s)
{
    CloseLocked(s);
    const std::string dir = LogDir();
    if (dir.empty())
        return -1;
    ::mkdir(dir.c_str(), 0777);
    const int fd = OpenPlainFile((dir + "PatchDll.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0)
        return -1;
    // Every open starts an empty file, so a new session keeps nothing of the last one's log.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    auto file = std::make_shared<LogFile>();
    file->fd = fd;
    s.pLog = std::move(file);
    s.bLogOpen.store(1);
    return 0;
}

// Under LogLock: the full file is kept as the older generation and a new
// one started, unless another writer already did so.
void RotateLocked(DeviceSession& s, const std::shared_ptr<LogFile>& full)
{
    // When two writers overflow the same file, only the first rotates it; the second finds pLog
    // already replaced and does nothing.
    if (s.pLog != full)
        return;
    const std::string path = Log_FilePath();
    ::rename(path.c_str(), (path + ".1").c_str());
    OpenLocked(s);
}

std::shared_ptr<LogFile> CurrentLog(DeviceSession& s)
{
    std::lock_guard<std::mutex> lock(s.LogLock);
    return s.pLog;
}

// The record goes to the current file, or to a new one when it would take
// the current one past its budget.
int WriteRecord(DeviceSession& s, const char* data, int length)
{
    std::shared_ptr<LogFile> file = CurrentLog(s);
    if (!file)
        return -1;
    char record[kBufSize] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const size_t stamp = std::strftime(record, sizeof record, "%Y-%m-%d %H:%M:%S    ", &local);
    std::memcpy(record + stamp, data, static_cast<size_t>(length));
    const long long size = static_cast<long long>(stamp) + length;
    const long long at = file->nSize.fetch_add(size);
    // The at > 0 test sends a record that alone exceeds the budget into the fresh, empty file
    // instead of rotating again. Example: with 10 bytes of budget left, a 40-byte record rotates
    // the file and goes into the new one.
    if (at + size > kLogFileBudget && at > 0) {
        {
            std::lock_guard<std::mutex> lock(s.LogLock);
            RotateLocked(s, file);
        }
        file = CurrentLog(s);
        if (!file)
            return -1;
        // The bytes claimed in the full file are not given back; the record claims its size anew
        // in the replacement.
        file->nSize.fetch_add(size);
    }
    WriteAll(file->fd, record, static_cast<size_t>(size));
    return 0;
}

int WriteLineRecord(DeviceSession& s, const char* text)
{
    const size_t n = std::strlen(text);
    if (n + 2 > static_cast<size_t>(kLogMaxMessage))
        return -1;
    char line[kBufSize] = {};
    std::memcpy(line, text, n);
    std::memcpy(line + n, "\r\n", 2);
    return WriteRecord(s, line, static_cast<int>(n + 2));
}

}  // namespace

std::string Log_FilePath()
{
    const std::string dir = LogDir();
    return dir.empty() ? std::string() : dir + "PatchDll.log";
}

int Log_Open()
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(s.LogLock);
        if (OpenLocked(s) != 0)
            return -1;
        // The queued lines are written only after the lock is released, because WriteRecord takes
        // LogLock itself.
        pending.swap(s.PendingLog);
    }
    for (const std::string& line : pending)
        WriteLineRecord(s, line.c_str());
    return 0;
}

int Log_CheckSize()
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    std::lock_guard<std::mutex> lock(s.LogLock);
    // This rotates at kLogRestartSize, whatever is written next, unlike the per-record budget in
    // WriteRecord.
    if (s.pLog && s.pLog->nSize.load() > kLogRestartSize)
        RotateLocked(s, s.pLog);
    return 0;
}

int Log_Write(const char* data, int length)
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    if (!s.bLogOpen.load() || length < 0 || length > kLogMaxMessage)
        return -1;
    return WriteRecord(s, data, length);
}

int Log_WriteLine(const char* text)
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    if (!s.bLogOpen.load())
        return -1;
    return WriteLineRecord(s, text);
}

int Log_WriteValues(int a, int b, int c)
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    if (!s.bLogOpen.load())
        return -1;
    char line[kBufSize] = {};
    // For example, (0x14, 5, 12) gives "0x14,\t000005,\t000012\r\n".
    const int n = std::snprintf(line, sizeof line, "0x%02X,\t%06d,\t%06d\r\n", a, b, c);
    return WriteRecord(s, line, n);
}

int Log_Close()
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    std::lock_guard<std::mutex> lock(s.LogLock);
    CloseLocked(s);
    return 0;
}

int Log_Disable()
{
    // No function here sets the flag back to 1.
    Session().bLogEnabled.store(0);
    return 0;
}

void Log_Defer(const char* text)
{
    DeviceSession& s = Session();
    std::lock_guard<std::mutex> lock(s.LogLock);
    // Queued even while logging is disabled or the log is closed.
    s.PendingLog.emplace_back(text);
}
