// Whole transfers through the receive callback, as the cradle sends them, and
// the recording files they produce.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/tests/device_harness.h"

namespace {

namespace fs = std::filesystem;
using cradle::DeviceProfile;
using cradle::TransferFrames;

const std::vector<uint8_t> kUploadDone = {0xAA, 0x06, 0x00, 0xA5, 0x32, 0xD5};

std::string MinuteStamp(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &local);
    return buf;
}

// The twelve digits of a recording file name one minute later.
std::string NextMinute(const std::string& stamp)
{
    std::tm t{};
    t.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(stamp.substr(6, 2));
    t.tm_hour = std::stoi(stamp.substr(8, 2));
    t.tm_min = std::stoi(stamp.substr(10, 2)) + 1;
    const std::time_t u = timegm(&t);
    gmtime_r(&u, &t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &t);
    return buf;
}

// The twelve time digits of a recording name that begins with prefix; empty
// when the name has another form.
std::string StampOf(const std::string& name, const std::string& prefix)
{
    const size_t size = prefix.size() + 12 + 4;
    if (name.size() != size || name.compare(0, prefix.size(), prefix) != 0 || name.compare(size - 4, 4, ".bin") != 0)
        return std::string();
    const std::string stamp = name.substr(prefix.size(), 12);
    for (char c : stamp)
        if (c < '0' || c > '9')
            return std::string();
    return stamp;
}

void Check()
{
    harness::Send([](uint8_t* f) { return cradle::BuildCheckFrame(f); });
}

void WaitForSave()
{
    ASSERT_TRUE(harness::WaitFor([] { return Session().nSaveThreads.load() == 0; }));
}

// Starts a transfer of the profile's patch: state 3, commands taken.
void Start(const DeviceProfile& profile)
{
    harness::Fresh();
    harness::PortOpened();
    harness::Dock(profile);
    ASSERT_EQ(PatchDll_GetState(), LODRAVIN_STATE_INFO_READY);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    harness::TakeTx();
}

// The resend map of the six CMD_RESEND_MAP frames: parts 0,1 three times,
// the same 1100 bytes each time.
std::vector<uint8_t> ResendMap(const std::vector<uint8_t>& tx)
{
    const auto commands = harness::Commands(tx);
    EXPECT_EQ(commands.size(), 6u);
    std::vector<uint8_t> map;
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].type, cradle::CMD_RESEND_MAP);
        EXPECT_EQ(commands[i].length, 557);
        EXPECT_EQ(commands[i].argument, i % 2);
        const std::vector<uint8_t>& part = commands[i].bitmapPart;
        if (part.size() != 550u) {
            ADD_FAILURE() << "bitmap part of " << part.size() << " bytes";
            return {};
        }
        if (i < 2)
            map.insert(map.end(), part.begin(), part.end());
        else
            EXPECT_EQ(part, std::vector<uint8_t>(map.begin() + (i % 2) * 550, map.begin() + (i % 2 + 1) * 550));
    }
    return map;
}

void ExpectRecording(const fs::path& path, const DeviceProfile& profile)
{
    EXPECT_EQ(fs::file_size(path), cradle::Layout(profile.version)->fileSize);
    std::string why;
    EXPECT_TRUE(cradle::FileMatchesExpected(profile, path.string(), &why)) << why;
}

class Transfer : public ::testing::Test {
protected:
    void TearDown() override { PatchDll_Release(); }
};

TEST_F(Transfer, Version1CompleteWithOverCountRepeatSaveAndSecondSave)
{
    DeviceProfile profile;
    profile.version = 1;
    Start(profile);
    const TransferFrames frames(profile);
    ASSERT_EQ(cradle::Layout(1)->fileSize, 32615174u);

    harness::Stream(frames, 0, frames.Count() - 1);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
    EXPECT_EQ(PatchDll_GetProgress(), 10000);
    harness::Stream(frames, frames.FirstRecordFrame(), frames.FirstRecordFrame() + 1);
    EXPECT_EQ(PatchDll_GetProgress(), 9900);

    const std::time_t before = std::time(nullptr);
    Check();
    WaitForSave();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_SAVED);
    EXPECT_EQ(PatchDll_GetProgress(), 10000);
    EXPECT_EQ(Session().bSaving.load(), 0);
    EXPECT_EQ(Session().bReceiving.load(), 0);
    std::vector<uint8_t> done;
    for (int i = 0; i < 3; ++i)
        done.insert(done.end(), kUploadDone.begin(), kUploadDone.end());
    EXPECT_EQ(harness::TakeTx(), done);

    auto files = harness::Recordings();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    const std::string stamp = StampOf(name, "LD2412000001_VND01_USR0042_");
    ASSERT_FALSE(stamp.empty()) << name;
    EXPECT_LE(MinuteStamp(before), stamp);
    EXPECT_GE(MinuteStamp(after), stamp);
    ExpectRecording(files[0], profile);

    // A second check after the save finds the same complete store and saves
    // again, in the same minute as a rule: the second recording gets its own
    // file a minute on, and the first is untouched. Lifting the patch at once
    // must not change the layout of the save that has begun, and releasing
    // the library waits for that save.
    const uint8_t lifted[] = {0xAA, 0x07, 0x00, 0x85, 0x00};
    uint8_t checkAndLift[16];
    size_t n = cradle::BuildCheckFrame(checkAndLift);
    n += cradle::BuildFrame(0x85, lifted + 4, 1, checkAndLift + n);
    harness::Feed(checkAndLift, n);
    EXPECT_EQ(Session().nDataVersion.load(), 0);
    EXPECT_EQ(PatchDll_Release(), 0);
    EXPECT_EQ(Session().nSaveThreads.load(), 0);
    // The save does not undo the state that the lift set meanwhile.
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    // The save that Release waited for still wrote its outcome to the log.
    const std::string log = harness::ReadFile(Log_FilePath());
    size_t saved = 0;
    for (size_t at = log.find("Save File Successfully"); at != std::string::npos;
         at = log.find("Save File Successfully", at + 1))
        ++saved;
    EXPECT_EQ(saved, 2u);
    files = harness::Recordings();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename().string(), name);
    EXPECT_EQ(files[1].filename().string(), "LD2412000001_VND01_USR0042_" + NextMinute(stamp) + ".bin");
    ExpectRecording(files[0], profile);
    ExpectRecording(files[1], profile);
    for (const auto& entry : fs::directory_iterator(harness::BinDataDir()))
        EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
}

TEST_F(Transfer, Version1MissingPagesAreAskedForAgain)
{
    DeviceProfile profile;
    profile.version = 1;
    profile.seed = 7;
    Start(profile);
    const TransferFrames frames(profile);
    const size_t first = frames.FirstRecordFrame();
    const std::set<int> missingPages = {102, 4408, 8190};
    // One record of pages 102 and 8190 and every record of page 4408 are lost.
    const std::set<size_t> lost = [&] {
        std::set<size_t> records = {3, 113245};
        for (size_t i = 0; i < 14; ++i)
            records.insert((4408 - 102) * 14 + i);
        return records;
    }();
    harness::Stream(frames, 0, frames.Count() - 1, [&](size_t i) { return i < first || !lost.count(i - first); });
    const int before = PatchDll_GetProgress();
    Check();
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_RECEIVING);
    EXPECT_EQ(Session().nMissingFrames.load(), 42);

    const auto map = ResendMap(harness::TakeTx());
    ASSERT_EQ(map.size(), 1100u);
    EXPECT_EQ(map[0], 0x03);  // 0x10 and 0x13 received
    for (int b = 1; b <= 10; ++b)
        EXPECT_EQ(map[b], 0) << b;
    EXPECT_EQ(map[11], 0x80);    // page 102 is bit 6: clear; page 103 set
    EXPECT_EQ(map[550], 0xFE);   // page 4408 is bit 0 of part 1's first byte
    EXPECT_EQ(map[1022], 0x3F);  // page 8190 is bit 6
    for (int b = 1023; b < 1100; ++b)
        EXPECT_EQ(map[b], 0) << b;
    for (int page = 102; page <= 8190; ++page)
        ASSERT_EQ(cradle::BitmapHasPage(map.data(), page), !missingPages.count(page)) << page;
    EXPECT_EQ(PatchDll_GetProgress(), before);

    // The cradle sends the missing pages whole; the progress is re-based on
    // the missing count at the first of them.
    std::vector<size_t> resend;
    for (int page : missingPages)
        for (size_t i = 0; i < 14; ++i)
            resend.push_back(first + (page - 102) * 14 + i);
    harness::Stream(frames, resend[0], resend[0] + 1);
    EXPECT_EQ(PatchDll_GetProgress(), static_cast<int>((113248 - 42 + 1) * 10000.0 / 113248));
    for (size_t k = 1; k < resend.size(); ++k)
        harness::Stream(frames, resend[k], resend[k] + 1);
    EXPECT_EQ(PatchDll_GetProgress(), 10000);
    Check();
    WaitForSave();
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_SAVED);
    const auto files = harness::Recordings();
    ASSERT_EQ(files.size(), 1u);
    ExpectRecording(files[0], profile);
}

TEST_F(Transfer, Version2WithUnsafeIdentityAndALateInfoFrame)
{
    DeviceProfile profile;
    profile.version = 2;
    profile.seed = 99;
    profile.deviceSn = "../../evil/sn";
    profile.vendorId = "..";
    profile.userId = std::string("u\x01\x7f/", 4);
    Start(profile);
    ASSERT_EQ(Session().nDataVersion.load(), 2);
    const TransferFrames frames(profile);
    ASSERT_EQ(cradle::Layout(2)->fileSize, 32623150u);
    const auto& layout = frames.Layout();
    size_t ext2 = 0;
    for (size_t i = 0; i < layout.infoFrames; ++i)
        if (layout.infoTypes[i] == cradle::PKT_INFO_EXT2)
            ext2 = i;

    // Every page arrives, the 0x19 info frame does not: the check fails on it.
    harness::Stream(frames, 0, frames.Count() - 1, [&](size_t i) { return i != ext2; });
    Check();
    EXPECT_EQ(Session().nMissingFrames.load(), 1);
    const auto map = ResendMap(harness::TakeTx());
    ASSERT_EQ(map.size(), 1100u);
    EXPECT_EQ(map[0], 0x07);
    EXPECT_EQ(map[11], 0xF0);  // version 2 starts at page 100, bit 4
    for (int page = 100; page <= 8190; ++page)
        ASSERT_TRUE(cradle::BitmapHasPage(map.data(), page)) << page;

    harness::Stream(frames, ext2, ext2 + 1);
    EXPECT_EQ(PatchDll_GetProgress(), 10000);
    Check();
    WaitForSave();
    EXPECT_EQ(PatchDll_GetState(), LODRAVIN_STATE_SAVED);
    EXPECT_EQ(harness::TakeTx().size(), 3 * kUploadDone.size());

    // The file stays inside BinData/ with the unsafe bytes replaced.
    const auto files = harness::Recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path(), harness::BinDataDir().parent_path());
    EXPECT_FALSE(StampOf(files[0].filename().string(), "..-..-evil-sn_--_u---_").empty()) << files[0];
    ExpectRecording(files[0], profile);
    EXPECT_FALSE(fs::exists(harness::BinDataDir().parent_path().parent_path() / "evil"));
}

}  // namespace
