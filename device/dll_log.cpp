#include "device/dll_log.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "common/program_path.h"
#include "device/device_session.h"

namespace {

constexpr int kBufSize = 260;

std::string ProgramDir()
{
    const std::string exe = ProgramFilePath();
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

const std::string& LogDir()
{
    static const std::string dir = ProgramDir() + "log/";
    return dir;
}

const std::string& LogPath()
{
    static const std::string path = LogDir() + "PatchDll.log";
    return path;
}

// Both run under LogLock.
void CloseLocked(DeviceSession& s)
{
    if (s.bLogOpen.load()) {
        std::fclose(s.pLogFile);
        s.pLogFile = nullptr;
        s.bLogOpen.store(0);
    }
}

int OpenLocked(DeviceSession& s)
{
    CloseLocked(s);
    ::mkdir(LogDir().c_str(), 0777);
    s.pLogFile = std::fopen(LogPath().c_str(), "w+");
    if (!s.pLogFile)
        return -1;
    s.bLogOpen.store(1);
    return 0;
}

}  // namespace

const char* Log_FilePath() { return LogPath().c_str(); }

int Log_Open()
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    std::lock_guard<std::mutex> lock(s.LogLock);
    return OpenLocked(s);
}

int Log_CheckSize()
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    std::lock_guard<std::mutex> lock(s.LogLock);
    if (s.bLogOpen.load() && std::ftell(s.pLogFile) > kLogRestartSize)
        OpenLocked(s);
    return 0;
}

int Log_Write(const char* data, int length)
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    if (!s.bLogOpen.load() || length < 0 || length > kLogMaxMessage)
        return -1;
    char record[kBufSize] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const size_t stamp = std::strftime(record, sizeof record, "%Y-%m-%d %H:%M:%S    ", &local);
    std::memcpy(record + stamp, data, static_cast<size_t>(length));
    std::lock_guard<std::mutex> lock(s.LogLock);
    if (!s.bLogOpen.load())
        return -1;
    std::fwrite(record, 1, stamp + static_cast<size_t>(length), s.pLogFile);
    return 0;
}

int Log_WriteLine(const char* text)
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    if (!s.bLogOpen.load())
        return -1;
    const size_t n = std::strlen(text);
    if (n + 2 > static_cast<size_t>(kLogMaxMessage))
        return -1;
    char line[kBufSize] = {};
    std::memcpy(line, text, n);
    std::memcpy(line + n, "\r\n", 2);
    return Log_Write(line, static_cast<int>(n + 2));
}

int Log_WriteValues(int a, int b, int c)
{
    DeviceSession& s = Session();
    if (!s.bLogEnabled.load())
        return 0;
    if (!s.bLogOpen.load())
        return -1;
    char line[kBufSize] = {};
    const int n = std::snprintf(line, sizeof line, "0x%02X,\t%06d,\t%06d\r\n", a, b, c);
    return Log_Write(line, n);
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
    Session().bLogEnabled.store(0);
    return 0;
}
