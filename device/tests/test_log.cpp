// The diagnostic log log/PatchDll.log beside the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include <filesystem>
#include <sys/stat.h>

#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/tests/device_harness.h"

namespace {

namespace fs = std::filesystem;

long LogPosition()
{
    DeviceSession& s = Session();
    std::lock_guard<std::mutex> lock(s.LogLock);
    return s.pLog ? static_cast<long>(s.pLog->nSize.load()) : -1;
}

// Each record is on disk as soon as it is written.
std::string LogText() { return harness::ReadFile(Log_FilePath()); }

bool IsStamp(const std::string& text, size_t at)
{
    const std::string pattern = "dddd-dd-dd dd:dd:dd    ";
    if (text.size() < at + pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = text[at + i];
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i])
            return false;
    }
    return true;
}

// The messages of the log's records, each checked for its time stamp and
// its line end.
std::vector<std::string> Messages()
{
    const std::string text = LogText();
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        EXPECT_TRUE(IsStamp(text, at)) << text.substr(at, 40);
        const size_t end = text.find("\r\n", at);
        if (!IsStamp(text, at) || end == std::string::npos) {
            ADD_FAILURE() << "record without a stamp or a line end at " << at;
            break;
        }
        out.push_back(text.substr(at + 23, end - at - 23));
        at = end + 2;
    }
    return out;
}

// Grows the open log to exactly `size` bytes with records of its own.
void PadTo(long size)
{
    constexpr long kStamp = 23;
    long remaining = size - LogPosition();
    ASSERT_GE(remaining, kStamp);
    const std::string fill(128, 'x');
    while (remaining > 0) {
        long length;
        if (remaining <= kStamp + 128)
            length = remaining - kStamp;
        else if (remaining - (kStamp + 128) >= kStamp)
            length = 128;
        else
            length = remaining - 2 * kStamp;
        ASSERT_EQ(Log_Write(fill.data(), static_cast<int>(length)), 0);
        remaining -= kStamp + length;
    }
    ASSERT_EQ(LogPosition(), size);
}

class Log : public ::testing::Test {
protected:
    void SetUp() override { harness::Fresh(); }
    void TearDown() override
    {
        Session().bLogEnabled.store(1);
        PatchDll_Release();
    }
};

TEST_F(Log, RecordsOfMessagesAndFrames)
{
    EXPECT_EQ(Log_WriteLine("before any opening"), -1);
    harness::PortOpened();
    EXPECT_EQ(fs::path(Log_FilePath()).parent_path().filename(), "log");
    cradle::DeviceProfile profile;
    harness::Dock(profile);
    EXPECT_EQ(Log_WriteValues(0x14, 102, 5), 0);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Open ComPort", "0x10,\t000000,\t000000", "0x13,\t000000,\t000000",
                                                    "0x17,\t000087,\t000001", "0x14,\t000102,\t000005"}));
}

TEST_F(Log, MessageLengthLimit)
{
    ASSERT_EQ(Log_Open(), 0);
    EXPECT_EQ(Log_WriteLine(std::string(126, 'a').c_str()), 0);
    EXPECT_EQ(Log_WriteLine(std::string(127, 'b').c_str()), -1);
    EXPECT_EQ(Log_WriteLine(std::string(300, 'c').c_str()), -1);
    const std::string raw(200, 'd');
    EXPECT_EQ(Log_Write(raw.data(), 129), -1);
    EXPECT_EQ(Log_Write(raw.data(), 128), 0);
    const std::string text = LogText();
    ASSERT_EQ(text.size(), 2u * 23 + 128 + 128);
    EXPECT_TRUE(IsStamp(text, 0));
    EXPECT_TRUE(IsStamp(text, 151));
    EXPECT_EQ(text.substr(19, 4 + 126 + 2), "    " + std::string(126, 'a') + "\r\n");
    EXPECT_EQ(text.substr(151 + 19), "    " + raw.substr(0, 128));
}

TEST_F(Log, EveryOpeningAttemptStartsTheLogAfresh)
{
    // A machine without serial ports, so that the presence check logs nothing
    // of its own.
    const std::filesystem::path noPorts = std::filesystem::current_path() / "no-ports";
    std::filesystem::create_directories(noPorts / "class" / "tty");
    setenv("LODRAVIN_SYSFS", noPorts.c_str(), 1);
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 115200), -1);
    EXPECT_EQ(Messages(), std::vector<std::string>{"ComPort Error:baudrate is 115200"});
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), -1);
    EXPECT_EQ(Messages(), std::vector<std::string>{"ComPort Error:CheckComPortDevice return FALSE"});
    EXPECT_EQ(Session().bLogOpen.load(), 0);  // closed again after the failure
    unsetenv("LODRAVIN_SYSFS");
}

// The log never grows past its budget: the record that would take it further
// starts a new file, and the full one is kept as the older generation. A
// transfer's start also starts a new file once the old one is beyond
// 9999999 bytes.
TEST_F(Log, BoundedByItsBudgetWithTheFullFileKept)
{
    harness::PortOpened();
    cradle::DeviceProfile profile;
    harness::Dock(profile);
    const fs::path older = Log_FilePath() + ".1";

    PadTo(9999999);
    ASSERT_EQ(PatchDll_StartReceive(), 0);  // "Start Receive" would pass the budget
    EXPECT_EQ(Messages(), std::vector<std::string>{"Start Receive"});
    EXPECT_EQ(fs::file_size(older), 9999999u);

    harness::Dock(profile);
    PadTo(10000000);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Start Receive"});
    EXPECT_EQ(fs::file_size(older), 10000000u);

    // Much more than the budget: two files at most, neither past it, the
    // newest records kept.
    const std::string fill(100, 'y');
    for (int i = 0; i < 250000; ++i)
        ASSERT_EQ(Log_WriteLine((fill + std::to_string(i)).c_str()), 0);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(Log_FilePath()).parent_path()))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{"PatchDll.log", "PatchDll.log.1"}));
    EXPECT_LE(fs::file_size(Log_FilePath()), static_cast<uintmax_t>(kLogFileBudget));
    EXPECT_LE(fs::file_size(older), static_cast<uintmax_t>(kLogFileBudget));
    EXPECT_GT(fs::file_size(older), static_cast<uintmax_t>(kLogFileBudget) - 200);
    EXPECT_EQ(Messages().back(), fill + "249999");
}

TEST_F(Log, NothingIsWrittenAfterCloseLog)
{
    ASSERT_EQ(Log_Open(), 0);
    Log_WriteLine("kept");
    const std::string before = LogText();
    EXPECT_EQ(PatchDll_CloseLog(), 0);
    EXPECT_EQ(Log_WriteLine("dropped"), 0);
    EXPECT_EQ(PatchDll_OpenComPort("ttyUSB0", 3000000), -1);
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
    EXPECT_EQ(Log_Open(), 0);
    EXPECT_EQ(LogText(), before);
    EXPECT_EQ(Session().bLogOpen.load(), 1);  // left open, as it was
}

// Whatever is planted at the log's name (the program folder may be shared) is
// neither followed, nor waited on, nor emptied: no log is kept, and the
// transfer goes on as fast as without one.
TEST_F(Log, WhatIsPlantedAtItsNameIsLeftAsItIs)
{
    struct Case {
        const char* what;
        int kind;  // 0 symbolic link, 1 hard link, 2 named pipe
    };
    const Case cases[] = {{"symbolic link to a recording", 0}, {"hard link to a recording", 1}, {"named pipe", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::Fresh();
        const fs::path log = Log_FilePath();
        fs::create_directories(log.parent_path());
        fs::create_directories(harness::BinDataDir());
        const fs::path recording = harness::BinDataDir() / "SN_V_U_202401010000.bin";
        const std::string bytes(100000, 'r');
        {
            std::ofstream(recording, std::ios::binary) << bytes;
        }
        if (c.kind == 0)
            fs::create_symlink(recording, log);
        else if (c.kind == 1)
            fs::create_hard_link(recording, log);
        else
            ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);

        EXPECT_EQ(Log_Open(), -1);
        EXPECT_EQ(Log_WriteLine("nowhere"), -1);
        harness::PortOpened();
        cradle::DeviceProfile profile;
        harness::Dock(profile);
        ASSERT_EQ(PatchDll_GetState(), 2);
        ASSERT_EQ(PatchDll_StartReceive(), 0);
        // Far more lines than a pipe holds.
        const cradle::TransferFrames frames(profile);
        harness::Stream(frames, 0, 5000);
        EXPECT_EQ(PatchDll_GetState(), 4);
        EXPECT_EQ(harness::ReadFile(recording), bytes);
        const auto status = fs::symlink_status(log);
        EXPECT_EQ(status.type(), c.kind == 0   ? fs::file_type::symlink
                                 : c.kind == 1 ? fs::file_type::regular
                                               : fs::file_type::fifo);
        fs::remove(log);
    }
}

}  // namespace
