#pragma once
// Runs a Qt event loop for tests until a condition holds.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <functional>

namespace ecg_testing {

// Lets queued events run until done() holds (true) or limit has passed
// (false), so a hung peer cannot hang the test run.
inline bool PumpEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace ecg_testing
