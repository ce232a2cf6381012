#include "device/serial_port.h"
#include "tools/cradle/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> AllByteValues()
{
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 256; ++v)
            bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.Ok());
        m_port = SerialPort_Open(m_pty.SlavePath().c_str());
        ASSERT_NE(m_port, kInvalidSerialHandle);
        ASSERT_EQ(SerialPort_Configure(m_port, 3000000), SerialConfig::Ok);
    }
    void TearDown() override { SerialPort_Close(m_port); }

    cradle::PseudoTerminal m_pty;
    SerialHandle m_port = kInvalidSerialHandle;
};

}  // namespace

TEST(SerialPortOpen, FailuresMapToTheirStep)
{
    EXPECT_EQ(SerialPort_Open("/nonexistent/ttyUSB0"), kInvalidSerialHandle);

    // Not a tty: opens, but its settings cannot be read.
    const SerialHandle null = SerialPort_Open("/dev/null");
    if (null != kInvalidSerialHandle) {
        EXPECT_EQ(SerialPort_Configure(null, 3000000), SerialConfig::GetStateFailed);
        SerialPort_Close(null);
    }

    cradle::PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    const SerialHandle port = SerialPort_Open(pty.SlavePath().c_str());
    ASSERT_NE(port, kInvalidSerialHandle);
    EXPECT_EQ(SerialPort_Configure(port, 12345), SerialConfig::SetStateFailed);
    EXPECT_EQ(SerialPort_Configure(port, 3000000), SerialConfig::Ok);
    SerialPort_Close(port);
}

TEST_F(SerialPortTest, RawEightNOneAtThreeMegabaud)
{
    termios tio{};
    ASSERT_EQ(tcgetattr(m_port, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B3000000);
    EXPECT_EQ(cfgetispeed(&tio), B3000000);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_NE(fcntl(m_port, F_GETFL) & O_NONBLOCK, 0);
}

// The port is exclusive: another (unprivileged) opener is turned away while
// it is open, and let in once it is closed, though the line's other side is
// still held. Root passes TIOCEXCL, so these opens run as nobody.
TEST_F(SerialPortTest, OpenIsExclusiveUntilClosed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    ASSERT_EQ(chmod(m_pty.SlavePath().c_str(), 0666), 0);
    // errno of an open as nobody, 0 when it succeeds.
    const auto openAsNobody = [&] {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(255);
            const int fd = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            _exit(fd >= 0 ? 0 : errno);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(openAsNobody(), EBUSY) << "second open was not refused with EBUSY";
    SerialPort_Close(m_port);
    m_port = kInvalidSerialHandle;
    EXPECT_EQ(openAsNobody(), 0) << "the port stayed exclusive after it was closed";
}

// Every byte value crosses unchanged both ways: no XON/XOFF (0x11, 0x13), no
// CR/LF translation, no echo.
TEST_F(SerialPortTest, BytesCrossUnchangedBothWays)
{
    const std::vector<uint8_t> bytes = AllByteValues();

    ASSERT_EQ(write(m_pty.Master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(SerialPort_WaitReadable(m_port, 2000), SerialStatus::Ok);
    std::vector<uint8_t> got;
    while (got.size() < bytes.size()) {
        ASSERT_EQ(SerialPort_WaitReadable(m_port, 2000), SerialStatus::Ok);
        const int waiting = SerialPort_BytesWaiting(m_port);
        ASSERT_GT(waiting, 0);
        uint8_t buf[1024];
        size_t n = 0;
        ASSERT_EQ(SerialPort_Read(m_port, buf, sizeof buf, &n), SerialStatus::Ok);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, bytes);
    size_t n = 0;
    uint8_t one;
    EXPECT_EQ(SerialPort_Read(m_port, &one, 1, &n), SerialStatus::WouldBlock);
    EXPECT_EQ(SerialPort_BytesWaiting(m_port), 0);
    pollfd echo{m_pty.Master(), POLLIN, 0};
    EXPECT_EQ(poll(&echo, 1, 50), 0) << "the port echoed";

    size_t written = 0;
    for (size_t at = 0; at < bytes.size(); at += written) {
        ASSERT_EQ(SerialPort_WaitWritable(m_port, 2000), SerialStatus::Ok);
        ASSERT_EQ(SerialPort_Write(m_port, bytes.data() + at, std::min<size_t>(600, bytes.size() - at), &written),
                  SerialStatus::Ok);
    }
    EXPECT_TRUE(SerialPort_Drain(m_port, 2000));
    EXPECT_EQ(m_pty.ReadMaster(bytes.size()), bytes);
}

TEST_F(SerialPortTest, PurgeDropsWaitingInput)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(write(m_pty.Master(), bytes, sizeof bytes), 5);
    ASSERT_EQ(SerialPort_WaitReadable(m_port, 2000), SerialStatus::Ok);
    EXPECT_TRUE(SerialPort_Purge(m_port, SerialQueue::Input));
    EXPECT_EQ(SerialPort_BytesWaiting(m_port), 0);
    EXPECT_EQ(SerialPort_WaitReadable(m_port, 10), SerialStatus::WouldBlock);
    EXPECT_TRUE(SerialPort_Purge(m_port, SerialQueue::Output));
    EXPECT_TRUE(SerialPort_Purge(m_port, SerialQueue::Both));
}

// Once the far end hangs up, every call says so instead of reporting "nothing
// yet", so a worker never spins on a dead port.
TEST_F(SerialPortTest, HangUpIsReportedAsGone)
{
    const uint8_t last[] = {0xAA, 0x55};
    ASSERT_EQ(write(m_pty.Master(), last, sizeof last), 2);
    m_pty.CloseSlave();
    m_pty.CloseMaster();

    uint8_t buf[16];
    size_t n = 0;
    // Bytes that arrived before the hang-up may or may not still be read;
    // after them the port reports Gone, never WouldBlock.
    SerialStatus status = SerialPort_Read(m_port, buf, sizeof buf, &n);
    if (status == SerialStatus::Ok)
        status = SerialPort_Read(m_port, buf, sizeof buf, &n);
    EXPECT_EQ(status, SerialStatus::Gone);
    EXPECT_EQ(SerialPort_WaitReadable(m_port, 1000), SerialStatus::Gone);
    EXPECT_EQ(SerialPort_WaitWritable(m_port, 1000), SerialStatus::Gone);
    EXPECT_EQ(SerialPort_Write(m_port, last, sizeof last, &n), SerialStatus::Gone);
}
