#include "client/client_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>

#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace {

std::wstring s_logFileName;

// Holds an advisory lock on the chosen default file for the life of the
// process, so a second client started in the same second picks another name.
bool ClaimLogFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return true;  // cannot tell; let the appender report what fails
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock lasts until exit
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

}  // namespace

std::wstring GetDefaultLogFileName(const std::wstring& name)
{
    if (!s_logFileName.empty())
        return s_logFileName;
    if (!name.empty()) {
        s_logFileName = name;
        return s_logFileName;
    }
    const std::wstring folder = GetModulePath(false) + L"log/";
    ::mkdir(WideToUtf8(folder).c_str(), 0755);  // an existing folder is fine
    const std::wstring stem = folder + L"tolvan_log(" + StartTimeText() + L")";
    std::wstring candidate = stem + L".txt";
    for (int n = 2; !ClaimLogFile(WideToUtf8(candidate)) && n < 100; ++n)
        candidate = stem + L"-" + std::to_wstring(n) + L".txt";
    s_logFileName = candidate;
    return s_logFileName;
}

bool InitLog(const std::wstring& name)
{
    const std::string file = WideToUtf8(GetDefaultLogFileName(name));
    log4cplus::SharedAppenderPtr appender(new log4cplus::FileAppender(file, std::ios_base::trunc, true));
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
