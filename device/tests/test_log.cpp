// The diagnostic log log/PatchDll.log beside the program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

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
    return s.pLogFile ? std::ftell(s.pLogFile) : -1;
}

std::string LogText()
{
    DeviceSession& s = Session();
    {
        std::lock_guard<std::mutex> lock(s.LogLock);
        if (s.pLogFile)
            std::fflush(s.pLogFile);
    }
    return harness::ReadFile(Log_FilePath());
}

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

TEST_F(Log, RestartedOnlyBeyondTheLimitWhenATransferStarts)
{
    harness::PortOpened();
    cradle::DeviceProfile profile;
    harness::Dock(profile);

    PadTo(9999999);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(LogPosition(), 9999999 + 23 + 15);  // kept, plus "Start Receive"

    ASSERT_EQ(Log_Open(), 0);
    harness::Dock(profile);
    PadTo(10000000);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Start Receive"});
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

}  // namespace
