/*
 * Holds the single "main_log" logger and the conversions around it. Narrow pieces of a log line
 * are decoded from UTF-8 into a wide stream, and the finished wide line is encoded back to UTF-8
 * when it is handed to log4cplus.
 */
#include "common/main_log.h"

#include <locale>

#include "common/text_codec.h"

log4cplus::Logger& MainLog()
{
    static log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("main_log"));
    return logger;
}

namespace {
// The logger exists before main() runs, as the start-up order requires.
[[maybe_unused]] const log4cplus::Logger& s_mainLogAtStart = MainLog();
}  // namespace

// The classic locale writes numbers without grouping separators, whatever the global locale is.
CLogLine::CLogLine() { m_stream.imbue(std::locale::classic()); }

CLogLine& CLogLine::operator<<(const char* text)
{
    m_stream << (text ? Utf8ToWide(text) : std::wstring(L"(null)"));
    return *this;
}

CLogLine& CLogLine::operator<<(const std::string& text)
{
    m_stream << Utf8ToWide(text);
    return *this;
}

CLogLine& CLogLine::operator<<(std::string_view text)
{
    m_stream << Utf8ToWide(text);
    return *this;
}

CLogLine& CLogLine::operator<<(char c)
{
    m_stream << Utf8ToWide(std::string_view(&c, 1));
    return *this;
}

void WriteLogLine(log4cplus::Logger& logger, log4cplus::LogLevel level, const std::wstring& text, const char* file,
                  int line)
{
    logger.forcedLog(level, WideToUtf8(text), file, line);
}
