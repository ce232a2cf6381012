#pragma once
// A registered message target that records what reaches it on the GUI
// thread, and a pump that runs the event loop until a condition holds.

#include "tools/testing/qt_pump.h"
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>
#include <vector>

#include "ui/base/message_bus.h"

struct RecordedMessage {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};

class MessageRecorder : public SOUI::IMessageTarget {
public:
    MessageRecorder() : m_hwnd(SOUI::RegisterMessageTarget(this)) {}
    ~MessageRecorder() override { SOUI::UnregisterMessageTarget(m_hwnd); }

    LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override
    {
        messages.push_back({msg, wp, lp});
        if (onMessage)
            onMessage(msg, wp, lp);
        return 0;
    }
    HWND hwnd() const { return m_hwnd; }
    size_t Count(UINT msg) const
    {
        size_t n = 0;
        for (const auto& m : messages)
            n += m.msg == msg;
        return n;
    }

    std::vector<RecordedMessage> messages;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;

private:
    HWND m_hwnd;
};

// Runs the loop until done() or a generous limit (a hung peer must not hang
// the test run); the result says which.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    return ecg_testing::PumpEventsUntil(done, limit);
}

// Runs whatever is queued now.
inline void PumpPending()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}
