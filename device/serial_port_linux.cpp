#include "device/serial_port.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

speed_t SpeedOf(int baud)
{
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    case 2000000:
        return B2000000;
    case 3000000:
        return B3000000;
    case 4000000:
        return B4000000;
    default:
        return B0;
    }
}

// EIO is what a tty reports once its device hung up; ENXIO and ENODEV come
// from a device node whose hardware is gone.
bool IsGoneError(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE; }

SerialStatus Wait(SerialHandle port, short events, int timeoutMs)
{
    pollfd p{port, events, 0};
    for (;;) {
        const int n = poll(&p, 1, timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SerialStatus::Failed;
        }
        if (n == 0)
            return SerialStatus::WouldBlock;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return (p.revents & POLLNVAL) ? SerialStatus::Failed : SerialStatus::Gone;
        return SerialStatus::Ok;
    }
}

}  // namespace

SerialHandle SerialPort_Open(const char* devicePath)
{
    const int fd = open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return kInvalidSerialHandle;
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return kInvalidSerialHandle;
    }
    return fd;
}

SerialConfig SerialPort_Configure(SerialHandle port, int baud)
{
    termios tio{};
    if (tcgetattr(port, &tio) != 0)
        return SerialConfig::GetStateFailed;
    const speed_t speed = SpeedOf(baud);
    if (speed == B0)
        return SerialConfig::SetStateFailed;
    const tcflag_t hardwareFlow = tio.c_cflag & CRTSCTS;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | hardwareFlow;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN 0 a tty read returns 0 when nothing waits, which could not be
    // told from a hang-up; with VMIN 1 the non-blocking read says EAGAIN.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return SerialConfig::SetStateFailed;
    if (tcsetattr(port, TCSANOW, &tio) != 0)
        return SerialConfig::SetStateFailed;
    // tcsetattr succeeds when any part was applied: read back what counts.
    termios applied{};
    if (tcgetattr(port, &applied) != 0 || cfgetospeed(&applied) != speed || (applied.c_cflag & CSIZE) != CS8 ||
        (applied.c_lflag & (ICANON | ECHO)) != 0)
        return SerialConfig::SetStateFailed;
    return SerialConfig::Ok;
}

bool SerialPort_Purge(SerialHandle port, SerialQueue queue)
{
    const int which = queue == SerialQueue::Input ? TCIFLUSH : queue == SerialQueue::Output ? TCOFLUSH : TCIOFLUSH;
    return tcflush(port, which) == 0;
}

bool SerialPort_Drain(SerialHandle port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int queued = 0;
        if (ioctl(port, TIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int SerialPort_BytesWaiting(SerialHandle port)
{
    int waiting = 0;
    if (ioctl(port, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}

SerialStatus SerialPort_WaitReadable(SerialHandle port, int timeoutMs) { return Wait(port, POLLIN, timeoutMs); }

SerialStatus SerialPort_WaitWritable(SerialHandle port, int timeoutMs) { return Wait(port, POLLOUT, timeoutMs); }

SerialStatus SerialPort_Read(SerialHandle port, void* buffer, size_t maxBytes, size_t* count)
{
    *count = 0;
    for (;;) {
        const ssize_t n = read(port, buffer, maxBytes);
        if (n > 0) {
            *count = static_cast<size_t>(n);
            return SerialStatus::Ok;
        }
        // A non-blocking tty with nothing to read fails with EAGAIN; end of
        // file means the device hung up.
        if (n == 0)
            return maxBytes == 0 ? SerialStatus::Ok : SerialStatus::Gone;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return SerialStatus::WouldBlock;
        return IsGoneError(errno) ? SerialStatus::Gone : SerialStatus::Failed;
    }
}

SerialStatus SerialPort_Write(SerialHandle port, const void* data, size_t bytes, size_t* count)
{
    *count = 0;
    for (;;) {
        const ssize_t n = write(port, data, bytes);
        if (n >= 0) {
            *count = static_cast<size_t>(n);
            return SerialStatus::Ok;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return SerialStatus::WouldBlock;
        return IsGoneError(errno) ? SerialStatus::Gone : SerialStatus::Failed;
    }
}

void SerialPort_Close(SerialHandle port)
{
    if (port == kInvalidSerialHandle)
        return;
    // Exclusive use ends with our hold: the kernel keeps the flag until the
    // tty's last close, and a process that holds the other side open would
    // otherwise keep every later unprivileged open out.
    ioctl(port, TIOCNXCL);
    close(port);
}
