// Whole transfers through the real library, a real pseudo-terminal and the
// cradle simulator as a separate process.

#include "device/tests/link_fixture.h"
#include "tools/cradle/frames.h"

#include <algorithm>
#include <cstdlib>

using namespace link_test;

namespace {

// Unpaced: the simulator writes as fast as the pseudo-terminal takes it, and
// the read thread takes from the port only what the receive ring
// has room for, so nothing is lost however fast the line runs and an
// undamaged transfer needs no re-request. LINK_TEST_RATE sets a pace in bytes
// per second instead.
std::string TestRate()
{
    const char* rate = std::getenv("LINK_TEST_RATE");
    return rate && *rate ? rate : "0";
}

struct TransferCase {
    const char* name;
    int version;
    std::vector<std::string> damage;
    bool expectResend;
};

class TransferTest : public LinkTest, public ::testing::WithParamInterface<TransferCase> {};

}  // namespace

// Every state in order, the identity of the simulated patch, and a recording
// byte-identical to the simulator's expected file; damaged first passes end
// the same way after re-request passes.
TEST_P(TransferTest, WholeTransfer)
{
    const TransferCase& c = GetParam();
    const std::string v = std::to_string(c.version);
    cradle::DeviceProfile profile;
    profile.version = c.version;
    profile.deviceSn = "LNK" + v + "SN000000000001";  // 18 bytes: the name takes 16
    profile.vendorId = "VND" + v;
    profile.userId = "USER" + v;
    profile.patchFirmware = "PFW-" + v;
    profile.chargerFirmware = "CFW-7";
    profile.seed = 1000 + static_cast<uint64_t>(c.version);
    std::vector<std::string> args = {"--data-version", v,
                                     "--sn",           profile.deviceSn,
                                     "--vendor",       profile.vendorId,
                                     "--user",         profile.userId,
                                     "--patch-fw",     profile.patchFirmware,
                                     "--charger-fw",   profile.chargerFirmware,
                                     "--seed",         std::to_string(profile.seed),
                                     "--power",        "73",
                                     "--rate",         TestRate()};
    args.insert(args.end(), c.damage.begin(), c.damage.end());
    StartSim(args);

    StateRecorder recorder;
    ASSERT_TRUE(WaitUntil([&] { return !recorder.States().empty(); }));
    OpenAndDock();
    // A successful open passes through state 1, which the patch's quick answer
    // can end before the recorder looks.
    recorder.Note(LODRAVIN_STATE_PORT_OPEN);

    EXPECT_EQ(Field(PatchDll_GetDeviceSN), Padded(profile.deviceSn, 16));
    EXPECT_EQ(Field(PatchDll_GetVendorID), Padded(profile.vendorId, 8));
    EXPECT_EQ(Field(PatchDll_GetUserID), Padded(profile.userId, 8));
    EXPECT_EQ(Field(PatchDll_GePatchFirmware), Padded(profile.patchFirmware, 12));
    EXPECT_EQ(Field(PatchDll_GetChargerFirmware), Padded(profile.chargerFirmware, 12));
    EXPECT_EQ(PatchDll_GetPower(), 73);
    int onCharge = -1, paired = -1;
    EXPECT_EQ(PatchDll_GetChargerStatus(&onCharge, &paired), 0);
    EXPECT_EQ(onCharge, 1);
    EXPECT_EQ(paired, 1);

    ASSERT_EQ(PatchDll_StartReceive(), 0);
    recorder.Note(PatchDll_GetState());
    std::string line;
    ASSERT_TRUE(m_sim.WaitFor("done ", line, 600000));
    // Acknowledged, the simulator hangs up: the link ends (state 0) as soon
    // as the frames before are handled, whether the save had written the
    // file by then (state 6 first) or not (state 5 may then last too short
    // to be seen); the save itself goes on.
    ASSERT_TRUE(
        WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_CLOSED && PatchDll_StopReceive() == 0; }, 60s))
        << PatchDll_GetState();
    recorder.Stop();
    const std::vector<int> seen = recorder.States();
    const std::vector<std::vector<int>> roads = {{0, 1, 2, 3, 4, 5, 6, 0}, {0, 1, 2, 3, 4, 5, 0}, {0, 1, 2, 3, 4, 0}};
    EXPECT_NE(std::find(roads.begin(), roads.end(), seen), roads.end()) << ::testing::PrintToString(seen);
    const int resendPasses = std::stoi(cradle::EventField(line, "resend_passes"));
    std::string events;
    for (const std::string& l : m_sim.Lines())
        events += l + "\n";
    if (c.expectResend)
        EXPECT_GE(resendPasses, 1) << events;
    else
        EXPECT_EQ(resendPasses, 0) << events;

    const std::vector<fs::path> files = Recordings();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    const std::string prefix = profile.deviceSn.substr(0, 16) + "_" + profile.vendorId + "_" + profile.userId + "_";
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_EQ(name.size(), prefix.size() + 12 + 4) << name;
    EXPECT_EQ(fs::file_size(files[0]), cradle::Layout(c.version)->fileSize);
    EXPECT_TRUE(SameFiles(files[0], m_sim.Ready("expected"))) << "recording differs from the expected file";

    EXPECT_EQ(m_sim.Wait(10000), 0);
    EXPECT_EQ(Matching(FlushedLog(), "ComPort Error:port hung up").size(), 1u);

    // Another cradle on another line is found and read without a restart.
    cradle::DeviceProfile second = profile;
    second.deviceSn = "SECOND0000000002";
    second.seed += 10;
    StartSim({"--data-version", v, "--sn", second.deviceSn, "--vendor", second.vendorId, "--user", second.userId,
              "--seed", std::to_string(second.seed), "--rate", TestRate(), "--stay"},
             "second");
    OpenAndDock();
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_SAVED; }, 600s)) << PatchDll_GetState();
    EXPECT_EQ(PatchDll_GetProgress(), 10000);
    const std::vector<fs::path> both = Recordings();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(SameFiles(both[1], m_sim.Ready("expected"))) << both[1];
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_CLOSED);
}

INSTANTIATE_TEST_SUITE_P(
    Cradle, TransferTest,
    ::testing::Values(TransferCase{"Version1", 1, {}, false}, TransferCase{"Version2", 2, {}, false},
                      TransferCase{"Version1Dropped", 1, {"--drop", "40", "--drop-at", "0,1,5000"}, true},
                      TransferCase{"Version2Corrupted", 2, {"--corrupt", "40", "--noise", "40"}, true}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });
