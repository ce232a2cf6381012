/*
 * Attaches an in-memory appender to the main log for as long as the capture lives, raising the
 * level to TRACE so that every message is kept. Messages returns a copy of what has been gathered
 * so far. The mutex lets appends from other threads run alongside Messages.
 */
#pragma once
// Collects the messages written to "main_log" while it lives.

#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include "common/main_log.h"

class CLogCapture {
public:
    CLogCapture() : m_appender(new Sink)
    {
        MainLog().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        MainLog().addAppender(m_appender);
    }
    ~CLogCapture() { MainLog().removeAppender(m_appender); }

    std::vector<std::string> Messages() const
    {
        auto* sink = static_cast<Sink*>(m_appender.get());
        std::lock_guard lock(sink->mutex);
        return sink->messages;
    }

private:
    struct Sink : log4cplus::Appender {
        // log4cplus expects each appender subclass to call destructorImpl from its own destructor.
        ~Sink() override { destructorImpl(); }
        void close() override { closed = true; }
        void append(const log4cplus::spi::InternalLoggingEvent& event) override
        {
            std::lock_guard lock(mutex);
            // Only the message text is stored, without its level or logger.
            messages.push_back(event.getMessage());
        }
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    log4cplus::SharedAppenderPtr m_appender;
};
