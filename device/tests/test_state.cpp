// The exported interface: connection states, their transitions and the
// getters' availability rules, driven through the real parse thread.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "device/lodravin.h"
#include "device/proto.h"
#include "device/tests/device_harness.h"

namespace {

using cradle::DeviceProfile;

const uint8_t kConnect[] = {0xAA, 0x07, 0x00, 0xA0, 0x01, 0xB8, 0x30};
const uint8_t kDisconnect[] = {0xAA, 0x07, 0x00, 0xA0, 0x00, 0x99, 0x20};
const uint8_t kStart[] = {0xAA, 0x07, 0x00, 0xA1, 0x01, 0x89, 0x03};

std::vector<uint8_t> Bytes(std::initializer_list<std::pair<const uint8_t*, size_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& [p, n] : parts)
        out.insert(out.end(), p, p + n);
    return out;
}

template <size_t N>
std::string Text(const std::array<char, N>& buf, size_t n)
{
    return std::string(buf.data(), n);
}

std::string Padded(const std::string& text, size_t width)
{
    std::string out = text.substr(0, width);
    out.resize(width, '\0');
    return out;
}

// Results of every getter in one state; a sentinel marks untouched buffers.
struct Getters {
    int sn, vendor, user, patchFw, chargerFw, chargerStatus, power, status, progress;
    bool untouched;
};

Getters Poll()
{
    std::array<char, 32> sn, vendor, user, patchFw, chargerFw;
    for (auto* b : {&sn, &vendor, &user, &patchFw, &chargerFw})
        b->fill('#');
    int onCharge = -7, paired = -7;
    Getters g{PatchDll_GetDeviceSN(sn.data()),
              PatchDll_GetVendorID(vendor.data()),
              PatchDll_GetUserID(user.data()),
              PatchDll_GePatchFirmware(patchFw.data()),
              PatchDll_GetChargerFirmware(chargerFw.data()),
              PatchDll_GetChargerStatus(&onCharge, &paired),
              PatchDll_GetPower(),
              PatchDll_GetPatchStatus(),
              PatchDll_GetProgress(),
              true};
    auto clean = [](const std::array<char, 32>& b) {
        for (char c : b)
            if (c != '#')
                return false;
        return true;
    };
    // Every getter that refused must have left its output alone.
    if ((g.sn == -1 && !clean(sn)) || (g.vendor == -1 && !clean(vendor)) || (g.user == -1 && !clean(user)) ||
        (g.patchFw == -1 && !clean(patchFw)) || (g.chargerFw == -1 && !clean(chargerFw)) ||
        (g.chargerStatus == -1 && (onCharge != -7 || paired != -7)))
        g.untouched = false;
    return g;
}

// The cradle answers a command as soon as it is on the wire, which can be
// before the host's thread returns from queuing it. Holds the transmit ring's
// lock, runs `call` on a host thread (whose command then waits to be queued),
// and once `ready` holds lets `answer` play the cradle's reply.
void AnswerWhileTheCommandWaits(const std::function<void()>& call, const std::function<bool()>& ready,
                                const std::function<void()>& answer)
{
    std::unique_lock<std::mutex> tx(Session().TxLock);
    std::thread host(call);
    const bool seen = harness::WaitFor(ready, std::chrono::seconds(5));
    if (seen)
        answer();
    tx.unlock();
    host.join();
    EXPECT_TRUE(seen) << "the command was queued before the state it answers to";
}

class States : public ::testing::Test {
protected:
    void SetUp() override { harness::Fresh(); }
    void TearDown() override { PatchDll_Release(); }

    DeviceProfile profile_;
};

TEST(DllVersion, BeforeInitAndInEveryState)
{
    std::array<char, 16> buf;
    buf.fill('#');
    EXPECT_EQ(PatchDll_GetDllVersion(buf.data()), 7);
    EXPECT_EQ(std::memcmp(buf.data(), "V02.02\0#", 8), 0);
}

TEST_F(States, GettersFollowTheStateTable)
{
    // State 0: only the version and the state.
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    Getters g = Poll();
    EXPECT_TRUE(g.untouched);
    for (int r : {g.sn, g.vendor, g.user, g.patchFw, g.chargerFw, g.chargerStatus, g.power, g.status, g.progress})
        EXPECT_EQ(r, -1);

    // State 1: charger status; charger firmware once the charger reported it.
    harness::PortOpened();
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    g = Poll();
    EXPECT_TRUE(g.untouched);
    EXPECT_EQ(g.chargerStatus, 0);
    EXPECT_EQ(g.chargerFw, -1);
    for (int r : {g.sn, g.vendor, g.user, g.patchFw, g.power, g.status, g.progress})
        EXPECT_EQ(r, -1);
    harness::Send([&](uint8_t* f) { return cradle::BuildChargerFirmwareFrame(profile_.chargerFirmware, f); });
    std::array<char, 32> fw{};
    EXPECT_EQ(PatchDll_GetChargerFirmware(fw.data()), 12);
    EXPECT_EQ(Text(fw, 12), Padded(profile_.chargerFirmware, 12));

    // A power report before the info frames adds only its own arrival value.
    harness::Send([&](uint8_t* f) { return cradle::BuildPowerFrame(profile_.power, f); });
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    harness::Send([&](uint8_t* f) { return cradle::BuildPatchStatusFrame(profile_.patchStatus, f); });
    harness::Dock(profile_);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);

    g = Poll();
    EXPECT_TRUE(g.untouched);
    EXPECT_EQ(g.sn, 16);
    EXPECT_EQ(g.vendor, 8);
    EXPECT_EQ(g.user, 8);
    EXPECT_EQ(g.patchFw, 12);
    EXPECT_EQ(g.power, profile_.power);
    EXPECT_EQ(g.status, profile_.patchStatus);
    EXPECT_EQ(g.progress, -1);
    std::array<char, 32> sn{}, vendor{}, user{}, patchFw{};
    PatchDll_GetDeviceSN(sn.data());
    PatchDll_GetVendorID(vendor.data());
    PatchDll_GetUserID(user.data());
    PatchDll_GePatchFirmware(patchFw.data());
    EXPECT_EQ(Text(sn, 16), Padded(profile_.deviceSn, 16));
    EXPECT_EQ(Text(vendor, 8), Padded(profile_.vendorId, 8));
    EXPECT_EQ(Text(user, 8), Padded(profile_.userId, 8));
    EXPECT_EQ(Text(patchFw, 12), Padded(profile_.patchFirmware, 12));
    int onCharge = -1, paired = -1;
    EXPECT_EQ(PatchDll_GetChargerStatus(&onCharge, &paired), 0);
    EXPECT_EQ(paired, 1);

    // State 3: vendor and user identifiers are zeroed until the info frames
    // come again; serial number and patch firmware are kept; no progress yet.
    EXPECT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVE_STARTED);
    std::array<char, 32> z;
    z.fill('#');
    EXPECT_EQ(PatchDll_GetVendorID(z.data()), 8);
    EXPECT_EQ(Text(z, 8), std::string(8, '\0'));
    EXPECT_EQ(PatchDll_GetUserID(z.data()), 8);
    EXPECT_EQ(Text(z, 8), std::string(8, '\0'));
    EXPECT_EQ(PatchDll_GetDeviceSN(sn.data()), 16);
    EXPECT_EQ(Text(sn, 16), Padded(profile_.deviceSn, 16));
    EXPECT_EQ(PatchDll_GetProgress(), -1);
    // The charger firmware's validity belongs to the transfer.
    EXPECT_EQ(PatchDll_GetChargerFirmware(fw.data()), -1);

    // State 4 with the first accepted frame; progress available.
    harness::Send([&](uint8_t* f) { return cradle::BuildInfoFrame(profile_, cradle::PKT_DEVICE_INFO, f); });
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
    EXPECT_EQ(PatchDll_GetProgress(), 1 * 10000 / 113248);
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
}

TEST_F(States, CommandsAndTransitionsOfTheHostCalls)
{
    // A failed opening leaves the state alone and queues nothing.
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), -1);
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 115200), -1);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    EXPECT_TRUE(harness::TakeTx().empty());
    EXPECT_EQ(PatchDll_StartReceive(), -1);

    harness::PortOpened();
    EXPECT_EQ(harness::TakeTx(), Bytes({{kConnect, 7}}));
    EXPECT_EQ(PatchDll_StartReceive(), -1);  // state 1
    harness::Dock(profile_);
    ASSERT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);

    // Closing queues the disconnect command and gives state 0, port open or not.
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    EXPECT_EQ(harness::TakeTx(), Bytes({{kDisconnect, 7}}));
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
    EXPECT_EQ(PatchDll_StartReceive(), -1);
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    harness::TakeTx();

    // Reopened with the same patch docked: the arrival values survive, so a
    // power report alone gives state 2, but without a data version no
    // transfer can start until an info frame sets it again.
    harness::PortOpened();
    harness::Send([&](uint8_t* f) { return cradle::BuildPowerFrame(50, f); });
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);
    EXPECT_EQ(PatchDll_GetPower(), 50);
    EXPECT_EQ(PatchDll_StartReceive(), -1);
    harness::Send([&](uint8_t* f) { return cradle::BuildInfoFrame(profile_, cradle::PKT_USER_INFO, f); });
    harness::TakeTx();

    EXPECT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(harness::TakeTx(), Bytes({{kConnect, 7}, {kStart, 7}}));
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVE_STARTED);
    // A transfer reset clears the arrival values.
    EXPECT_EQ(Session().nInfoBits.load(), 0);
    // Again in state 3: a fresh start.
    EXPECT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVE_STARTED);
    harness::TakeTx();

    // Init while the "port" is open: state 0, still one parse thread.
    const auto id = Session().hParseThread.get_id();
    EXPECT_EQ(PatchDll_Init(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
    EXPECT_EQ(Session().hParseThread.get_id(), id);
    EXPECT_EQ(Session().bReceiving.load(), 0);
}

TEST_F(States, ChargerStatusReports)
{
    harness::PortOpened();
    harness::Dock(profile_);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    const cradle::TransferFrames frames(profile_);
    for (size_t i = 0; i < 40; ++i)
        harness::Send([&](uint8_t* f) { return frames.Build(i, f); });
    ASSERT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
    const int progress = PatchDll_GetProgress();
    EXPECT_EQ(progress, 40 * 10000 / 113248);
    ASSERT_GT(progress, 0);

    // On charge: only the flag changes.
    harness::Send([](uint8_t* f) { return cradle::BuildChargerStatusFrame(0x02, f); });
    int onCharge = 0, paired = 0;
    EXPECT_EQ(PatchDll_GetChargerStatus(&onCharge, &paired), 0);
    EXPECT_EQ(onCharge, 1);
    EXPECT_EQ(paired, 1);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
    EXPECT_EQ(PatchDll_GetProgress(), progress);

    // Off the cradle: state 1, progress 0, no data version.
    harness::Send([](uint8_t* f) { return cradle::BuildChargerStatusFrame(0x00, f); });
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    EXPECT_EQ(PatchDll_GetChargerStatus(&onCharge, &paired), 0);
    EXPECT_EQ(onCharge, 0);
    EXPECT_EQ(paired, 0);
    EXPECT_EQ(Session().nProgress.load(), 0);
    EXPECT_EQ(Session().nDataVersion.load(), 0);
    // Docked again: the power report gives state 2, the info frame a version.
    harness::Send([&](uint8_t* f) { return cradle::BuildPowerFrame(profile_.power, f); });
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);
    EXPECT_EQ(PatchDll_StartReceive(), -1);
    harness::Send([&](uint8_t* f) { return cradle::BuildInfoFrame(profile_, cradle::PKT_DEVICE_INFO, f); });
    EXPECT_EQ(PatchDll_StartReceive(), 0);
}

TEST_F(States, AnswersToTheHostsCommandsAreNeverUndone)
{
    // The device information answering the connect command keeps its data
    // version and gives state 2.
    AnswerWhileTheCommandWaits(
        [] { harness::PortOpened(); },
        [] { return PatchDll_GetState() == LODRAVIN_STATE_PORT_OPEN && Session().nDataVersion.load() == 0; },
        [&] { harness::Dock(profile_); });
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);
    EXPECT_EQ(Session().nDataVersion.load(), 1);

    // The first frames answering the start command count for the transfer.
    int started = -1;
    AnswerWhileTheCommandWaits(
        [&] { started = PatchDll_StartReceive(); },
        [] { return PatchDll_GetState() == LODRAVIN_STATE_RECEIVE_STARTED && Session().bReceiving.load() == 1; },
        [&] {
            harness::Send([&](uint8_t* f) { return cradle::BuildInfoFrame(profile_, cradle::PKT_DEVICE_INFO, f); });
        });
    EXPECT_EQ(started, 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
    EXPECT_EQ(Session().nReceivedFrames.load(), 1);
    EXPECT_EQ(Session().InfoReceived[INFO_DEVICE], 1);
    EXPECT_EQ(harness::TakeTx(), Bytes({{kConnect, 7}, {kConnect, 7}, {kStart, 7}}));
}

TEST_F(States, StartIsRefusedWhileASaveIsWriting)
{
    harness::PortOpened();
    harness::Dock(profile_);
    Session().nSaveThreads.fetch_add(1);  // a save thread still writing
    EXPECT_EQ(PatchDll_StartReceive(), -1);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);
    Session().nSaveThreads.fetch_sub(1);
    EXPECT_EQ(PatchDll_StartReceive(), 0);
}

TEST_F(States, ReleaseTwiceAndFramesAfterRelease)
{
    harness::PortOpened();
    EXPECT_EQ(PatchDll_Release(), 0);
    EXPECT_EQ(PatchDll_Release(), 0);
    EXPECT_EQ(Session().bParseAlive.load(), 0);
    EXPECT_FALSE(Session().hParseThread.joinable());
    EXPECT_EQ(Session().nRecordsV1, 0);
    // Nothing is handled until the next Init.
    harness::Send([&](uint8_t* f) { return cradle::BuildPowerFrame(9, f); });
    EXPECT_NE(Session().nPower.load(), 9);
    EXPECT_EQ(Session().nRxRead.load() == Session().nRxWrite.load(), false);
    EXPECT_EQ(PatchDll_Init(), 0);
    EXPECT_TRUE(Session().hParseThread.joinable());
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
}

TEST_F(States, TheParseThreadResetsAndParsesOnlyWhatArrivesAfter)
{
    harness::PortOpened();
    uint8_t frame[16];
    const size_t n = cradle::BuildPowerFrame(11, frame);
    harness::Feed(frame, 4);  // a frame half collected
    const uint32_t served = Session().nResetDone.load();
    EXPECT_EQ(PatchDll_Init(), 0);
    EXPECT_TRUE(Session().bParseAlive.load());
    EXPECT_EQ(Session().nResetDone.load(), served + 1);
    // Its second half, then a whole frame: only the whole one counts.
    harness::Feed(frame + 4, n - 4);
    EXPECT_EQ(Session().nParseState, PARSE_HUNT);
    const int power = Session().nPower.load();
    harness::Send([](uint8_t* f) { return cradle::BuildPowerFrame(22, f); });
    EXPECT_NE(power, 11);
    EXPECT_EQ(Session().nPower.load(), 22);
}

TEST_F(States, ShortFramesAreIgnored)
{
    harness::PortOpened();
    harness::Dock(profile_);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    const int status = PatchDll_GetPatchStatus();
    // Each type's frame cut short by one byte, with a correct CRC.
    const std::vector<std::pair<uint8_t, size_t>> shortFrames = {{0x14, 297 - 6}, {0x10, 195 - 6}, {0x17, 0}, {0x84, 1},
                                                                 {0x85, 0},       {0x86, 11},      {0x18, 3}};
    for (const auto& [type, payload] : shortFrames) {
        std::vector<uint8_t> body(payload, 0x02);
        uint8_t frame[cradle::kMaxDeviceFrame + 8];
        const size_t n = cradle::BuildFrame(type, body.data(), body.size(), frame);
        harness::FeedFrame(frame, n);
    }
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVE_STARTED);
    EXPECT_EQ(Session().nDataVersion.load(), 1);
    EXPECT_EQ(Session().nReceivedFrames.load(), 0);
    EXPECT_EQ(PatchDll_GetPower(), profile_.power);
    EXPECT_EQ(PatchDll_GetPatchStatus(), status);
}

}  // namespace
