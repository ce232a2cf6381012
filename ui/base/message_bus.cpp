#include "ui/base/message_bus.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace SOUI {
namespace {

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// A sent message's meeting point: the sender waits until `done`. A message
// dropped undelivered (the application is going away) also ends the wait.
struct SendState {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    LRESULT result = 0;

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

// One posted or (with `sent`) sent message waiting for the GUI thread.
struct Pending {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    std::shared_ptr<SendState> sent;
};

class Dispatcher;

// Messages cross threads here, under a lock of our own, and not inside Qt's
// event queue: the order between what a thread did before posting and what
// the handler does is then one that race checkers can see. Qt's event is a
// payload-free wake-up, one per message, allocated before the message is
// queued so that the GUI thread's taking of the lock also orders its release.
struct Queue {
    std::mutex lock;
    std::deque<Pending> items;
    Dispatcher* dispatcher = nullptr;  // GUI thread's; cleared when it goes
};

Queue& TheQueue()
{
    static Queue q;
    return q;
}

QEvent::Type WakeKind()
{
    static const int kind = QEvent::registerEventType();
    return static_cast<QEvent::Type>(kind);
}

// Lives on the GUI thread; each wake-up runs the oldest queued message.
class Dispatcher : public QObject {
public:
    ~Dispatcher() override
    {
        // Wake-ups still queued are dropped with the application: no message
        // runs any more, and no sender may keep waiting.
        std::deque<Pending> dropped;
        {
            Queue& q = TheQueue();
            std::lock_guard<std::mutex> g(q.lock);
            if (q.dispatcher == this)
                q.dispatcher = nullptr;
            dropped.swap(q.items);
        }
        for (Pending& p : dropped)
            if (p.sent)
                p.sent->Finish(0);
    }

    bool event(QEvent* e) override
    {
        std::optional<Pending> next;
        bool wake = false;
        {
            // Taken before the event is looked at: the event was allocated
            // by the posting thread before it released this lock.
            Queue& q = TheQueue();
            std::lock_guard<std::mutex> g(q.lock);
            wake = e->type() == WakeKind();
            if (wake && !q.items.empty()) {
                next = std::move(q.items.front());
                q.items.pop_front();
            }
        }
        if (!wake)
            return QObject::event(e);
        if (next) {
            const LRESULT r = Deliver(next->hwnd, next->msg, next->wp, next->lp);
            if (next->sent)
                next->sent->Finish(r);
        }
        return true;
    }
};

// The application's dispatcher, made on first use. q.lock held. Made on the
// GUI thread when a window is registered, so that normally the thread that
// ends it is the one that made it.
Dispatcher* DispatcherLocked(Queue& q, QCoreApplication* app)
{
    if (!q.dispatcher) {
        q.dispatcher = new Dispatcher;
        if (q.dispatcher->thread() != app->thread())
            q.dispatcher->moveToThread(app->thread());
        q.dispatcher->setParent(app);
    }
    return q.dispatcher;
}

// Queues the message and wakes the GUI thread; false without an application.
bool Enqueue(Pending p)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    auto* wake = new QEvent(WakeKind());
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> g(q.lock);
    q.items.push_back(std::move(p));
    // Posted under the lock: the dispatcher cannot go away in between.
    QCoreApplication::postEvent(DispatcherLocked(q, app), wake);
    return true;
}

struct Registry {
    std::mutex lock;  // guards handles against posting threads
    std::map<uintptr_t, IMessageTarget*> targets;
    uintptr_t next = 0x10000;
    std::map<std::pair<uintptr_t, uintptr_t>, QTimer*> timers;  // GUI thread only
};

Registry& Reg()
{
    static Registry r;
    return r;
}

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    IMessageTarget* t = MessageTargetFromHandle(hwnd);
    return t ? t->HandleMessage(msg, wp, lp) : 0;
}

}  // namespace

HWND RegisterMessageTarget(IMessageTarget* target)
{
    if (QCoreApplication* app = QCoreApplication::instance(); app && IsGuiThread()) {
        Queue& q = TheQueue();
        std::lock_guard<std::mutex> g(q.lock);
        DispatcherLocked(q, app);
    }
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
    return Enqueue({hwnd, msg, wp, lp, nullptr}) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return PostMessage(hwnd, msg, wp, lp); }

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (!IsWindow(hwnd))
        return 0;
    if (IsGuiThread())
        return Deliver(hwnd, msg, wp, lp);
    auto state = std::make_shared<SendState>();
    if (!Enqueue({hwnd, msg, wp, lp, state}))
        return 0;
    std::unique_lock<std::mutex> g(state->lock);
    state->cv.wait(g, [&] { return state->done; });
    return state->result;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return SendMessage(hwnd, msg, wp, lp); }

BOOL IsWindow(HWND hwnd) { return MessageTargetFromHandle(hwnd) != nullptr; }

uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapseMs, void*)
{
    if (!IsWindow(hwnd) || !IsGuiThread())
        return 0;
    auto& timers = Reg().timers;
    const auto key = std::make_pair(reinterpret_cast<uintptr_t>(hwnd), id);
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
    timers.erase(it);
    return TRUE;
}

UINT TimerPeriod(HWND hwnd, uintptr_t id)
{
    const auto& timers = Reg().timers;
    const auto it = timers.find(std::make_pair(reinterpret_cast<uintptr_t>(hwnd), id));
    return it == timers.end() ? 0 : static_cast<UINT>(it->second->interval());
}
