// Recording file names and placement, and a save that fails part-way.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/tests/calendar_time.h"
#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/rec_file.h"
#include "device/tests/device_harness.h"

namespace {

// Fault injection for the recording's final naming (a link of the open file,
// or a rename), which no real file system here can be made to refuse: while
// set, both fail with EIO.
std::atomic<bool> g_failRename{false};

}  // namespace

// Defining linkat in the test program takes the place of the C library's function; the
// pass-through goes straight to the system call so that it never calls this definition again.
extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept
{
    if (g_failRename.load()) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

// Replaces renameat2 the same way, failing it while the flag is set.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept
{
    if (g_failRename.load()) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace {

namespace fs = std::filesystem;

// Builds a fixed-width device field: it copies at most N bytes and leaves the rest zero, so
// "ABC123" in 16 bytes is followed by 10 NULs, and longer text is cut off.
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
    // By these expectations, a name part stops at the first NUL; slashes, control bytes,
    // underscores and invalid UTF-8 each become '-'; "." and ".." turn into dashes while "..." is
    // kept.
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
        {"SN_01", "SN-01"},                          // the name's own separator
        {"a\xff"
         "b\xc3",
         "a-b-"},                           // stray and truncated UTF-8
        {"\xc0\xaf\xed\xa0\x80", "-----"},  // overlong "/" and a surrogate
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
    // Serial, vendor and user are joined by underscores and followed by year, month, day, hour and
    // minute, with empty parts leaving bare underscores.
    EXPECT_EQ(Rec_FileName(sn.data(), vendor.data(), user.data(), At(2024, 3, 5, 7, 9)),
              "ABC123_V1_U9_202403050709.bin");
    EXPECT_EQ(Rec_FileName(none16.data(), none8.data(), none8.data(), At(2024, 12, 31, 23, 59)), "___202412312359.bin");
}

TEST(RecordName, ATakenNameMovesOnAMinuteAndNothingIsReplaced)
{
    // A folder per process, removed first so that leftovers of an earlier run cannot change the
    // result.
    const fs::path dir = fs::temp_directory_path() / ("lodravin_place_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto sn = Field<16>("SN");
    const auto vendor = Field<8>("V");
    const auto user = Field<8>("U");
    WriteText(dir / "SN_V_U_202412312359.bin", "first");
    WriteText(dir / "SN_V_U_202501010000.bin", "second");
    WriteText(dir / "new.part", "third");
    // Both 23:59 and the next minute, 00:00 of the new year, are taken, so the name moves on twice
    // to 00:01; the files already there keep their contents, and the source is moved, not copied.
    const std::string placed = Rec_PlaceFile((dir / "new.part").string(), dir.string() + "/", sn.data(), vendor.data(),
                                             user.data(), At(2024, 12, 31, 23, 59));
    EXPECT_EQ(placed, (dir / "SN_V_U_202501010001.bin").string());
    EXPECT_EQ(harness::ReadFile(dir / "SN_V_U_202412312359.bin"), "first");
    EXPECT_EQ(harness::ReadFile(dir / "SN_V_U_202501010000.bin"), "second");
    EXPECT_EQ(harness::ReadFile(placed), "third");
    EXPECT_FALSE(fs::exists(dir / "new.part"));
    fs::remove_all(dir);
}

// The file is written whole but cannot be given its name: it stays under its
// temporary name, the recording waits, and the next request places that very
// file without writing it again.
TEST(RecordFile, AWholeFileThatCannotBeNamedWaitsForTheNextRequest)
{
    harness::Fresh();
    harness::PortOpened();
    cradle::DeviceProfile profile;
    harness::Dock(profile);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    const cradle::TransferFrames frames(profile);
    harness::Stream(frames, 0, frames.Count() - 1);
    // Set only for the check frame, which ends the transfer and triggers the save.
    g_failRename.store(true);
    harness::Send([](uint8_t* f) { return cradle::BuildCheckFrame(f); });
    // StopReceive returns -1 while the save is still running.
    ASSERT_TRUE(harness::WaitFor([] { return PatchDll_StopReceive() != -1; }));
    g_failRename.store(false);
    // The EIO comes from the save that ran while the fault was set.
    EXPECT_EQ(PatchDll_StopReceive(), EIO);
    EXPECT_EQ(PatchDll_GetState(), 5);
    EXPECT_EQ(Session().bSaving.load(), 0);
    EXPECT_TRUE(harness::Recordings().empty());
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(harness::BinDataDir()))
        left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].extension(), ".part");
    EXPECT_EQ(fs::file_size(left[0]), 32615174u);
    // Kept so that the second request can be shown to place the file without writing it again.
    const auto written = fs::last_write_time(left[0]);

    // The new request does not start receiving; instead, the waiting file is given its name.
    EXPECT_EQ(PatchDll_StartReceive(), -1);
    ASSERT_TRUE(harness::WaitFor([] { return PatchDll_StopReceive() != -1; }));
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    EXPECT_EQ(PatchDll_GetState(), 6);
    const auto files = harness::Recordings();
    ASSERT_EQ(files.size(), 1u);
    // An unchanged write time shows the file was only renamed.
    EXPECT_EQ(fs::last_write_time(files[0]), written);
    std::string why;
    EXPECT_TRUE(cradle::FileMatchesExpected(profile, files[0].string(), &why)) << why;
    EXPECT_FALSE(fs::exists(left[0]));
    // The log is closed before its file is read, and both the failed and the later successful save
    // must appear in it, with CRLF line ends.
    Log_Close();
    const std::string log = harness::ReadFile(Log_FilePath());
    EXPECT_NE(log.find("    Save File Error : Input/output error\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("    Save File Successfully\r\n"), std::string::npos) << log;
    PatchDll_Release();
}

}  // namespace
