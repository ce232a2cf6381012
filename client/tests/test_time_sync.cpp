// Runs inside a private network namespace (UDP port 123 on 127.0.0.x is ours
// there): chronyd for the real wire format, SntpResponder for chosen answers,
// SntpForger for replies that claim to come from a server. The clock is read
// and set through injected functions: the real clock is never touched.
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/client_messages.h"
#include "client/core/time_sync.h"
#include "common/tests/log_capture.h"
#include "message_recorder.h"
#include "tools/raw_peers/chrony_server.h"
#include "tools/raw_peers/sntp_responder.h"

namespace {

using Kind = SntpResponder::Kind;
using Originate = SntpResponder::Originate;
// The injected PC clock: a month after the program was built, so that times
// around it are believable.
const std::time_t kPcNow = static_cast<std::time_t>(CTimeSync::BuiltAt() + 30 * 86400);
constexpr std::int64_t kYear = std::int64_t{36525} * 86400 / 100;
const std::string kRefused = "CTimeSync::QueryServer 时间服务器的回复不可信 ";

struct SetCall {
    std::tm local;
    int milliseconds;
};

std::uint64_t TransmitOf(const std::vector<std::uint8_t>& request)
{
    std::uint64_t v = 0;
    for (int i = 40; i < 48; ++i)
        v = (v << 8) | request.at(i);
    return v;
}

// The log lines that refuse a reply, without their common start.
std::vector<std::string> Refusals(const CLogCapture& log)
{
    std::vector<std::string> found;
    for (const std::string& line : log.Messages())
        if (line.starts_with(kRefused))
            found.push_back(line.substr(kRefused.size()));
    return found;
}

std::time_t SetTime(const SetCall& call)
{
    std::tm copy = call.local;
    return mktime(&copy);
}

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

    // Reads the PC clock from pcClock, which a test may move.
    std::unique_ptr<CTimeSync> Make(std::vector<std::string> servers)
    {
        return std::make_unique<CTimeSync>(
            std::move(servers), [this] { return pcClock.load(); },
            [this](const std::tm& local, int ms) {
                sets.push_back({local, ms});
                return setterSucceeds;
            });
    }

    // Runs one pass to its end; the UM_TIME_CHECK wParams posted by it.
    std::vector<WPARAM> Pass(CTimeSync& sync, int mode)
    {
        sync.Start(rec.hwnd(), mode);
        return Finish(sync);
    }

    std::vector<WPARAM> Finish(CTimeSync& sync)
    {
        EXPECT_TRUE(PumpUntil([&] { return sync.WaitFinished(0); }));
        PumpPending();
        std::vector<WPARAM> posted;
        for (const auto& m : rec.messages) {
            EXPECT_EQ(m.msg, UM_TIME_CHECK);
            EXPECT_EQ(m.lp, 0);
            posted.push_back(m.wp);
        }
        rec.messages.clear();
        return posted;
    }

    static SntpResponder::Answer At(std::int64_t unixSeconds, std::uint32_t fraction = 0)
    {
        return {Kind::Time, SntpResponder::NtpSeconds(unixSeconds), fraction};
    }

    MessageRecorder rec;
    std::vector<SetCall> sets;
    bool setterSucceeds = true;
    std::atomic<std::time_t> pcClock{kPcNow};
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
    for (int i = 0; i < 8; ++i)
        request[40 + i] = static_cast<std::uint8_t>(0xF1 + i);
    EXPECT_EQ(CTimeSync::RequestBytes(0xF1F2F3F4F5F6F7F8u), request);
}

// Nobody who has not seen a request can know its transmit timestamp: each
// one is new, and none is empty.
TEST_F(TimeSync, EachRequestCarriesItsOwnTransmitTimestamp)
{
    SntpResponder server("127.0.0.1", At(kPcNow));
    auto sync = Make({"127.0.0.1"});
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Pass(*sync, 0).empty());
    std::set<std::uint64_t> stamps;
    for (const auto& request : server.Requests()) {
        ASSERT_EQ(request.size(), 48u);
        EXPECT_EQ(request[0], 0x0B);
        EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 1, request.begin() + 40),
                  std::vector<std::uint8_t>(39, 0));
        EXPECT_NE(TransmitOf(request), 0u);
        stamps.insert(TransmitOf(request));
    }
    EXPECT_EQ(stamps.size(), 5u);

    std::set<std::uint64_t> made;
    for (int i = 0; i < 1000; ++i)
        made.insert(CTimeSync::NewTransmitStamp());
    EXPECT_EQ(made.size(), 1000u);
    EXPECT_EQ(made.count(0), 0u);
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
}

// The list is walked in order until one server answers; what is no answer
// (no address, a closed port, a short datagram, silence) moves on.
TEST_F(TimeSync, FirstAnsweringServerDecidesAndLaterOnesAreNotAsked)
{
    SntpResponder shortReply("127.0.0.2", {Kind::Short, SntpResponder::NtpSeconds(kPcNow + 5000), 0});
    SntpResponder silent("127.0.0.4", {Kind::Silent});
    SntpResponder answering("127.0.0.5", At(kPcNow + 5000));
    SntpResponder never("127.0.0.6", At(kPcNow));
    auto sync = Make({"no-such-host.invalid", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
    CLogCapture log;
    EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
    for (const SntpResponder* asked : {&shortReply, &silent, &answering})
        EXPECT_EQ(asked->Requests().size(), 1u) << "each server is asked once";
    EXPECT_TRUE(never.Requests().empty());
    EXPECT_EQ(Refusals(log), std::vector<std::string>{"127.0.0.2 length=10"});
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
        {kPcNow + 901, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unixSeconds);
        sets.clear();
        server.SetAnswer(At(c.unixSeconds, c.fraction));
        auto sync = Make({"127.0.0.1"});
        EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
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
        {"no transmit time", {Kind::Time, 0, 0}, false, "transmit=0"},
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
        EXPECT_EQ(SetTime(sets[0]), static_cast<std::time_t>(decides));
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

// Datagrams from the server's address and port that cannot answer this
// request come first; each is logged and dropped, the wait goes on, and the
// real answer that follows decides in both passes. Were a decoy (the PC's
// own time) believed, nothing would be asked and the clock not moved.
TEST_F(TimeSync, DatagramsThatCannotAnswerTheRequestAreDroppedAndTheAnswerStillCounts)
{
    const SntpResponder::Answer pcTime = At(kPcNow);
    const auto with = [&](Kind kind, Originate originate) {
        SntpResponder::Answer a = pcTime;
        a.kind = kind;
        a.originate = originate;
        return a;
    };
    const SntpResponder::Answer shortOne = with(Kind::Short, Originate::Echo);
    const SntpResponder::Answer clientMode = with(Kind::ClientMode, Originate::Echo);
    const SntpResponder::Answer zero = with(Kind::Time, Originate::Zero);
    const SntpResponder::Answer flipped = with(Kind::Time, Originate::Flipped);
    const struct {
        const char* what;
        std::vector<SntpResponder::Answer> decoys;
        std::vector<std::string> logged;
    } cases[] = {
        {"a short datagram", {shortOne}, {"length=10"}},
        {"a client-mode datagram", {clientMode}, {"mode=3"}},
        {"an empty originate", {zero}, {"originate=0"}},
        {"another originate", {flipped}, {"originate mismatch"}},
        {"all of them",
         {flipped, zero, clientMode, shortOne},
         {"originate mismatch", "originate=0", "mode=3", "length=10"}},
    };
    SntpResponder server("127.0.0.1", At(kPcNow + 5000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetDecoys(c.decoys);
        auto sync = Make({"127.0.0.1"});
        CLogCapture log;
        EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
        sets.clear();
        EXPECT_TRUE(Pass(*sync, 1).empty());
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(SetTime(sets[0]), kPcNow + 5000);
        std::vector<std::string> expected;
        for (int pass = 0; pass < 2; ++pass)
            for (const std::string& why : c.logged)
                expected.push_back("127.0.0.1 " + why);
        EXPECT_EQ(Refusals(log), expected);
    }

    // Past kLoggedRefusals a server's refusals are counted, not listed.
    server.SetDecoys(std::vector<SntpResponder::Answer>(CTimeSync::kLoggedRefusals + 4, flipped));
    auto sync = Make({"127.0.0.1"});
    CLogCapture log;
    EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
    EXPECT_EQ(Refusals(log), std::vector<std::string>(CTimeSync::kLoggedRefusals, "127.0.0.1 originate mismatch"));
    EXPECT_EQ(log.Messages().back(), "CTimeSync::QueryServer 时间服务器 127.0.0.1 另有 4 个回复不可信, 未逐个记录");
}

namespace {

// A forger for server, or a skip when no raw socket may be opened here.
std::unique_ptr<SntpForger> MakeForger(const std::string& server, std::uint16_t port = 123)
{
    try {
        return std::make_unique<SntpForger>(server, port);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

}  // namespace

// An off-path forger races the server with well-formed replies two years
// ahead, from the server's address and port, guessing the originate: empty,
// the PC's time, the previous request's (a replay), a random one. A perfect
// copy of the answer, but from another port, is also sent. The server's own
// answer, 20 minutes ahead, comes after all of them: the user is asked about
// it, and the clock is set to it.
TEST_F(TimeSync, AForgerRacingTheServerIsNotBelieved)
{
    auto forger = MakeForger("127.0.0.1");
    auto fromOtherPort = MakeForger("127.0.0.1", 124);
    if (!forger || !fromOtherPort)
        GTEST_SKIP() << "a forger needs a raw socket (CAP_NET_RAW, run as root)";
    SntpResponder server("127.0.0.1", At(kPcNow + 1200));
    server.Hold();
    const SntpResponder::Answer forged = At(kPcNow + 2 * kYear);
    auto sync = Make({"127.0.0.1"});
    CLogCapture log;
    std::uint64_t previous = 0x0123456789ABCDEFu;
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode);
        const size_t asked = server.Requests().size();
        const size_t refusedBefore = Refusals(log).size();
        sync->Start(rec.hwnd(), mode);
        ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == asked + 1; }));
        const std::uint16_t port = server.LastClientPort();
        const std::uint64_t transmit = TransmitOf(server.Requests().back());
        EXPECT_TRUE(fromOtherPort->Send("127.0.0.1", port, SntpResponder::ForgedReplyBytes(forged, transmit)));
        const std::uint64_t guesses[] = {0, std::uint64_t{SntpResponder::NtpSeconds(kPcNow)} << 32, previous,
                                         CTimeSync::NewTransmitStamp()};
        for (const std::uint64_t guess : guesses)
            EXPECT_TRUE(forger->Send("127.0.0.1", port, SntpResponder::ForgedReplyBytes(forged, guess)));
        // The pass has refused every guess and still waits; only then does the
        // server answer.
        ASSERT_TRUE(PumpUntil([&] { return Refusals(log).size() == refusedBefore + 4; }));
        server.Release();
        server.Hold();
        EXPECT_EQ(Finish(*sync), mode == 0 ? std::vector<WPARAM>{0} : std::vector<WPARAM>{});
        previous = transmit;
    }
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(SetTime(sets[0]), kPcNow + 1200);
    const std::vector<std::string> refusals = Refusals(log);
    ASSERT_EQ(refusals.size(), 8u) << "nothing from the other port reaches the pass";
    for (const std::string& line : {refusals[0], refusals[4]})
        EXPECT_EQ(line, "127.0.0.1 originate=0");
    for (const std::string& line : {refusals[1], refusals[2], refusals[3], refusals[5], refusals[6], refusals[7]})
        EXPECT_EQ(line, "127.0.0.1 originate mismatch");
}

// A flood of forgeries cannot keep the pass waiting on a silent server: the
// receive time-out runs from the request, not from the last datagram. The
// forger sends one every 100 ms, far more often than the time-out, so a
// time-out that started anew with each would never end.
TEST_F(TimeSync, AFloodOfForgeriesDoesNotProlongTheWait)
{
    auto forger = MakeForger("127.0.0.2");
    if (!forger)
        GTEST_SKIP() << "a forger needs a raw socket (CAP_NET_RAW, run as root)";
    SntpResponder silent("127.0.0.2", {Kind::Silent});
    SntpResponder next("127.0.0.3", At(kPcNow + 5000));
    auto sync = Make({"127.0.0.2", "127.0.0.3"});
    CLogCapture log;
    sync->Start(rec.hwnd(), 0);
    ASSERT_TRUE(PumpUntil([&] { return silent.Requests().size() == 1; }));
    const std::uint16_t port = silent.LastClientPort();

    std::mutex mutex;
    std::condition_variable stop;
    bool stopped = false;
    std::thread flood([&] {
        std::unique_lock g(mutex);
        while (!stop.wait_for(g, std::chrono::milliseconds(100), [&] { return stopped; }))
            forger->Send("127.0.0.1", port,
                         SntpResponder::ForgedReplyBytes(At(kPcNow + 2 * kYear), CTimeSync::NewTransmitStamp()));
    });
    const bool ended = PumpUntil([&] { return sync->WaitFinished(0); }, std::chrono::seconds(30));
    {
        std::lock_guard g(mutex);
        stopped = true;
    }
    stop.notify_all();
    flood.join();
    ASSERT_TRUE(ended) << "the forgeries kept the pass waiting";
    EXPECT_EQ(Finish(*sync), std::vector<WPARAM>{0});
    EXPECT_EQ(next.Requests().size(), 1u);
    EXPECT_EQ(Refusals(log), std::vector<std::string>(CTimeSync::kLoggedRefusals, "127.0.0.2 originate mismatch"));
    bool counted = false;
    for (const std::string& line : log.Messages())
        counted = counted || line.starts_with("CTimeSync::QueryServer 时间服务器 127.0.0.2 另有 ");
    EXPECT_TRUE(counted);
}

// The set pass asks again; its answer is set only when it stands as far from
// the PC clock as the answer the user was asked about (within kAgreement
// seconds), however long the user took to agree.
TEST_F(TimeSync, SetPassSetsOnlyWhatTheUserAgreedTo)
{
    const std::int64_t askedAbout = kPcNow + 1200;  // the clock is 20 minutes behind
    const struct {
        const char* what;
        std::int64_t pcMoved;  // how far the PC clock went on before the set pass
        std::int64_t answer;   // the set pass's answer
        bool sets;
    } cases[] = {
        {"the same answer", 0, askedAbout, true},
        {"five minutes later", 300, askedAbout + 300, true},
        {"a few seconds ahead", 0, askedAbout + CTimeSync::kAgreement, true},
        {"a few seconds behind", 300, askedAbout + 300 - CTimeSync::kAgreement, true},
        {"one second too far", 0, askedAbout + CTimeSync::kAgreement + 1, false},
        {"the same time, but the PC clock went on", 300, askedAbout, false},
        {"20 minutes ahead instead of behind", 0, kPcNow - 1200, false},
        {"three and a half years ahead", 0, kPcNow + 3 * kYear + kYear / 2, false},
    };
    SntpResponder server("127.0.0.1", At(askedAbout));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcClock = kPcNow;
        server.SetAnswer(At(askedAbout));
        auto sync = Make({"127.0.0.1", "127.0.0.2"});
        SntpResponder second("127.0.0.2", At(c.answer));
        CLogCapture log;
        EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
        pcClock = kPcNow + c.pcMoved;
        server.SetAnswer(At(c.answer));
        sets.clear();
        EXPECT_EQ(Pass(*sync, 1), c.sets ? std::vector<WPARAM>{} : std::vector<WPARAM>{1});
        EXPECT_TRUE(second.Requests().empty()) << "the first answer decides, agreed or not";
        if (c.sets) {
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(SetTime(sets[0]), c.answer);
            EXPECT_TRUE(log.Messages().empty());
        } else {
            EXPECT_TRUE(sets.empty());
            const std::string both =
                "CTimeSync::SetLocalClock 时间服务器的回复与询问用户时的不一致, 不校准; 询问时: 网络时间 " +
                std::to_string(askedAbout) + " 本机时间 " + std::to_string(kPcNow) +
                " 相差 1200 秒; 时间服务器 127.0.0.1 现在: 网络时间 " + std::to_string(c.answer) + " 本机时间 " +
                std::to_string(kPcNow + c.pcMoved) + " 相差 " + std::to_string(c.answer - kPcNow - c.pcMoved) + " 秒";
            EXPECT_EQ(log.Messages(), std::vector<std::string>{both});
        }
    }

    // Nothing was asked: a check without a warning, or none at all.
    pcClock = kPcNow;
    server.SetAnswer(At(kPcNow + 100));
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked);
        auto sync = Make({"127.0.0.1"});
        if (checked) {
            EXPECT_TRUE(Pass(*sync, 0).empty());
        }
        server.SetAnswer(At(kPcNow + 5000));
        sets.clear();
        CLogCapture log;
        EXPECT_EQ(Pass(*sync, 1), std::vector<WPARAM>{1});
        EXPECT_TRUE(sets.empty());
        ASSERT_EQ(log.Messages().size(), 1u);
        EXPECT_TRUE(log.Messages()[0].starts_with("CTimeSync::SetLocalClock 没有询问过用户的回复, 不校准;"))
            << log.Messages()[0];
        server.SetAnswer(At(kPcNow + 100));
    }
}

TEST_F(TimeSync, ClockThatCannotBeSetIsReportedOnceAndEndsThePass)
{
    setterSucceeds = false;
    SntpResponder first("127.0.0.2", At(kPcNow + 5000));
    SntpResponder second("127.0.0.3", At(kPcNow + 5000));
    auto sync = Make({"127.0.0.2", "127.0.0.3"});
    EXPECT_EQ(Pass(*sync, 0), std::vector<WPARAM>{0});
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

// chronyd answers the random transmit timestamp as its originate, so its
// answer counts; a PC clock an hour behind is found and set to its time.
TEST_F(TimeSync, ChronyUnderstandsTheRequestAndItsAnswerIsRead)
{
    ChronyServer chrony;
    const std::time_t now = std::time(nullptr);
    CLogCapture log;
    pcClock = now;
    auto inStep = Make({"127.0.0.1"});
    EXPECT_TRUE(Pass(*inStep, 0).empty());
    pcClock = now - 3600;
    auto behind = Make({"127.0.0.1"});
    EXPECT_EQ(Pass(*behind, 0), std::vector<WPARAM>{0});
    EXPECT_TRUE(Pass(*behind, 1).empty());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_LE(std::llabs(static_cast<long long>(SetTime(sets[0]) - now)), 60);
    EXPECT_TRUE(Refusals(log).empty());
}

}  // namespace
