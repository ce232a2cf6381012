// Runs inside a private network namespace (UDP port 123 on 127.0.0.x is ours
// there): chronyd for the real wire format, SntpResponder for chosen answers.
// The clock is read and set through injected functions: the real clock is
// never touched.
#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_messages.h"
#include "client/tests/message_recorder.h"
#include "client/time_sync.h"
#include "common/tests/log_capture.h"
#include "tools/raw_peers/chrony_server.h"
#include "tools/raw_peers/sntp_responder.h"

namespace {

using Kind = SntpResponder::Kind;
// The injected PC clock: a month after the program was built, so that times
// around it are believable.
const std::time_t kPcNow = static_cast<std::time_t>(CTimeSync::BuiltAt() + 30 * 86400);
constexpr std::int64_t kYear = std::int64_t{36525} * 86400 / 100;

struct SetCall {
    std::tm local;
    int milliseconds;
};

class TimeSync : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "client_time_sync_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    std::unique_ptr<CTimeSync> Make(std::vector<std::string> servers, std::time_t pcNow = kPcNow)
    {
        return std::make_unique<CTimeSync>(
            std::move(servers), [pcNow] { return pcNow; },
            [this](const std::tm& local, int ms) {
                sets.push_back({local, ms});
                return setterSucceeds;
            });
    }

    // Runs one pass to its end; the UM_TIME_CHECK wParams posted by it.
    std::vector<WPARAM> Pass(CTimeSync& sync, int mode)
    {
        rec.messages.clear();
        sync.Start(rec.hwnd(), mode);
        EXPECT_TRUE(PumpUntil([&] { return sync.WaitFinished(0); }));
        PumpPending();
        std::vector<WPARAM> posted;
        for (const auto& m : rec.messages) {
            EXPECT_EQ(m.msg, UM_TIME_CHECK);
            EXPECT_EQ(m.lp, 0);
            posted.push_back(m.wp);
        }
        return posted;
    }

    static SntpResponder::Answer At(std::int64_t unixSeconds, std::uint32_t fraction = 0)
    {
        return {Kind::Time, SntpResponder::NtpSeconds(unixSeconds), fraction};
    }

    MessageRecorder rec;
    std::vector<SetCall> sets;
    bool setterSucceeds = true;
};

TEST(TimeSyncArithmetic, NtpEraAndFraction)
{
    EXPECT_EQ(CTimeSync::NetworkTimeFromNtpSeconds(2208988800u), 0);
    EXPECT_EQ(CTimeSync::NetworkTimeFromNtpSeconds(0xFFFFFFFFu), 2085978495);
    // After the 2036 rollover the count goes on from 2036-02-07 06:28:16.
    EXPECT_EQ(CTimeSync::NetworkTimeFromNtpSeconds(0), 2085978496);
    EXPECT_EQ(CTimeSync::NetworkTimeFromNtpSeconds(100), 2085978596);
    EXPECT_EQ(CTimeSync::NetworkTimeFromNtpSeconds(2208988799u), 4294967295);
    EXPECT_EQ(CTimeSync::MillisecondsFromFraction(0), 0);
    EXPECT_EQ(CTimeSync::MillisecondsFromFraction(0x80000000u), 500);
    EXPECT_EQ(CTimeSync::MillisecondsFromFraction(0xFFFFFFFFu), 999);
    std::vector<std::uint8_t> request(48, 0);
    request[0] = 0x0B;
    EXPECT_EQ(CTimeSync::RequestBytes(), request);
}

TEST_F(TimeSync, WarnsOnlyBeyondNineHundredSecondsEitherWay)
{
    SntpResponder server("127.0.0.1", At(kPcNow));
    const struct {
        std::int64_t offset;
        bool warns;
    } cases[] = {{0, false},   {900, false},  {-900, false},      {901, true},
                 {-901, true}, {86400, true}, {-20 * 86400, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        server.SetAnswer(At(kPcNow + c.offset, 0xFFFFFFFFu));
        auto sync = Make({"127.0.0.1"});
        EXPECT_EQ(Pass(*sync, 0), c.warns ? std::vector<WPARAM>{0} : std::vector<WPARAM>{});
    }
    EXPECT_TRUE(sets.empty()) << "mode 0 never sets the clock";
    for (const auto& request : server.Requests())
        EXPECT_EQ(request, CTimeSync::RequestBytes());
}

// The list is walked in order until one server answers; what is no answer
// (no address, a short or client-mode datagram, silence) moves on.
TEST_F(TimeSync, FirstAnsweringServerDecidesAndLaterOnesAreNotAsked)
{
    SntpResponder shortReply("127.0.0.2", {Kind::Short, SntpResponder::NtpSeconds(kPcNow + 5000), 0});
    SntpResponder clientMode("127.0.0.3", {Kind::ClientMode, SntpResponder::NtpSeconds(kPcNow + 5000), 0});
    SntpResponder silent("127.0.0.4", {Kind::Silent});
    SntpResponder answering("127.0.0.5", At(kPcNow + 5000));
    SntpResponder never("127.0.0.6", At(kPcNow));
    auto sync = Make({"no-such-host.invalid", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
    EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
    for (const SntpResponder* asked : {&shortReply, &clientMode, &silent, &answering})
        EXPECT_EQ(asked->Requests().size(), 1u) << "each server is asked once";
    EXPECT_TRUE(never.Requests().empty());
}

TEST_F(TimeSync, NoAnswerAnywherePostsNothing)
{
    SntpResponder shortReply("127.0.0.2", {Kind::Short, SntpResponder::NtpSeconds(kPcNow + 5000), 0});
    std::vector<std::string> servers = {"127.0.0.2", "127.0.0.7", "", "127.0.0.2"};
    auto sync = Make(servers);
    EXPECT_TRUE(Pass(*sync, 0).empty());
    EXPECT_EQ(shortReply.Requests().size(), 1u) << "the list ends at its first empty entry";
}

TEST_F(TimeSync, SetModeGivesTheLocalTimeAndMilliseconds)
{
    SntpResponder server("127.0.0.1", At(kPcNow));
    const struct {
        std::int64_t unixSeconds;
        std::uint32_t fraction;
        int milliseconds;
    } cases[] = {
        {kPcNow + 3600, 0x80000000u, 500},
        {kPcNow - 7200, 0xFFFFFFFFu, 999},
        {kPcNow + 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unixSeconds);
        sets.clear();
        server.SetAnswer(At(c.unixSeconds, c.fraction));
        auto sync = Make({"127.0.0.1"});
        EXPECT_TRUE(Pass(*sync, 1).empty());
        ASSERT_EQ(sets.size(), 1u);
        const std::time_t t = static_cast<std::time_t>(c.unixSeconds);
        std::tm want{};
        localtime_r(&t, &want);
        std::tm got = sets[0].local;
        EXPECT_EQ(mktime(&got), t);
        EXPECT_EQ(sets[0].local.tm_year, want.tm_year);
        EXPECT_EQ(sets[0].local.tm_wday, want.tm_wday);
        EXPECT_EQ(sets[0].local.tm_hour, want.tm_hour);
        EXPECT_EQ(sets[0].milliseconds, c.milliseconds);
    }
}

// A reply that says it is not synchronised, a kiss-of-death, or a time that
// cannot be right is no answer: in either mode the next server decides, so
// the clock is set, and the question asked, only from a believable reply.
TEST_F(TimeSync, OnlyABelievableReplyIsAnAnswer)
{
    const std::int64_t earliest = CTimeSync::BuiltAt();
    const std::int64_t latest = CTimeSync::BuiltAt() + CTimeSync::kHorizon;
    const struct {
        const char* what;
        SntpResponder::Answer answer;
        bool believed;
        const char* logged;  // why the reply is refused, as the log says it
    } cases[] = {
        {"synchronised, stratum 1", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 0, 1}, true, ""},
        {"stratum 15", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 0, 15}, true, ""},
        {"a leap second announced", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 1, 2}, true, ""},
        {"the build's own second", At(earliest), true, ""},
        {"the last believable second", At(latest), true, ""},
        {"leap indicator 3", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 3, 2}, false, "leap=3"},
        {"kiss-of-death RATE", {Kind::Time, SntpResponder::NtpSeconds(1150000000), 0, 3, 0, "RATE"}, false, "leap=3"},
        {"kiss-of-death DENY",
         {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 0, 0, "DENY"},
         false,
         "stratum=0 DENY"},
        {"stratum 16", {Kind::Time, SntpResponder::NtpSeconds(kPcNow + 5 * kYear), 0, 0, 16}, false, "stratum=16"},
        {"stratum 16, believable time",
         {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 0, 16},
         false,
         "stratum=16"},
        {"stratum 200", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 0, 200}, false, "stratum=200"},
        {"before the build", At(earliest - 1), false, "time="},
        {"past the horizon", At(latest + 1), false, "time="},
        {"five years ahead", At(kPcNow + 5 * kYear), false, "time="},
        {"transmit seconds 1, read after 2036", {Kind::Time, 1, 0}, false, "time=2085978497"},
    };
    const std::int64_t fallback = kPcNow + 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t given = CTimeSync::NetworkTimeFromNtpSeconds(c.answer.seconds);
        const std::int64_t decides = c.believed ? given : fallback;
        SntpResponder first("127.0.0.2", c.answer);
        SntpResponder second("127.0.0.3", At(fallback));
        auto sync = Make({"127.0.0.2", "127.0.0.3"});
        CLogCapture log;

        EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0}) << "each deciding time is over 900 s off";
        sets.clear();
        EXPECT_TRUE(Pass(*sync, 1).empty());
        ASSERT_EQ(sets.size(), 1u);
        std::tm got = sets[0].local;
        EXPECT_EQ(mktime(&got), static_cast<std::time_t>(decides));
        EXPECT_EQ(first.Requests().size(), 2u);
        EXPECT_EQ(second.Requests().size(), c.believed ? 0u : 2u);
        const std::vector<std::string> lines = log.Messages();
        if (c.believed) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 2u) << "one line per refused reply";
            EXPECT_TRUE(lines[0].starts_with("CTimeSync::QueryServer 时间服务器的回复不可信 127.0.0.2 " +
                                             std::string(c.logged)))
                << lines[0];
        }
    }
}

TEST_F(TimeSync, ClockThatCannotBeSetIsReportedOnceAndEndsThePass)
{
    setterSucceeds = false;
    SntpResponder first("127.0.0.2", At(kPcNow + 5000));
    SntpResponder second("127.0.0.3", At(kPcNow + 5000));
    auto sync = Make({"127.0.0.2", "127.0.0.3"});
    EXPECT_EQ(Pass(*sync, 1), std::vector<WPARAM>{1});
    EXPECT_EQ(sets.size(), 1u);
    EXPECT_TRUE(second.Requests().empty());
}

// A stop during a query: the next server is never asked, and an answer that
// still comes in reaches no window.
TEST_F(TimeSync, StopEndsThePassAndSilencesIt)
{
    SntpResponder silent("127.0.0.2", {Kind::Silent});
    SntpResponder next("127.0.0.3", At(kPcNow + 5000));
    auto sync = Make({"127.0.0.2", "127.0.0.3"});
    rec.messages.clear();
    sync->Start(rec.hwnd(), 0);
    ASSERT_TRUE(PumpUntil([&] { return silent.Requests().size() == 1; }));
    sync->Stop();
    EXPECT_TRUE(PumpUntil([&] { return sync->WaitFinished(0); }));
    PumpPending();
    EXPECT_TRUE(next.Requests().empty());
    EXPECT_TRUE(rec.messages.empty());

    // The owner may go while its thread is still inside a query.
    SntpResponder late("127.0.0.4", {Kind::Silent});
    auto gone = Make({"127.0.0.4", "127.0.0.3"});
    gone->Start(rec.hwnd(), 0);
    ASSERT_TRUE(PumpUntil([&] { return late.Requests().size() == 1; }));
    gone.reset();
    sync = Make({"127.0.0.3"});
    EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
    EXPECT_EQ(next.Requests().size(), 1u);
}

namespace {

// Holds the pass's first line in the log until Stop() has been called and
// has returned, or for a second after that call: the line then reports
// whether Stop() returned while it was being written.
class HeldLine {
public:
    struct Sink : log4cplus::Appender {
        ~Sink() override { destructorImpl(); }
        void close() override { closed = true; }
        void append(const log4cplus::spi::InternalLoggingEvent&) override
        {
            std::unique_lock g(mutex);
            if (entered)
                return;
            entered = true;
            changed.notify_all();
            // Bounded: only a hang is caught by these.
            changed.wait_for(g, std::chrono::seconds(20), [this] { return stopCalled; });
            changed.wait_for(g, std::chrono::seconds(1), [this] { return stopReturned; });
            returnedDuringTheLine = stopReturned;
        }
        void Set(bool Sink::*flag)
        {
            std::lock_guard g(mutex);
            this->*flag = true;
            changed.notify_all();
        }
        bool WaitEntered()
        {
            std::unique_lock g(mutex);
            return changed.wait_for(g, std::chrono::seconds(20), [this] { return entered; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, stopCalled = false, stopReturned = false, returnedDuringTheLine = false;
    };

    HeldLine() : m_sink(new Sink) { MainLog().addAppender(m_sink); }
    ~HeldLine() { MainLog().removeAppender(m_sink); }
    Sink* operator->() const { return static_cast<Sink*>(m_sink.get()); }

private:
    log4cplus::SharedAppenderPtr m_sink;
};

}  // namespace

// Once Stop() has returned the thread writes nothing, not even the end of a
// line it had begun: the owner, and with it the log, may go at once.
TEST_F(TimeSync, StopWaitsForALineBeingWrittenAndNoneStartsAfterIt)
{
    SntpResponder refusing("127.0.0.2", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 3, 2});
    SntpResponder after("127.0.0.3", {Kind::Time, SntpResponder::NtpSeconds(kPcNow - 7000), 0, 3, 2});
    auto sync = Make({"127.0.0.2", "127.0.0.3"});
    CLogCapture log;
    {
        HeldLine held;
        sync->Start(rec.hwnd(), 0);
        ASSERT_TRUE(held->WaitEntered());
        held->Set(&HeldLine::Sink::stopCalled);
        sync->Stop();
        held->Set(&HeldLine::Sink::stopReturned);
        EXPECT_TRUE(PumpUntil([&] { return sync->WaitFinished(0); }));
        std::lock_guard g(held->mutex);
        EXPECT_FALSE(held->returnedDuringTheLine) << "Stop() returned while the thread wrote its line";
    }
    // The next server may still have been asked; its refusal is not logged.
    const std::vector<std::string> lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("CTimeSync::QueryServer 时间服务器的回复不可信 127.0.0.2 leap=3")) << lines[0];
}

TEST_F(TimeSync, ChronyUnderstandsTheRequestAndItsAnswerIsRead)
{
    ChronyServer chrony;
    const std::time_t now = std::time(nullptr);
    auto inStep = Make({"127.0.0.1"}, now);
    EXPECT_TRUE(Pass(*inStep, 0).empty());
    auto behind = Make({"127.0.0.1"}, now - 3600);
    EXPECT_EQ(Pass(*behind, 0), std::vector<WPARAM>{0});
    auto setter = Make({"127.0.0.1"}, now);
    EXPECT_TRUE(Pass(*setter, 1).empty());
    ASSERT_EQ(sets.size(), 1u);
    std::tm got = sets[0].local;
    EXPECT_LE(std::llabs(static_cast<long long>(mktime(&got) - now)), 60);
}

}  // namespace
