// The serial link's own operations on a real pseudo-terminal, below the
// exported interface.

#include "device/comport.h"
#include "device/device_session.h"
#include "tools/cradle/fake_sysfs.h"
#include "tools/cradle/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

size_t ThreadCount()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task");
         it != std::filesystem::directory_iterator(); ++it)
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

}  // namespace

// A close that follows the open at once, before the workers have even set
// themselves up, still stops both before the port is closed; bytes queued in
// between go out on the next link.
TEST(ComPortLinux, CloseRightAfterOpenLeavesNoWorker)
{
    cradle::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    cradle::FakeSysfs tree((std::filesystem::current_path() / "tree").string());
    tree.AddCradleBridge("ttyUSB0");
    tree.LinkDevice("ttyUSB0", pty.SlavePath());
    setenv("LODRAVIN_SYSFS", tree.Root().c_str(), 1);
    setenv("LODRAVIN_DEVDIR", tree.DevDir().c_str(), 1);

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
    EXPECT_EQ(pty.ReadMaster(sizeof ping), std::vector<uint8_t>(ping, ping + sizeof ping));
    EXPECT_EQ(ComPort_Close(), 1);
    unsetenv("LODRAVIN_SYSFS");
    unsetenv("LODRAVIN_DEVDIR");
}
