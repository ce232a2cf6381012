#pragma once
// The client's one log, the log4cplus logger "main_log", and the way every line
// is written to it.
//
// A line is composed as wide text and stored as UTF-8. Narrow (8-bit) pieces
// are UTF-8 and are decoded explicitly, so no locale is ever looked up. Each
// line carries its source file and line to the logger (the layout does not
// print them).
//
//     MAINLOG_INFO(L"HttpConnect::getData 请求内容:" << request);

#include <sstream>
#include <string>
#include <string_view>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

// The logger "main_log"; created on first use, at the latest during static
// initialisation of the program.
log4cplus::Logger& MainLog();

// Composes one line. Wide text and numbers go in as a wide stream writes them
// (numbers in the classic locale); narrow text is read as UTF-8.
class CLogLine {
public:
    CLogLine();

    CLogLine& operator<<(const char* text);
    // Also takes a char buffer, which would otherwise be widened byte by byte.
    CLogLine& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    CLogLine& operator<<(const std::string& text);
    CLogLine& operator<<(std::string_view text);
    CLogLine& operator<<(char c);
    CLogLine& operator<<(unsigned char c) = delete;  // ambiguous: byte or number

    template <class T>
    CLogLine& operator<<(const T& value)
    {
        m_stream << value;
        return *this;
    }

    std::wstring Text() const { return m_stream.str(); }

private:
    std::wostringstream m_stream;
};

// Hands a composed line to the logger together with its source position.
void WriteLogLine(log4cplus::Logger& logger, log4cplus::LogLevel level, const std::wstring& text, const char* file,
                  int line);

#define MAINLOG_AT(level, expr)                                                                                        \
    do {                                                                                                               \
        log4cplus::Logger& mainlog_logger_ = MainLog();                                                                \
        if (mainlog_logger_.isEnabledFor(level)) {                                                                     \
            CLogLine mainlog_line_;                                                                                    \
            mainlog_line_ << expr;                                                                                     \
            WriteLogLine(mainlog_logger_, level, mainlog_line_.Text(), __FILE__, __LINE__);                            \
        }                                                                                                              \
    } while (0)

// Off unless the logger is set below INFO.
#define MAINLOG_DEBUG(expr) MAINLOG_AT(log4cplus::DEBUG_LOG_LEVEL, expr)
#define MAINLOG_INFO(expr) MAINLOG_AT(log4cplus::INFO_LOG_LEVEL, expr)
#define MAINLOG_ERROR(expr) MAINLOG_AT(log4cplus::ERROR_LOG_LEVEL, expr)
