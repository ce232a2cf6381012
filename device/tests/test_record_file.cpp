// Recording file names and placement, and a save that fails part-way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/rec_file.h"
#include "device/tests/device_harness.h"

namespace {

namespace fs = std::filesystem;

std::tm At(int year, int month, int day, int hour, int minute)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

template <size_t N>
std::array<uint8_t, N> Field(const std::string& bytes)
{
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
    return out;
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(RecordName, PartsAndTimeStamp)
{
    struct Case {
        std::string bytes;
        std::string part;
    };
    const std::vector<Case> cases = {
        {"ABC123", "ABC123"},
        {"0123456789ABCDEF", "0123456789ABCDEF"},  // 16 bytes, no NUL
        {std::string("AB\0CD", 5), "AB"},
        {"a/b", "a-b"},
        {"../../x", "..-..-x"},
        {"\x01tab\t\x7f", "-tab--"},
        {".", "-"},
        {"..", "--"},
        {"...", "..."},
        {"", ""},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 passes unchanged
    };
    for (const auto& c : cases) {
        const auto f = Field<16>(c.bytes);
        EXPECT_EQ(Rec_NamePart(f.data(), 16), c.part) << c.bytes;
    }
    const auto sn = Field<16>("ABC123");
    const auto none16 = Field<16>("");
    const auto vendor = Field<8>("V1");
    const auto user = Field<8>("U9");
    const auto none8 = Field<8>("");
    EXPECT_EQ(Rec_FileName(sn.data(), vendor.data(), user.data(), At(2024, 3, 5, 7, 9)), "ABC123_V1_U9_202403050709.bin");
    EXPECT_EQ(Rec_FileName(none16.data(), none8.data(), none8.data(), At(2024, 12, 31, 23, 59)), "___202412312359.bin");
}

TEST(RecordName, ATakenNameMovesOnAMinuteAndNothingIsReplaced)
{
    const fs::path dir = fs::temp_directory_path() / ("lodravin_place_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto sn = Field<16>("SN");
    const auto vendor = Field<8>("V");
    const auto user = Field<8>("U");
    WriteText(dir / "SN_V_U_202412312359.bin", "first");
    WriteText(dir / "SN_V_U_202501010000.bin", "second");
    WriteText(dir / "new.part", "third");
    const std::string placed = Rec_PlaceFile((dir / "new.part").string(), dir.string() + "/", sn.data(), vendor.data(),
                                             user.data(), At(2024, 12, 31, 23, 59));
    EXPECT_EQ(placed, (dir / "SN_V_U_202501010001.bin").string());
    EXPECT_EQ(harness::ReadFile(dir / "SN_V_U_202412312359.bin"), "first");
    EXPECT_EQ(harness::ReadFile(dir / "SN_V_U_202501010000.bin"), "second");
    EXPECT_EQ(harness::ReadFile(placed), "third");
    EXPECT_FALSE(fs::exists(dir / "new.part"));
    fs::remove_all(dir);
}

TEST(RecordFile, ASaveThatFailsLeavesNoRecording)
{
    harness::Fresh();
    harness::PortOpened();
    cradle::DeviceProfile profile;
    harness::Dock(profile);
    // The stores are gone under the save: it fails after writing the info blocks.
    PatchDll_Release();
    Log_Open();
    Session().nState.store(STATE_SAVING);
    Session().bSaving.store(1);
    Session().nSaveThreads.fetch_add(1);
    Rec_SaveThreadProc(1);
    EXPECT_EQ(Session().nSaveThreads.load(), 0);
    EXPECT_EQ(Session().bSaving.load(), 0);
    EXPECT_EQ(PatchDll_GetState(), 5);
    ASSERT_TRUE(fs::is_directory(harness::BinDataDir()));
    EXPECT_TRUE(fs::is_empty(harness::BinDataDir()));
    Log_Close();
    const std::string log = harness::ReadFile(Log_FilePath());
    EXPECT_NE(log.find("    Save File Error : record store holds 0 records\r\n"), std::string::npos) << log;
    PatchDll_Init();
}

}  // namespace
