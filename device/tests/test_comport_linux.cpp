// The serial link's own operations on a real pseudo-terminal, below the
// exported interface.

#include "device/comport.h"
#include "device/device_session.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/tests/device_harness.h"
#include "tools/cradle/fake_sysfs.h"
#include "tools/cradle/frames.h"
#include "tools/cradle/pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the call on a thread of its own. A call that has not returned after a
// minute hangs: the run ends there, rather than waiting for ever.
void MustReturn(const char* what, const std::function<void()>& call)
{
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        std::fprintf(stderr, "%s never returned\n", what);
        std::abort();
    }
}

unsigned RxRoom()
{
    const DeviceSession& s = Session();
    return kRxRingSize - 1 - ((s.nRxWrite.load() - s.nRxRead.load()) & (kRxRingSize - 1));
}

size_t ThreadCount()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A joined thread can stay listed for a moment after the join returns; a
// worker that outlived its link never leaves.
bool ThreadsBackTo(size_t count)
{
    for (int i = 0; i < 2000 && ThreadCount() > count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ThreadCount() <= count;
}

// A cradle bridge named ttyUSB0 whose device is a pseudo-terminal.
class ComPortLinux : public ::testing::Test {
protected:
    ComPortLinux() : m_tree((std::filesystem::current_path() / "tree").string())
    {
        m_tree.AddCradleBridge("ttyUSB0");
        m_tree.LinkDevice("ttyUSB0", m_pty.SlavePath());
        setenv("LODRAVIN_SYSFS", m_tree.Root().c_str(), 1);
        setenv("LODRAVIN_DEVDIR", m_tree.DevDir().c_str(), 1);
    }
    ~ComPortLinux() override
    {
        ComPort_Close();
        unsetenv("LODRAVIN_SYSFS");
        unsetenv("LODRAVIN_DEVDIR");
    }

    cradle::PseudoTerminal m_pty;
    cradle::FakeSysfs m_tree;
};

}  // namespace

// A close that follows the open at once, before the workers have even set
// themselves up, still stops both before the port is closed; bytes queued in
// between go out on the next link.
TEST_F(ComPortLinux, CloseRightAfterOpenLeavesNoWorker)
{
    ASSERT_TRUE(m_pty.Ok());
    // One cycle first: a sanitizer's runtime starts a thread of its own at
    // the first thread the process creates.
    ASSERT_EQ(ComPort_Open("ttyUSB0", 3000000), 1);
    ASSERT_EQ(ComPort_Close(), 1);
    const size_t threadsBefore = ThreadCount();
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(ComPort_Open("ttyUSB0", 3000000), 1);
        ASSERT_EQ(Session().bComRunning.load(), 1);
        ASSERT_EQ(ComPort_Close(), 1);
        EXPECT_EQ(Session().bReadAlive.load(), 0);
        EXPECT_EQ(Session().bWriteAlive.load(), 0);
        EXPECT_EQ(Session().hComPort, -1);
        ASSERT_TRUE(ThreadsBackTo(threadsBefore));
    }
    EXPECT_EQ(ComPort_Close(), 1);  // a closed link stays closed

    const uint8_t ping[] = {0xAA, 0x06, 0x00, 0xA5, 0x32, 0xD5};
    ASSERT_EQ(ComPort_Send(ping, sizeof ping), sizeof ping);
    ASSERT_EQ(ComPort_Open("ttyUSB0", 3000000), 1);
    EXPECT_EQ(m_pty.ReadMaster(sizeof ping), std::vector<uint8_t>(ping, ping + sizeof ping));
    EXPECT_EQ(ComPort_Close(), 1);
}

// The read thread takes from the port no more than the receive ring has room
// for: with a consumer far slower than the line, every byte still arrives
// once and in order, none overwritten in the ring.
TEST_F(ComPortLinux, ReadsNoMoreThanTheReceiveRingHolds)
{
    ASSERT_TRUE(m_pty.Ok());
    DeviceSession& s = Session();
    s.nRxWrite.store(0);
    s.nRxRead.store(0);
    ComPort_SetRxCallback(&Proto_OnSerialData);
    ASSERT_EQ(ComPort_Open("ttyUSB0", 3000000), 1);

    std::vector<uint8_t> sent(4 * kRxRingSize);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size();) {
            pollfd p{m_pty.Master(), POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0)
                return;
            const ssize_t n = write(m_pty.Master(), sent.data() + at, sent.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
        }
    });

    // The consumer: drains the ring a little at a time, pausing in between.
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        uint32_t read = s.nRxRead.load();
        const uint32_t write = s.nRxWrite.load();
        for (int taken = 0; read != write && taken < 1500; ++taken) {
            got.push_back(s.RxRing[read].load());
            read = (read + 1) % kRxRingSize;
        }
        s.nRxRead.store(read);
        s.RxDrained.Notify();  // as the parser does after each pass
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.join();
    EXPECT_EQ(ComPort_Close(), 1);
    ComPort_SetRxCallback(nullptr);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes lost or reordered in the receive ring";
}

// PatchDll_Release stops the parse thread wherever it is: asleep on an empty
// ring, or busy with a stream that never lets the ring run dry. With the
// parser gone the ring fills up and the read thread waits for room that no
// one will make; closing the port still stops it.
TEST_F(ComPortLinux, ReleaseReturnsWhetherTheRingIsEmptyOrBytesStreamIn)
{
    ASSERT_TRUE(m_pty.Ok());
    DeviceSession& s = Session();

    ASSERT_EQ(PatchDll_Init(), 0);
    ASSERT_EQ(s.bParseAlive.load(), 1);
    MustReturn("PatchDll_Release on an empty ring", [] { PatchDll_Release(); });
    EXPECT_EQ(s.bParseAlive.load(), 0);

    ASSERT_EQ(PatchDll_Init(), 0);
    ASSERT_EQ(ComPort_Open("ttyUSB0", 3000000), 1);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 2000; ++i) {
        uint8_t frame[16];
        stream.insert(stream.end(), frame, frame + cradle::BuildPowerFrame(static_cast<uint8_t>(i), frame));
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (size_t at = 0; !stop.load();) {
            pollfd p{m_pty.Master(), POLLOUT, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            const ssize_t n = write(m_pty.Master(), stream.data() + at, stream.size() - at);
            if (n > 0)
                at = (at + static_cast<size_t>(n)) % stream.size();
        }
    });
    // The parser is at work: power reports are being handled.
    const int reported = s.nPower.load();
    ASSERT_TRUE(harness::WaitFor([&] { return s.nPower.load() != reported; }));

    MustReturn("PatchDll_Release while bytes stream in", [] { PatchDll_Release(); });
    EXPECT_EQ(s.bParseAlive.load(), 0);
    ASSERT_TRUE(harness::WaitFor([] { return RxRoom() == 0; })) << "the ring never filled";
    MustReturn("ComPort_Close with a full ring", [] { ComPort_Close(); });
    EXPECT_EQ(s.bReadAlive.load(), 0);
    stop.store(true);
    writer.join();
    ComPort_SetRxCallback(nullptr);
}

namespace {

std::atomic<int> g_linksLost{0};
void CountLinkLost() { ++g_linksLost; }
void ThrowStd(const char*, unsigned) { throw std::runtime_error("bytes refused"); }
void ThrowOther(const char*, unsigned) { throw 7; }

}  // namespace

// An exception out of the receive callback ends the read thread as a lost
// port would: the process lives, the host is told the link is lost, and the
// port can be closed and opened again.
TEST_F(ComPortLinux, AnExceptionOnTheReadThreadEndsTheLinkAsLost)
{
    ASSERT_TRUE(m_pty.Ok());
    DeviceSession& s = Session();
    ComPort_SetLinkLostCallback(&CountLinkLost);
    for (RxCallback thrower : {&ThrowStd, &ThrowOther}) {
        s.nRxWrite.store(0);
        s.nRxRead.store(0);
        g_linksLost.store(0);
        ComPort_SetRxCallback(thrower);
        ASSERT_EQ(ComPort_Open("ttyUSB0", 3000000), 1);
        ASSERT_TRUE(harness::WaitFor([&] { return s.bReadAlive.load() == 1; }));
        const uint8_t bytes[] = {0xAA, 0x06, 0x00, 0xA5, 0x32, 0xD5};
        ASSERT_EQ(write(m_pty.Master(), bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
        ASSERT_TRUE(harness::WaitFor([&] { return s.bReadAlive.load() == 0; }));
        EXPECT_EQ(g_linksLost.load(), 1);
        EXPECT_EQ(s.bLinkLost.load(), 1);
        MustReturn("ComPort_Close after the read thread failed", [] { ComPort_Close(); });
        EXPECT_EQ(s.hComPort, -1);
    }
    ComPort_SetRxCallback(nullptr);
    ComPort_SetLinkLostCallback(nullptr);
}
