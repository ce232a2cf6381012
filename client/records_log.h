#pragma once
// Lines of the recordings, index and upload code into the client log
// ("main_log"). A message is composed as wide text and written as UTF-8,
// with the source file and line of the statement.

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <sstream>
#include <string>
#include <string_view>

#include "common/text_codec.h"

namespace records_log {

// 8-bit (UTF-8) text in a wide message.
inline std::wstring W(std::string_view utf8) { return Utf8ToWide(utf8); }

inline log4cplus::Logger& MainLog()
{
    static log4cplus::Logger logger = log4cplus::Logger::getInstance("main_log");
    return logger;
}

}  // namespace records_log

#define RECORDS_LOG(level, expr)                                                                 \
    do {                                                                                         \
        log4cplus::Logger& records_logger_ = records_log::MainLog();                             \
        if (records_logger_.isEnabledFor(level)) {                                               \
            std::wostringstream records_msg_;                                                    \
            records_msg_ << expr;                                                                \
            records_logger_.forcedLog(level, WideToUtf8(records_msg_.str()), __FILE__, __LINE__); \
        }                                                                                        \
    } while (0)

#define RECORDS_LOG_INFO(expr) RECORDS_LOG(log4cplus::INFO_LOG_LEVEL, expr)
#define RECORDS_LOG_ERROR(expr) RECORDS_LOG(log4cplus::ERROR_LOG_LEVEL, expr)
