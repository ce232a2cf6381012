// The serial link of the device library over real pseudo-terminals: the
// presence check, refusals, queued commands, a cradle that is lifted or hangs
// up mid-transfer, and closing right after opening.

#include "device/tests/link_fixture.h"
#include "tools/cradle/fake_sysfs.h"
#include "tools/cradle/frames.h"
#include "tools/cradle/pty.h"

#include <algorithm>
#include <fstream>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace link_test;

namespace {

// Twice the line rate: the lift or hang-up at page 300 comes after about a
// second of transfer.
const std::string kQuickRate = std::to_string(2 * kLineRate);

}  // namespace

// The patch lifted off the cradle mid-transfer: back to state 1 with no data
// version (a new start is refused) and no recording.
TEST_F(LinkTest, PatchLiftedMidTransfer)
{
    StartSim({"--rate", kQuickRate, "--lift-at", "300"});
    OpenAndDock();
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    std::string line;
    ASSERT_TRUE(m_sim.WaitFor("lifted page=300", line, 60000));
    // The frame that reports the lift is the last the cradle sends: once it
    // is handled nothing more is on its way.
    ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_PORT_OPEN; }, 20s)) << PatchDll_GetState();
    EXPECT_EQ(PatchDll_GetProgress(), -1);   // progress is not shown below state 4
    EXPECT_EQ(PatchDll_StartReceive(), -1);  // data version 0
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    int onCharge = -1, paired = -1;
    EXPECT_EQ(PatchDll_GetChargerStatus(&onCharge, &paired), 0);
    EXPECT_EQ(onCharge, 0);
    EXPECT_EQ(paired, 0);
    EXPECT_TRUE(Recordings().empty());
}

// The simulator hangs up mid-transfer: the library leaves the transfer by
// itself (state 0, logged), nothing spins, closing returns at once, and a
// new cradle on a new line works again.
TEST_F(LinkTest, CradleGoneMidTransfer)
{
    const size_t threadsBefore = ThreadCount();
    StartSim({"--rate", kQuickRate, "--leave-at", "300"});
    OpenAndDock();
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    std::string line;
    ASSERT_TRUE(m_sim.WaitFor("left page=300", line, 60000));
    EXPECT_EQ(m_sim.Wait(10000), 0);
    ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_CLOSED; }, 10s)) << PatchDll_GetState();
    EXPECT_EQ(PatchDll_GetProgress(), -1);
    EXPECT_EQ(PatchDll_StopReceive(), 0);    // nothing was acknowledged
    EXPECT_EQ(PatchDll_StartReceive(), -1);  // no link, no data version

    // A worker spinning on the dead port would burn a whole core. State 0
    // shows the hang-up was seen; the span below measures, it does not wait.
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpu, 0.5 * wall) << "busy threads after the hang-up";

    EXPECT_EQ(PatchDll_CloseComPort(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << "a serial worker outlived the close";
    EXPECT_TRUE(Recordings().empty());
    const std::vector<std::string> log = FlushedLog();
    EXPECT_EQ(Matching(log, "ComPort Error:port hung up").size(), 1u);

    // The old name now leads nowhere; a new cradle comes up on a new line.
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), -1);
    StartSim({"--rate", "0"}, "second");
    OpenAndDock();
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
}

// The cradle unplugged with the patch docked and no transfer: state 0 at
// once, and the host's next search opens a new cradle without a close.
TEST_F(LinkTest, CradleUnpluggedWhileIdle)
{
    StartSim({"--rate", "0", "--stay"});
    OpenAndDock();
    m_sim.Terminate();
    ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_CLOSED; }, 10s)) << PatchDll_GetState();
    EXPECT_EQ(PatchDll_GetPower(), -1);
    EXPECT_EQ(Matching(FlushedLog(), "ComPort Error:port hung up").size(), 1u);
    StartSim({"--rate", "0", "--stay"}, "second");
    OpenAndDock();
    EXPECT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
}

// Opening, reopening and closing in quick succession never leaves a worker
// behind, and the line still works afterwards.
TEST_F(LinkTest, CloseRightAfterOpen)
{
    const size_t threadsBefore = ThreadCount();
    StartSim({"--rate", "0", "--stay"});
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), 0);
        if (i % 2) {
            ASSERT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), 0);  // reopen an open port
        }
        ASSERT_EQ(PatchDll_CloseComPort(), 0);
        ASSERT_TRUE(ThreadsBackTo(threadsBefore));
    }
    OpenAndDock();
}

// A fake tree of three ports whose second is the bridge: the first is
// examined and passed over, the second found, the third never looked at.
TEST_F(LinkTest, PresenceCheckLogsEachDeviceUntilTheBridge)
{
    cradle::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    const struct {
        const char* firstName;
        const char* firstLine;
        const char* firstVerdict;
    } cases[] = {
        {"ttyACM0", "ComPort Info:Open port is ttyUSB7,The found port is Pico (ttyACM0)",
         "ComPort Info:Not the wanted ComPort"},
        {"rfcomm0", "ComPort Info:Open port is ttyUSB7,The found port is Pico (rfcomm0)",
         "ComPort Error:Not a ComPort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstName);
        cradle::FakeSysfs tree((m_dir / c.firstName).string());
        tree.AddUsbAcm(c.firstName, "2e8a", "000a", "Pico");
        tree.AddCradleBridge("ttyUSB0");
        tree.AddUsbSerial("ttyUSB1", "0403", "6001", "FT232R USB UART", "ftdi_sio");
        tree.AddVirtualTty("tty0");
        tree.LinkDevice("ttyUSB7", pty.SlavePath());  // any name passes once a bridge is present
        UseTree(tree.Root(), tree.DevDir());

        ASSERT_EQ(PatchDll_OpenComPort("ttyUSB7", 3000000), 0);
        EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
        EXPECT_EQ(PatchDll_CloseComPort(), 0);
        const std::vector<std::string> log = FlushedLog();
        const std::vector<std::string> expected = {
            c.firstLine,
            c.firstVerdict,
            "ComPort Info:Open port is ttyUSB7,The found port is XR21B1411 USB UART (ttyUSB0)",
            "ComPort Info:Find the ComPort",
        };
        EXPECT_EQ(Matching(log, "ComPort "), expected);
        EXPECT_EQ(Matching(log, "Open ComPort").size(), 1u);
    }
}

// Refusals: no bridge refuses every name, a wrong baud is refused before any
// device is looked at and leaves a running link alone, bad names are refused.
TEST_F(LinkTest, RefusedOpenings)
{
    cradle::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    {
        cradle::FakeSysfs tree((m_dir / "nobridge").string());
        tree.AddPlatformUart("ttyS0");
        tree.AddUsbSerial("ttyUSB0", "0403", "6001", "FT232R USB UART", "ftdi_sio");
        tree.AddBareTty("ttyX0");  // a port whose model cannot be read
        tree.LinkDevice("ttyUSB0", pty.SlavePath());
        UseTree(tree.Root(), tree.DevDir());
        for (const char* name : {"ttyUSB0", "ttyS0", "ttyACM3"}) {
            EXPECT_EQ(PatchDll_OpenComPort(name, 3000000), -1) << name;
            EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
            const std::vector<std::string> log = LogMessages();  // closed after a failure
            const std::string asked = std::string("ComPort Info:Open port is ") + name;
            EXPECT_EQ(log, (std::vector<std::string>{
                               asked + ",The found port is serial8250 (ttyS0)",
                               "ComPort Info:Not the wanted ComPort",
                               asked + ",The found port is FT232R USB UART (ttyUSB0)",
                               "ComPort Info:Not the wanted ComPort",
                               "ComPort Error:SetupDiGetDeviceRegistryProperty failed",
                               "ComPort Error:CheckComPortDevice return FALSE",
                           }));
        }
        // A missing class folder is the failed device list.
        UseTree((m_dir / "nowhere").string(), tree.DevDir());
        EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), -1);
        EXPECT_EQ(LogMessages(), (std::vector<std::string>{"ComPort Error:SetupDiGetClassDevs failed",
                                                           "ComPort Error:CheckComPortDevice return FALSE"}));
    }

    cradle::FakeSysfs tree((m_dir / "bridge").string());
    tree.AddCradleBridge("ttyUSB0");
    tree.LinkDevice("ttyUSB0", pty.SlavePath());
    const fs::path notTty = fs::path(tree.DevDir()) / "plainfile";
    std::ofstream(notTty) << "x";
    UseTree(tree.Root(), tree.DevDir());

    const std::string longName(32, 'a');
    const struct {
        std::string name;
        const char* line;
    } names[] = {
        {"", "ComPort Error:port name length is 0"},
        {"pts/0", "ComPort Error:port name length is 5"},
        {"../ttyUSB0", "ComPort Error:port name length is 10"},
        {".hidden", "ComPort Error:port name length is 7"},
        {longName, "ComPort Error:port name length is 32"},
        {"ttyUSB9", "ComPort Error:CreateFileA failed"},
        {"plainfile", "ComPort Error:CreateFileA failed"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(PatchDll_OpenComPort(n.name.c_str(), 3000000), -1) << n.name;
        const std::vector<std::string> log = LogMessages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), n.line);
    }
    EXPECT_EQ(PatchDll_OpenComPort(nullptr, 3000000), -1);

    // A running link survives a refused baud rate: the next frame from the
    // cradle still arrives.
    ASSERT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), 0);
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 115200), -1);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"ComPort Error:baudrate is 115200"});
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    uint8_t frame[cradle::kMaxDeviceFrame];
    const size_t n = cradle::BuildChargerStatusFrame(0x02, frame);
    ASSERT_EQ(write(pty.Master(), frame, n), static_cast<ssize_t>(n));
    int onCharge = 0, paired = 0;
    EXPECT_TRUE(WaitUntil([&] { return PatchDll_GetChargerStatus(&onCharge, &paired) == 0 && onCharge == 1; }, 10s));
}

// Commands queued while no port is open go out first at the next opening.
TEST_F(LinkTest, BytesQueuedWhileClosedAreSentFirst)
{
    cradle::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    cradle::FakeSysfs tree((m_dir / "tree").string());
    BridgeTo(tree, pty);

    // Earlier closings with no port open may have left commands in the ring:
    // a link on another line sends them, and its own closing empties it.
    cradle::PseudoTerminal other;
    tree.LinkDevice("ttyUSB1", other.SlavePath());
    ASSERT_EQ(PatchDll_OpenComPort("ttyUSB1", 3000000), 0);
    ASSERT_EQ(PatchDll_CloseComPort(), 0);

    EXPECT_EQ(PatchDll_CloseComPort(), 0);  // no port: the disconnect waits in the ring
    ASSERT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), 0);
    const std::vector<uint8_t> expected = {0xAA, 0x07, 0x00, 0xA0, 0x00, 0x99, 0x20,   // disconnect
                                           0xAA, 0x07, 0x00, 0xA0, 0x01, 0xB8, 0x30};  // connect
    EXPECT_EQ(pty.ReadMaster(expected.size()), expected);
}

// A frame cut off by closing the port (a cradle that hung up mid-record, or
// a close while the patch was still sending) must not swallow the answer to
// the next opening: the device information that follows a new connect
// reaches state 2 even when it is shorter than what the cut frame lacked.
TEST_F(LinkTest, FrameCutByClosingIsDroppedAtTheNextOpening)
{
    cradle::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    cradle::FakeSysfs tree((m_dir / "tree").string());
    BridgeTo(tree, pty);

    ASSERT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), 0);
    uint8_t record[cradle::kMaxDeviceFrame];
    const std::vector<uint8_t> payload(4 + 288, 0x5A);
    cradle::BuildFrame(0x14, payload.data(), payload.size(), record);
    constexpr size_t kCut = 40;
    ASSERT_EQ(write(pty.Master(), record, kCut), static_cast<ssize_t>(kCut));
    // The read thread has taken the cut frame off the line once nothing
    // waits on it any more.
    ASSERT_TRUE(WaitUntil(
        [&] {
            int waiting = -1;
            return ioctl(pty.Slave(), FIONREAD, &waiting) == 0 && waiting == 0;
        },
        10s));
    ASSERT_EQ(PatchDll_CloseComPort(), 0);

    cradle::DeviceProfile profile;
    profile.version = 2;
    std::vector<uint8_t> answer;
    uint8_t frame[cradle::kMaxDeviceFrame];
    for (const uint8_t type : {uint8_t{0x10}, uint8_t{0x13}}) {
        const size_t n = cradle::BuildInfoFrame(profile, type, frame);
        answer.insert(answer.end(), frame, frame + n);
    }
    const size_t power = cradle::BuildPowerFrame(profile.power, frame);
    answer.insert(answer.end(), frame, frame + power);
    ASSERT_LT(answer.size(), 4 + payload.size() + 2 - kCut);  // shorter than the rest of the cut frame

    ASSERT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), 0);
    // Connect, disconnect, connect: the answer follows the last.
    const std::vector<uint8_t> connect = {0xAA, 0x07, 0x00, 0xA0, 0x01, 0xB8, 0x30};
    const std::vector<uint8_t> sent = pty.ReadMaster(3 * connect.size());
    ASSERT_EQ(sent.size(), 3 * connect.size());
    ASSERT_TRUE(std::equal(connect.begin(), connect.end(), sent.end() - 7));
    ASSERT_EQ(write(pty.Master(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    EXPECT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_INFO_READY; }, 10s)) << PatchDll_GetState();
    EXPECT_EQ(Field(PatchDll_GetDeviceSN), Padded(profile.deviceSn, 16));
}
