// Window handles, posted and sent messages, timers and the default handling
// of window messages.

#include "test_package.h"

#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <QWidget>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace SOUI;

namespace {

// Waits until the thread sleeps in a futex wait: a sender that has queued
// its message and waits for the answer (nothing else it takes is
// contended). False when that does not happen within ms.
bool WaitUntilBlocked(pid_t tid, int ms = 10000)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::ifstream stat(task + "/stat"), syscall(task + "/syscall");
        std::string statLine, call;
        std::getline(stat, statLine);
        syscall >> call;
        // The state follows the command name, which is in parentheses.
        const size_t close = statLine.rfind(')');
        const bool sleeping = close != std::string::npos && statLine.compare(close + 1, 3, " S ") == 0;
        if (sleeping && call == std::to_string(SYS_futex))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

constexpr UINT UM_TEST = WM_USER + 120;

struct Seen {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    bool onGuiThread;
};

// A host window whose message map records every message and lets the
// default handling run.
class RecordingHost : public SHostWnd {
public:
    explicit RecordingHost(const wchar_t* layout = L"xml_controls") : SHostWnd(layout) {}
    BOOL ProcessWindowMessage(HWND, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD) override
    {
        seen.push_back({msg, wp, lp, IsGuiThread()});
        if (msg == UM_TEST) {
            handledValue.store(static_cast<int>(wp));
            result = static_cast<LRESULT>(wp) * 2;
            return TRUE;
        }
        return FALSE;
    }
    int Count(UINT msg) const
    {
        int n = 0;
        for (const Seen& s : seen)
            n += s.msg == msg;
        return n;
    }
    const Seen* Last(UINT msg) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            if (it->msg == msg)
                return &*it;
        }
        return nullptr;
    }
    std::vector<Seen> seen;
    std::atomic<int> handledValue{0};
};

}  // namespace

TEST(Messages, PostFromWorkerArrivesOnGuiThreadInOrder)
{
    TestPackage pkg;
    RecordingHost host;
    HWND h = host.Create(nullptr);
    ASSERT_NE(h, nullptr);
    std::thread worker([h] {
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(::PostMessage(h, UM_TEST, i, -i));
    });
    worker.join();
    EXPECT_EQ(host.Count(UM_TEST), 0);  // queued, not run on the worker
    ASSERT_TRUE(PumpUntil([&] { return host.Count(UM_TEST) == 3; }));
    std::vector<WPARAM> order;
    for (const Seen& s : host.seen) {
        if (s.msg == UM_TEST) {
            order.push_back(s.wp);
            EXPECT_TRUE(s.onGuiThread);
            EXPECT_EQ(s.lp, -static_cast<LPARAM>(s.wp));
        }
    }
    EXPECT_EQ(order, (std::vector<WPARAM>{1, 2, 3}));
}

TEST(Messages, SendFromWorkerWaitsUntilHandled)
{
    TestPackage pkg;
    RecordingHost host;
    HWND h = host.Create(nullptr);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> returned{false};
    std::atomic<LRESULT> result{0};
    std::atomic<int> valueAtReturn{-1};
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = gettid();
        result = ::SendMessage(h, UM_TEST, 21, 0);
        valueAtReturn = host.handledValue.load();
        returned = true;
    });
    // The worker stays blocked while the GUI thread does not run messages.
    while (tid.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(WaitUntilBlocked(tid.load())) << "the worker never waited inside SendMessage";
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(host.Count(UM_TEST), 0);
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_EQ(valueAtReturn.load(), 21);
    EXPECT_TRUE(host.Last(UM_TEST)->onGuiThread);
    // On the GUI thread a sent message runs at once.
    EXPECT_EQ(host.SendMessage(UM_TEST, 5), 10);
}

// Data written before PostMessage or SendMessage is the handler's to read,
// and what the handler wrote is the sender's once SendMessage returns, with
// no other synchronisation: the variables here are plain, so under
// ThreadSanitizer a hand-off that the checker cannot follow is reported.
// Many messages from two threads also reach a GUI thread that is busy, when
// Qt has no need to wake it.
TEST(Messages, DataHandedOverWithMessagesNeedsNoOtherSynchronisation)
{
    constexpr int kPerWorker = 300;
    constexpr int kAll = 2 * kPerWorker;
    struct Target : IMessageTarget {
        LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override
        {
            if (msg != UM_TEST)
                return 0;
            auto* text = reinterpret_cast<std::string*>(lp);
            received.push_back(*text + "/" + std::to_string(shared[wp]));
            delete text;  // made on the posting thread, ended here
            replies[wp] = static_cast<int>(wp) + 100000;
            return 1;
        }
        std::vector<int> shared = std::vector<int>(kAll);
        std::vector<int> replies = std::vector<int>(kAll);
        std::vector<std::string> received;
    } target;
    const HWND h = RegisterMessageTarget(&target);
    std::vector<int> repliesSeen(kAll);
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&, w] {
            for (int i = w * kPerWorker; i < (w + 1) * kPerWorker; ++i) {
                target.shared[i] = i * 10;
                auto* text = new std::string("msg" + std::to_string(i));
                const auto wp = static_cast<WPARAM>(i);
                const auto lp = reinterpret_cast<LPARAM>(text);
                if (i % 50 != 49) {
                    EXPECT_TRUE(::PostMessage(h, UM_TEST, wp, lp));
                } else {
                    EXPECT_EQ(::SendMessage(h, UM_TEST, wp, lp), 1);
                    repliesSeen[i] = target.replies[i];
                }
            }
        });
    }
    ASSERT_TRUE(PumpUntil([&] { return target.received.size() == kAll; }, 60000));
    for (std::thread& t : workers)
        t.join();
    for (int i = 0; i < kAll; ++i) {
        const std::string text = "msg" + std::to_string(i) + "/" + std::to_string(i * 10);
        EXPECT_EQ(std::count(target.received.begin(), target.received.end(), text), 1) << text;
        if (i % 50 == 49) {
            EXPECT_EQ(repliesSeen[i], i + 100000) << i;
        }
    }
    UnregisterMessageTarget(h);
}

TEST(Messages, MessagesToGoneWindowsReachNothing)
{
    TestPackage pkg;
    HWND h;
    {
        RecordingHost host;
        h = host.Create(nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(::IsWindow(h));
        host.DestroyWindow();
        EXPECT_FALSE(::IsWindow(h));
        EXPECT_FALSE(::PostMessage(h, UM_TEST, 1, 0));
    }
    EXPECT_FALSE(::PostMessage(nullptr, UM_TEST, 1, 0));
    EXPECT_EQ(::SendMessage(h, UM_TEST, 1, 0), 0);
    std::thread worker([h] { EXPECT_EQ(::SendMessage(h, UM_TEST, 1, 0), 0); });
    worker.join();
}

TEST(Messages, ASenderWaitingOnAWindowThatGoesAwayGetsZero)
{
    TestPackage pkg;
    RecordingHost host;
    HWND h = host.Create(nullptr);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> returned{false};
    std::atomic<LRESULT> result{-1};
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = gettid();
        result = ::SendMessage(h, UM_TEST, 21, 0);
        returned = true;
    });
    // The message is queued, not yet run: the worker waits for its answer.
    while (tid.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(WaitUntilBlocked(tid.load())) << "the worker never waited inside SendMessage";
    host.DestroyWindow();
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(host.Count(UM_TEST), 0);
}

TEST(Messages, TimersDeliverWmTimerUntilKilled)
{
    TestPackage pkg;
    RecordingHost host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    EXPECT_EQ(TimerPeriod(host.m_hWnd, 10004), 0u);
    EXPECT_EQ(host.SetTimer(10004, 50), 10004u);
    EXPECT_EQ(TimerPeriod(host.m_hWnd, 10004), 50u);
    EXPECT_EQ(host.SetTimer(10004, 10), 10004u);
    EXPECT_EQ(TimerPeriod(host.m_hWnd, 10004), 10u);
    EXPECT_EQ(TimerPeriod(host.m_hWnd, 10005), 0u);
    ASSERT_TRUE(PumpUntil([&] { return host.Count(WM_TIMER) >= 3; }));
    EXPECT_EQ(host.Last(WM_TIMER)->wp, 10004u);
    EXPECT_TRUE(host.KillTimer(10004));
    EXPECT_FALSE(host.KillTimer(10004));
    EXPECT_EQ(TimerPeriod(host.m_hWnd, 10004), 0u);
    const auto fired = [&](WPARAM id) {
        return std::count_if(host.seen.begin(), host.seen.end(),
                             [&](const Seen& m) { return m.msg == WM_TIMER && m.wp == id; });
    };
    const auto after = fired(10004);
    // A timer of the same period fires a few times: the killed one had its
    // chances to fire too.
    EXPECT_EQ(host.SetTimer(10005, 10), 10005u);
    ASSERT_TRUE(PumpUntil([&] { return fired(10005) >= 3; }));
    EXPECT_EQ(fired(10004), after);
}

TEST(Messages, CreationAndDefaultHandling)
{
    TestPackage pkg;
    RecordingHost host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    ASSERT_GE(host.seen.size(), 2u);
    EXPECT_EQ(host.seen[0].msg, static_cast<UINT>(WM_CREATE));
    const Seen* size = host.Last(WM_SIZE);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->wp, static_cast<WPARAM>(SIZE_RESTORED));
    EXPECT_EQ(GET_X_LPARAM(size->lp), 500);
    EXPECT_EQ(GET_Y_LPARAM(size->lp), 300);

    host.CenterWindow(host.m_hWnd);
    host.ShowWindow(SW_SHOWNORMAL);
    EXPECT_TRUE(host.IsWindowVisible());
    host.SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
    ASSERT_TRUE(PumpUntil([&] { return host.Last(WM_SIZE)->wp == SIZE_MAXIMIZED; }));
    host.SendMessage(WM_SYSCOMMAND, SC_RESTORE);
    ASSERT_TRUE(PumpUntil([&] { return host.Last(WM_SIZE)->wp == SIZE_RESTORED; }));

    host.SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    EXPECT_TRUE(host.IsTopmost());
    EXPECT_TRUE(host.IsWindowVisible());
    host.ShowWindow(SW_HIDE);
    host.SetWindowPos(HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    EXPECT_FALSE(host.IsTopmost());
    EXPECT_FALSE(host.IsWindowVisible());

    // The window's close command ends in WM_CLOSE and then WM_DESTROY.
    host.TopWidget()->close();
    EXPECT_EQ(host.Count(WM_CLOSE), 1);
    EXPECT_EQ(host.Count(WM_DESTROY), 1);
    EXPECT_EQ(host.m_hWnd, nullptr);
}

TEST(Messages, AResizableWindowFollowsItsEdges)
{
    TestPackage pkg;
    RecordingHost host;  // resizable, no margin: a border of 4
    ASSERT_NE(host.Create(nullptr), nullptr);
    host.ShowWindow(SW_SHOWNORMAL);
    QWidget* top = host.TopWidget();
    const QRect before = top->geometry();
    const QPoint edge(before.width() - 2, 150);
    QWidget* under = top->childAt(edge);
    ASSERT_NE(under, nullptr);
    const QPoint at = under->mapFrom(top, edge);
    QTest::mousePress(under, Qt::LeftButton, {}, at);
    QTest::mouseMove(under, at + QPoint(50, 0));
    QTest::mouseRelease(under, Qt::LeftButton, {}, at + QPoint(50, 0));
    EXPECT_EQ(top->geometry().width(), before.width() + 50);
    EXPECT_EQ(top->geometry().left(), before.left());
    ASSERT_TRUE(PumpUntil([&] { return GET_X_LPARAM(host.Last(WM_SIZE)->lp) == before.width() + 50; }));
    // A press away from the edges is the control's own.
    const int sizes = host.Count(WM_SIZE);
    QWidget* inner = top->childAt(QPoint(250, 150));
    QTest::mousePress(inner, Qt::LeftButton, {}, inner->mapFrom(top, QPoint(250, 150)));
    QTest::mouseMove(inner, inner->mapFrom(top, QPoint(300, 150)));
    QTest::mouseRelease(inner, Qt::LeftButton, {}, inner->mapFrom(top, QPoint(300, 150)));
    EXPECT_EQ(host.Count(WM_SIZE), sizes);
    host.DestroyWindow();
}

TEST(Messages, DestroyingTheAppMainWindowEndsTheLoop)
{
    TestPackage pkg;
    RecordingHost host;  // xml_controls is wndType appMain
    HWND h = host.Create(nullptr);
    ASSERT_NE(h, nullptr);
    host.ShowWindow(SW_SHOWNORMAL);
    std::thread worker([h] { ::PostMessage(h, WM_CLOSE, 0, 0); });
    worker.join();
    EXPECT_EQ(pkg.App().Run(h), 0);
    EXPECT_FALSE(::IsWindow(h));
    EXPECT_EQ(host.Count(WM_CLOSE), 1);
}
