// cradle_sim as a separate process, driven from the host's side of a real
// pseudo-terminal with the serial port primitives.

#include "common/serial_ports.h"
#include "device/serial_port.h"
#include "tools/cradle/frames.h"
#include "tools/cradle/sim_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

using namespace cradle;

namespace {

namespace fs = std::filesystem;

// The host end: sends commands and finds device frames the way the library's
// parser does (a bad candidate is dropped and the hunt resumes one byte
// after its start byte).
class Host {
public:
    // Opens the pty path and sets 3000000 baud. If configuring fails, the port is closed and the
    // handle reset, so Ok() reports false.
    explicit Host(const std::string& path)
    {
        m_port = SerialPort_Open(path.c_str());
        if (m_port != kInvalidSerialHandle && SerialPort_Configure(m_port, 3000000) != SerialConfig::Ok) {
            SerialPort_Close(m_port);
            m_port = kInvalidSerialHandle;
        }
    }
    ~Host() { SerialPort_Close(m_port); }
    bool Ok() const { return m_port != kInvalidSerialHandle; }

    // Writes until the whole frame is out, waiting up to 2 s for room each time, since one write
    // may take only part of it. A failed ASSERT returns only from Send.
    void Send(uint8_t type, const std::vector<uint8_t>& payload)
    {
        uint8_t frame[kMaxHostFrame];
        const size_t n = BuildFrame(type, payload.data(), payload.size(), frame);
        size_t at = 0, wrote = 0;
        while (at < n) {
            ASSERT_EQ(SerialPort_WaitWritable(m_port, 2000), SerialStatus::Ok);
            ASSERT_EQ(SerialPort_Write(m_port, frame + at, n - at, &wrote), SerialStatus::Ok);
            at += wrote;
        }
    }

    // Sends both halves of the map, three times over by default. The tree test expects those
    // copies to produce only one resend pass.
    void SendResendMap(const uint8_t* bitmap, int copies = 3)
    {
        for (int copy = 0; copy < copies; ++copy) {
            for (uint8_t part : {0, 1}) {
                std::vector<uint8_t> payload(1 + kResendPartSize);
                payload[0] = part;
                std::memcpy(payload.data() + 1, bitmap + part * kResendPartSize, kResendPartSize);
                Send(CMD_RESEND_MAP, payload);
            }
        }
    }

    // Hands good frames to onFrame until it returns false. Returns the
    // port's status: Ok when onFrame ended it, WouldBlock when the line was
    // quiet for quietMs, Gone on a hang-up.
    SerialStatus Receive(const std::function<bool(const uint8_t*, size_t)>& onFrame, int quietMs = 5000)
    {
        uint8_t buf[4096];
        for (;;) {
            // Frames already buffered from an earlier call are handed out before any wait, so
            // frames that arrived after a previous stop are not lost.
            if (!Drain(onFrame))
                return SerialStatus::Ok;
            const SerialStatus wait = SerialPort_WaitReadable(m_port, quietMs);
            if (wait != SerialStatus::Ok)
                return wait;
            size_t n = 0;
            const SerialStatus read = SerialPort_Read(m_port, buf, sizeof buf, &n);
            // Any other read status falls through with n still 0, so nothing is appended and the
            // loop waits again.
            if (read == SerialStatus::Gone || read == SerialStatus::Failed)
                return read;
            m_stream.insert(m_stream.end(), buf, buf + n);
        }
    }

    uint64_t Skipped() const { return m_skipped; }

private:
    // Returns false once onFrame asks to stop, and the bytes after that frame stay in m_stream for
    // the next Receive.
    bool Drain(const std::function<bool(const uint8_t*, size_t)>& onFrame)
    {
        size_t pos = 0;
        bool more = true;
        while (more && pos < m_stream.size()) {
            // Every byte dropped while hunting, whether noise or a rejected candidate, is counted
            // in m_skipped.
            if (m_stream[pos] != kStartByte) {
                ++pos;
                ++m_skipped;
                continue;
            }
            // Waits for four bytes (start, length and type) before trusting the length.
            if (m_stream.size() - pos < 4)
                break;
            const size_t length = m_stream[pos + 1] | (m_stream[pos + 2] << 8);
            // A length outside the frame bounds cannot be a frame. Dropping it here keeps a stray
            // start byte from stalling the parser while it waits for thousands of bytes.
            if (length < kFrameOverhead || length > kMaxDeviceFrame) {
                ++pos;
                ++m_skipped;
                continue;
            }
            if (m_stream.size() - pos < length)
                break;
            // A CRC failure drops only the start byte, so a good frame beginning inside the bad
            // candidate's span is still found.
            if (!IsValidFrame(&m_stream[pos], length)) {
                ++pos;
                ++m_skipped;
                continue;
            }
            more = onFrame(&m_stream[pos], length);
            pos += length;
        }
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<ptrdiff_t>(pos));
        return more;
    }

    SerialHandle m_port = kInvalidSerialHandle;
    // Received bytes not yet consumed as frames or skipped.
    std::vector<uint8_t> m_stream;
    uint64_t m_skipped = 0;
};

// Little-endian page number of a record frame, from bytes 4 and 5.
int Page(const uint8_t* frame) { return frame[4] | (frame[5] << 8); }

class SimulatorTest : public ::testing::Test {
protected:
    // Each test gets its own directory named after it, cleared first so a leftover from an earlier
    // run is not reused. The simulator reports the paths it created through Ready, and the host
    // opens the port inside devdir.
    void Start(std::vector<std::string> args)
    {
        m_dir = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_dir);
        args.insert(args.end(), {"--sysfs", m_dir.string()});
        ASSERT_TRUE(m_sim.Start(CRADLE_SIM_PATH, args));
        m_host = std::make_unique<Host>(m_sim.Ready("devdir") + "/" + m_sim.Ready("port"));
        ASSERT_TRUE(m_host->Ok());
    }
    // Closes the host end before stopping the simulator. Tests also call this themselves between
    // runs so that Start can be called again on the same fixture.
    void TearDown() override
    {
        m_host.reset();
        m_sim.Terminate();
        fs::remove_all(m_dir);
    }

    // Receives exactly the frames of a full pass and checks them byte by byte.
    void ExpectFullPass(const DeviceProfile& profile)
    {
        // Frame k of the expected pass is rebuilt with transfer.Build, and only the first mismatch
        // is reported. Returning false after the last frame ends Receive with Ok, so the count
        // must match exactly.
        const TransferFrames transfer(profile);
        size_t k = 0;
        bool same = true;
        uint8_t expected[kMaxDeviceFrame];
        const SerialStatus status = m_host->Receive([&](const uint8_t* f, size_t n) {
            const size_t want = transfer.Build(k, expected);
            if (same && (n != want || std::memcmp(f, expected, n) != 0)) {
                same = false;
                ADD_FAILURE() << "frame " << k << " differs";
            }
            return ++k < transfer.Count();
        });
        EXPECT_EQ(status, SerialStatus::Ok);
        EXPECT_EQ(k, transfer.Count());
        EXPECT_TRUE(same);
    }

    fs::path m_dir;
    SimProcess m_sim;
    std::unique_ptr<Host> m_host;
};

}  // namespace

TEST_F(SimulatorTest, TreeAnswersAndPassesOfBothVersions)
{
    // Each version gets its own simulator started with options that match profile, so profile
    // builds the frames the simulator should send.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        DeviceProfile profile;
        profile.version = version;
        profile.deviceSn = "SIMSN" + std::to_string(version);
        profile.vendorId = "VEND";
        profile.userId = "USER";
        profile.seed = 40 + version;
        Start({"--data-version", std::to_string(version), "--sn", profile.deviceSn, "--vendor", "VEND", "--user",
               "USER", "--seed", std::to_string(profile.seed), "--rate", "0", "--power", "66", "--charger-fw",
               "CHG-1"});

        // The fake tree shows one cradle bridge whose dev name is the pty.
        setenv("LODRAVIN_SYSFS", m_sim.Ready("sysfs").c_str(), 1);
        // ListSerialPortDevices reads the tree named by LODRAVIN_SYSFS, which is set only around
        // this call.
        std::vector<SerialPortDevice> ports;
        ASSERT_TRUE(ListSerialPortDevices(ports));
        unsetenv("LODRAVIN_SYSFS");
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].friendlyName, "XR21B1411 USB UART (ttyUSB0)");
        // The ttyUSB0 entry in devdir must resolve to the same file as the pty.
        EXPECT_EQ(fs::canonical(m_sim.Ready("devdir") + "/ttyUSB0"), fs::canonical(m_sim.Ready("pty")));

        // Connect: info frames, power, patch status, charger status, firmware.
        m_host->Send(CMD_CONNECT, {1});
        std::vector<std::vector<uint8_t>> answer;
        // The connect answer is the info frames followed by power, patch status, charger status
        // and charger firmware. For version 1 that is 2 + 4 = 6 frames.
        const size_t answerFrames = Layout(version)->infoFrames + 4;
        m_host->Receive([&](const uint8_t* f, size_t n) {
            answer.emplace_back(f, f + n);
            return answer.size() < answerFrames;
        });
        ASSERT_EQ(answer.size(), answerFrames);
        uint8_t expected[kMaxDeviceFrame];
        for (size_t i = 0; i < Layout(version)->infoFrames; ++i) {
            const size_t n = BuildInfoFrame(profile, Layout(version)->infoTypes[i], expected);
            EXPECT_EQ(answer[i], std::vector<uint8_t>(expected, expected + n));
        }
        const size_t tail = Layout(version)->infoFrames;
        EXPECT_EQ(answer[tail][3], PKT_POWER);
        EXPECT_EQ(answer[tail][4], 66);
        EXPECT_EQ(answer[tail + 1][3], PKT_PATCH_STATUS);
        EXPECT_EQ(answer[tail + 2][3], PKT_CHARGER_STATUS);
        // Charger status is 0x02 while on the cradle; the lift test sees 0x00 after lifting.
        EXPECT_EQ(answer[tail + 2][4], 0x02);
        EXPECT_EQ(answer[tail + 3][3], PKT_CHARGER_FIRMWARE);
        // Only the five text bytes are compared, since the rest of the 12-byte field is padding.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&answer[tail + 3][4]), 5), "CHG-1");

        m_host->Send(CMD_START_UPLOAD, {1});
        ExpectFullPass(profile);

        // A map lacking the 0x13 frame and one page, three times: one pass of
        // exactly those frames, then 0x83, then silence.
        uint8_t bitmap[kPageBitmapSize] = {};
        // A set bit marks a frame the host already has. Clearing bit 1 of 0x0F asks again for the
        // user-info frame only. Every page from firstPage to kLastPage is set except missingPage.
        bitmap[0] = 0x0F & ~0x02;
        const int missingPage = Layout(version)->firstPage + 5;
        for (int page = Layout(version)->firstPage; page <= kLastPage; ++page)
            if (page != missingPage)
                bitmap[page / 8 - 1] |= static_cast<uint8_t>(1 << (page % 8));
        m_host->SendResendMap(bitmap);
        std::vector<std::pair<uint8_t, int>> resent;
        const SerialStatus quiet = m_host->Receive(
            [&](const uint8_t* f, size_t) {
                resent.emplace_back(f[3], f[3] == PKT_RTDATA ? Page(f) : -1);
                return true;
            },
            300);
        // After the resend pass the line must stay quiet for 300 ms, showing the three copies of
        // the map did not start three passes.
        EXPECT_EQ(quiet, SerialStatus::WouldBlock);
        // The resend is one user-info frame, one page of records and one check frame.
        ASSERT_EQ(resent.size(), 1u + kRecordsPerPage + 1u);
        EXPECT_EQ(resent.front().first, PKT_USER_INFO);
        for (size_t i = 1; i <= kRecordsPerPage; ++i)
            EXPECT_EQ(resent[i], std::make_pair(PKT_RTDATA, missingPage));
        EXPECT_EQ(resent.back().first, PKT_CHECK);

        m_host->Send(CMD_UPLOAD_DONE, {});
        std::string line;
        // The done event counts the first pass plus one resend pass. The simulator then exits with
        // 0 and leaves its expected file to compare.
        ASSERT_TRUE(m_sim.WaitFor("done ", line, 10000));
        EXPECT_EQ(EventField(line, "passes"), "2");
        EXPECT_EQ(EventField(line, "resend_passes"), "1");
        EXPECT_EQ(m_sim.Wait(10000), 0);
        std::string why;
        EXPECT_TRUE(FileMatchesExpected(profile, m_sim.Ready("expected"), &why)) << why;
        // The tree goes with the simulator.
        EXPECT_FALSE(fs::exists(m_sim.Ready("devdir") + "/ttyUSB0"));
        // Ends this simulator so the next version starts a fresh one. The fixture's own TearDown
        // runs again at the end.
        TearDown();
    }
}

// Dropped frames are missing, corrupted ones fail their CRC, noise is
// skipped; everything else arrives intact and in order.
TEST_F(SimulatorTest, DamagedFirstPass)
{
    // The count below expects frames 0, 7 and 500 lost by index, plus 5 more from --drop and 6
    // from --corrupt. The noise bytes are skipped by the host.
    Start({"--rate", "0", "--drop-at", "0,7,500", "--drop", "5", "--corrupt", "6", "--noise", "20"});
    m_host->Send(CMD_START_UPLOAD, {1});
    // The simulator's defaults must match a default DeviceProfile for the rebuilt frames to
    // compare equal.
    const TransferFrames transfer{DeviceProfile{}};
    uint8_t expected[kMaxDeviceFrame];
    size_t good = 0;
    bool sawCheck = false;
    std::vector<size_t> seen;
    const SerialStatus status = m_host->Receive([&](const uint8_t* f, size_t n) {
        ++good;
        // The check frame ends the first pass.
        if (f[3] == PKT_CHECK) {
            sawCheck = true;
            return false;
        }
        // Find which transfer frame this is; frames only ever go missing.
        size_t k = seen.empty() ? 0 : seen.back() + 1;
        // Searching from the frame after the last match both finds the index and checks the order,
        // since a frame earlier than that would never be found.
        for (; k < transfer.Count(); ++k) {
            const size_t want = transfer.Build(k, expected);
            if (want == n && std::memcmp(f, expected, n) == 0)
                break;
        }
        EXPECT_LT(k, transfer.Count()) << "a frame that was never sent";
        seen.push_back(k);
        return true;
    });
    EXPECT_EQ(status, SerialStatus::Ok);
    EXPECT_TRUE(sawCheck);
    // Every frame arrives except the 14 lost ones, and the check frame is included in both counts.
    EXPECT_EQ(good, transfer.Count() - 3 - 5 - 6);
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), 0u) == seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), 7u) == seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), 500u) == seen.end());
    // Noise and corrupted frames show up as skipped bytes.
    EXPECT_GT(m_host->Skipped(), 0u);

    // The second pass is clean.
    uint8_t bitmap[kPageBitmapSize] = {};
    // An all-clear map claims nothing was received, so the simulator sends the complete pass
    // again.
    m_host->SendResendMap(bitmap);
    ExpectFullPass(DeviceProfile{});
}

TEST_F(SimulatorTest, LiftedAndLeaving)
{
    // With --lift-at 200 the test expects records up to page 199, followed by a charger status
    // frame.
    Start({"--rate", "0", "--lift-at", "200"});
    m_host->Send(CMD_START_UPLOAD, {1});
    int lastPage = 0;
    uint8_t lifted = 0xFF;
    SerialStatus status = m_host->Receive([&](const uint8_t* f, size_t) {
        if (f[3] == PKT_RTDATA)
            lastPage = Page(f);
        if (f[3] == PKT_CHARGER_STATUS) {
            lifted = f[4];
            return false;
        }
        return true;
    });
    EXPECT_EQ(status, SerialStatus::Ok);
    EXPECT_EQ(lastPage, 199);
    // Charger status becomes 0x00 after the lift, where the cradle reported 0x02.
    EXPECT_EQ(lifted, 0x00);
    // Off the cradle the patch answers nothing.
    m_host->Send(CMD_CONNECT, {1});
    m_host->Send(CMD_START_UPLOAD, {1});
    size_t after = 0;
    // A 300 ms quiet period with no frame shows that both commands went unanswered.
    status = m_host->Receive([&](const uint8_t*, size_t) { return ++after, true; }, 300);
    EXPECT_EQ(status, SerialStatus::WouldBlock);
    EXPECT_EQ(after, 0u);
    // Ends the lifted simulator; the next Start reuses the same directory.
    TearDown();

    Start({"--rate", "0", "--leave-at", "150"});
    m_host->Send(CMD_START_UPLOAD, {1});
    status = m_host->Receive([&](const uint8_t* f, size_t) {
        if (f[3] == PKT_RTDATA)
            lastPage = Page(f);
        return true;
    });
    // The simulator leaving hangs up the pty, so Receive ends with Gone rather than a quiet
    // timeout. lastPage still holds 199 from the lift run, so the next check passes only if new
    // records arrived and the last was below 150.
    EXPECT_EQ(status, SerialStatus::Gone);
    EXPECT_LT(lastPage, 150);
    std::string line;
    // The simulator's event names the page it left at, and the process exits with 0.
    EXPECT_TRUE(m_sim.WaitFor("left page=150", line, 5000));
    EXPECT_EQ(m_sim.Wait(5000), 0);
}

// Acknowledgements left over from an earlier transfer, sent ahead of a new
// connect as a host's link comes up, neither end the simulator nor keep it
// from answering the connect.
TEST_F(SimulatorTest, StaleUploadDoneBeforeConnectIsIgnored)
{
    Start({"--rate", "0"});
    // Two leftover acknowledgements and a connect with argument 0 come ahead of the real connect.
    m_host->Send(CMD_UPLOAD_DONE, {});
    m_host->Send(CMD_UPLOAD_DONE, {});
    m_host->Send(CMD_CONNECT, {0});
    m_host->Send(CMD_CONNECT, {1});
    std::vector<uint8_t> types;
    const size_t answerFrames = Layout(1)->infoFrames + 4;
    const SerialStatus status = m_host->Receive([&](const uint8_t* f, size_t) {
        types.push_back(f[3]);
        return types.size() < answerFrames;
    });
    EXPECT_EQ(status, SerialStatus::Ok);
    // The version 1 answer is two info frames and then the four status frames, with nothing sent
    // for the earlier commands.
    EXPECT_EQ(types, (std::vector<uint8_t>{PKT_DEVICE_INFO, PKT_USER_INFO, PKT_POWER, PKT_PATCH_STATUS,
                                           PKT_CHARGER_STATUS, PKT_CHARGER_FIRMWARE}));
    std::string line;
    ASSERT_TRUE(m_sim.WaitFor("connect 1", line, 5000));
    // A later command answered shows that the simulator went on serving
    // after the acknowledgements, where it would have left.
    m_host->Send(CMD_CONNECT, {1});
    ASSERT_TRUE(m_sim.WaitFor("connect 1", line, 5000)) << "the simulator ended";
    // Wait(0) returning -1 means the process is still running.
    EXPECT_EQ(m_sim.Wait(0), -1) << "the simulator ended";
    // A line starting with "upload done" would mean the stale acknowledgements were acted on;
    // rfind with position 0 tests for that prefix.
    for (const std::string& l : m_sim.Lines())
        EXPECT_NE(l.rfind("upload done", 0), 0u) << l;
}
