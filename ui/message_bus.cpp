/*
 * Emulates Windows-style window messages on Qt. Objects register as message targets and receive
 * opaque HWND handles. PostMessage, SendMessage and SetTimer then route messages to a target's
 * HandleMessage on the application thread. Posted and sent messages travel as custom QEvents to
 * one Dispatcher object on that thread, which looks the target up again at delivery time. A
 * SendMessage from another thread waits on a shared SendState until the message is delivered or
 * its event is destroyed. The handle table is guarded by a mutex so that posting threads can check
 * handles while the GUI thread changes them.
 */
#include "ui/message_bus.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace SOUI {
namespace {

class PostedMessage : public QEvent {
public:
    static QEvent::Type Kind()
    {
        // registerEventType hands out a distinct id once per process, and the function-local
        // static keeps every PostedMessage on that one id.
        static const int kind = QEvent::registerEventType();
        return static_cast<QEvent::Type>(kind);
    }
    PostedMessage(HWND h, UINT m, WPARAM w, LPARAM l) : QEvent(Kind()), hwnd(h), msg(m), wp(w), lp(l) {}
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// A sent message's meeting point: the sender waits until `done`. An event
// destroyed undelivered (the application is going away) also ends the wait.
struct SendState {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    LRESULT result = 0;

    // Only the first call counts. Normal delivery records the handler's result, and the
    // destructor's later Finish(0) then returns without touching it. The waiting sender re-checks
    // done under this same lock.
    void Finish(LRESULT r)
    {
        std::lock_guard<std::mutex> g(lock);
        if (done)
            return;
        result = r;
        done = true;
        cv.notify_all();
    }
};

class SentMessage : public QEvent {
public:
    static QEvent::Type Kind()
    {
        static const int kind = QEvent::registerEventType();
        return static_cast<QEvent::Type>(kind);
    }
    SentMessage(HWND h, UINT m, WPARAM w, LPARAM l, std::shared_ptr<SendState> s)
        : QEvent(Kind()), hwnd(h), msg(m), wp(w), lp(l), state(std::move(s))
    {
    }
    // This runs after the event is handled or when Qt discards it undelivered, so a waiting sender
    // is released either way; after a delivery it changes nothing.
    ~SentMessage() override { state->Finish(0); }
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    // Shared with the sender, so the state stays alive for whichever side finishes last.
    std::shared_ptr<SendState> state;
};

// Lives on the GUI thread; receives posted messages as events.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == PostedMessage::Kind()) {
            auto* m = static_cast<PostedMessage*>(e);
            // A posted message has no one waiting, so the handler's result is dropped.
            Deliver(m->hwnd, m->msg, m->wp, m->lp);
            return true;
        }
        if (e->type() == SentMessage::Kind()) {
            auto* m = static_cast<SentMessage*>(e);
            m->state->Finish(Deliver(m->hwnd, m->msg, m->wp, m->lp));
            return true;
        }
        return QObject::event(e);
    }
};

struct Registry {
    std::mutex lock;  // guards handles against posting threads
    std::map<uintptr_t, IMessageTarget*> targets;
    // Handles come from this counter, which only advances. A handle left over from an unregistered
    // target therefore finds no entry instead of reaching a newer target.
    uintptr_t next = 0x10000;
    std::map<std::pair<uintptr_t, uintptr_t>, QTimer*> timers;  // GUI thread only
};

Registry& Reg()
{
    static Registry r;
    return r;
}

Dispatcher* TheDispatcher()
{
    static std::mutex lock;
    static QPointer<Dispatcher> dispatcher;
    std::lock_guard<std::mutex> g(lock);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    // Created on first use. The QPointer turns null once the application deletes its child, so a
    // later application object gets a fresh dispatcher.
    if (!dispatcher) {
        dispatcher = new Dispatcher;
        // The first caller may be a posting thread. The object is moved to the application thread
        // before it is parented, because Qt keeps a parent and its child on one thread and the
        // events must run there.
        if (dispatcher->thread() != app->thread())
            dispatcher->moveToThread(app->thread());
        dispatcher->setParent(app);
    }
    return dispatcher.data();
}

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // The handle is looked up again at delivery, so a message whose target was unregistered after
    // posting is dropped and yields 0.
    IMessageTarget* t = MessageTargetFromHandle(hwnd);
    return t ? t->HandleMessage(msg, wp, lp) : 0;
}

}  // namespace

HWND RegisterMessageTarget(IMessageTarget* target)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    uintptr_t id = r.next;
    r.next += 4;
    r.targets[id] = target;
    return reinterpret_cast<HWND>(id);
}

void UnregisterMessageTarget(HWND hwnd)
{
    Registry& r = Reg();
    const auto id = reinterpret_cast<uintptr_t>(hwnd);
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.targets.erase(id);
    }
    // Timers of the handle are stopped and released as well, so no WM_TIMER reaches a handle that
    // no longer resolves.
    for (auto it = r.timers.begin(); it != r.timers.end();) {
        if (it->first.first == id) {
            it->second->stop();
            it->second->deleteLater();
            it = r.timers.erase(it);
        } else {
            ++it;
        }
    }
}

IMessageTarget* MessageTargetFromHandle(HWND hwnd)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.targets.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == r.targets.end() ? nullptr : it->second;
}

bool IsGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace SOUI

using namespace SOUI;

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (!IsWindow(hwnd))
        return FALSE;
    Dispatcher* d = TheDispatcher();
    if (!d)
        return FALSE;
    QCoreApplication::postEvent(d, new PostedMessage(hwnd, msg, wp, lp));
    return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return PostMessage(hwnd, msg, wp, lp);
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (!IsWindow(hwnd))
        return 0;
    // On the GUI thread the call is made directly, because queuing and then waiting there would
    // block the loop that has to deliver it.
    if (IsGuiThread())
        return Deliver(hwnd, msg, wp, lp);
    Dispatcher* d = TheDispatcher();
    if (!d)
        return 0;
    auto state = std::make_shared<SendState>();
    QCoreApplication::postEvent(d, new SentMessage(hwnd, msg, wp, lp, state));
    std::unique_lock<std::mutex> g(state->lock);
    // Blocks until Dispatcher finishes the state, or until the event is destroyed undelivered, in
    // which case the result is 0.
    state->cv.wait(g, [&] { return state->done; });
    return state->result;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return SendMessage(hwnd, msg, wp, lp);
}

BOOL IsWindow(HWND hwnd)
{
    return MessageTargetFromHandle(hwnd) != nullptr;
}

uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapseMs, void*)
{
    // A QTimer needs the event loop of its thread, so timers are made only on the GUI thread; in
    // any other case the function returns 0.
    if (!IsWindow(hwnd) || !IsGuiThread())
        return 0;
    auto& timers = Reg().timers;
    const auto key = std::make_pair(reinterpret_cast<uintptr_t>(hwnd), id);
    // The same handle and id reuse one timer. For example, SetTimer(h, 7, 100) followed by
    // SetTimer(h, 7, 250) leaves a single timer ticking every 250 ms, each tick delivering
    // WM_TIMER with wp 7.
    QTimer*& timer = timers[key];
    if (!timer) {
        timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [hwnd, id] { Deliver(hwnd, WM_TIMER, id, 0); });
    }
    timer->start(static_cast<int>(elapseMs));
    return id;
}

BOOL KillTimer(HWND hwnd, uintptr_t id)
{
    auto& timers = Reg().timers;
    auto it = timers.find(std::make_pair(reinterpret_cast<uintptr_t>(hwnd), id));
    if (it == timers.end())
        return FALSE;
    // The timer may be the one whose tick is running now.
    it->second->stop();
    it->second->deleteLater();
    // Removing the key lets a later SetTimer with the same pair create a new timer.
    timers.erase(it);
    return TRUE;
}

BOOL GetCursorPos(POINT* pt)
{
    if (!pt)
        return FALSE;
    // QCursor::pos gives global screen coordinates.
    const QPoint p = QCursor::pos();
    pt->x = p.x();
    pt->y = p.y();
    return TRUE;
}
