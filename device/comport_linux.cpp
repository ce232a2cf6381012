#include "device/comport_os.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/serial_ports.h"
#include "device/comport.h"
#include "device/device_session.h"
#include "device/dll_log.h"
#include "device/serial_port.h"

// The serial link on Linux. The device's presence is read from sysfs, the
// port is a tty opened exclusively and non-blocking, and the two workers wait
// with poll. A worker that finds the device gone (unplugged, or the far end
// of a pseudo-terminal closed) or failing time after time leaves its loop
// instead of retrying, so a dead port never keeps a thread busy, and reports
// the link lost (the library then leaves the transfer: state 0); the host's
// next close or open releases the port.
// The read thread takes from the port only what the receive ring has room
// for, and the write thread sends each chunk whole: no byte is lost inside
// the library, whatever the line's speed.

namespace {

constexpr int kLogBufSize = 260;
// The tty's own input buffer holds at most this much; a read takes all of it
// that the receive ring has room for.
constexpr size_t kTtyBuffer = 4096;
constexpr unsigned kReadChunk = kTtyBuffer;
constexpr unsigned kWriteChunk = 600;  // at most this much a write
constexpr int kReadWaitMs = 50;
constexpr int kWriteWaitMs = 100;
constexpr int kDrainWaitMs = 100;
constexpr int kSetUpWaitMs = 2000;
// Failures in a row after which a port counts as lost, like one that hung up.
constexpr int kMaxFailuresInARow = 100;
constexpr char kHungUp[] = "ComPort Error:port hung up";
constexpr char kFailing[] = "ComPort Error:port keeps failing";
constexpr char kWorkerFailed[] = "ComPort Error:port worker failed";
// A slow stream is read in batches: once the port has run dry after fewer
// than kGatherBelow bytes, the thread sleeps before it looks again, so that
// at the line rate the read and parse threads wake about a hundred times a
// second instead of at every chunk the device sends; a lone frame is still
// read as soon as it arrives. How long it sleeps follows what its sleeps
// find waiting. The tty holds at most kTtyBuffer bytes: a sleep that found
// kGatherBelow or more may have let it fill and the line stall, so the next
// sleep is half as long, and below kGatherShortest none at all; a sleep that
// found less than half of kGatherBelow lets the next one be twice as long,
// up to kGatherLongest. At the line rate kGatherLongest finds about 2,400
// bytes and stays; a fast stream drives the sleep to nothing within a few
// sleeps, and it grows back as soon as the stream slows.
constexpr size_t kGatherBelow = kTtyBuffer * 3 / 4;
constexpr std::chrono::microseconds kGatherLongest{8000};
constexpr std::chrono::microseconds kGatherShortest{125};

// The next gather sleep after one that found `found` bytes waiting.
std::chrono::microseconds NextGather(std::chrono::microseconds sleep, size_t found)
{
    if (found >= kGatherBelow)
        return sleep / 2 < kGatherShortest ? std::chrono::microseconds(0) : sleep / 2;
    if (found < kGatherBelow / 2)
        return sleep < kGatherShortest ? kGatherShortest : std::min(sleep * 2, kGatherLongest);
    return sleep;
}

int ErrorCode() { return errno != 0 ? errno : EIO; }

// Room left in the receive ring that the registered callback fills. The read
// thread never takes more from the port than fits: what does not fit waits in
// the tty's own buffer instead of overwriting bytes that the parse thread has
// not read yet.
unsigned RxRingRoom(const DeviceSession& s)
{
    const uint32_t pending = (s.nRxWrite.load() - s.nRxRead.load()) & (kRxRingSize - 1);
    return kRxRingSize - 1 - pending;
}

// Wakes the idle write thread when bytes are queued or the link closes.
std::mutex g_txWaitLock;
std::condition_variable g_txQueued;

bool TxPending(const DeviceSession& s)
{
    return s.nTxWrite.load(std::memory_order_acquire) != s.nTxRead.load(std::memory_order_acquire);
}

// Raised by the read thread once its set-up (the purge of stale input) is
// over, whether it succeeded or not.
std::atomic<bool> g_readSetUp{false};

int ReadPort(SerialHandle port)
{
    DeviceSession& s = Session();
    if (port == kInvalidSerialHandle) {
        g_readSetUp.store(true);
        return EBADF;
    }
    if (!SerialPort_Purge(port, SerialQueue::Input) || !SerialPort_Drain(port, kDrainWaitMs)) {
        const int error = ErrorCode();
        g_readSetUp.store(true);
        return error;
    }

    s.bReadAlive.store(1);
    g_readSetUp.store(true);
    char buffer[kReadChunk];
    const char* lost = nullptr;
    int failures = 0;
    size_t batch = 0;  // bytes read since the port was last found empty
    std::chrono::microseconds gatherSleep = kGatherLongest;
    bool gathered = false;  // the port is looked at after a gather sleep
    while (s.bComRunning.load()) {
        const int waiting = SerialPort_BytesWaiting(port);
        if (waiting < 0) {
            if (SerialPort_WaitReadable(port, 0) == SerialStatus::Gone) {
                lost = kHungUp;
                break;
            }
            if (++failures >= kMaxFailuresInARow) {
                lost = kFailing;
                break;
            }
            SerialPort_Purge(port, SerialQueue::Input);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (gathered) {
            gathered = false;
            gatherSleep = NextGather(gatherSleep, static_cast<size_t>(waiting));
        }
        if (waiting == 0) {
            const bool gather = batch > 0 && batch < kGatherBelow;
            batch = 0;
            if (gather) {
                if (gatherSleep.count() > 0)
                    std::this_thread::sleep_for(gatherSleep);
                gathered = true;
                continue;
            }
            // Sleep in poll until bytes arrive, the time-out passes (to look
            // at bComRunning again) or the device goes.
            if (SerialPort_WaitReadable(port, kReadWaitMs) == SerialStatus::Gone) {
                lost = kHungUp;
                break;
            }
            continue;
        }
        size_t want = waiting < static_cast<int>(kReadChunk) ? static_cast<size_t>(waiting) : kReadChunk;
        const RxCallback callback = ComPort_RxCallback();
        if (callback) {
            const unsigned room = RxRingRoom(s);
            if (room == 0) {
                // The parser says when it has made room, and closing says so
                // too; the time-out only bounds the wait should neither come
                // (no parse thread).
                s.RxDrained.WaitFor([&s] { return RxRingRoom(s) > 0 || !s.bComRunning.load(); },
                                    std::chrono::milliseconds(kReadWaitMs));
                continue;
            }
            want = std::min<size_t>(want, room);
        }
        size_t got = 0;
        const SerialStatus read = SerialPort_Read(port, buffer, want, &got);
        if (read == SerialStatus::Gone) {
            lost = kHungUp;
            break;
        }
        if (read == SerialStatus::Failed) {
            if (++failures >= kMaxFailuresInARow) {
                lost = kFailing;
                break;
            }
            SerialPort_Purge(port, SerialQueue::Input);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        failures = 0;
        if (got > 0 && callback)
            callback(buffer, static_cast<unsigned>(got));
        batch += got;
    }
    if (lost)
        ComPort_LinkLost(lost);
    SerialPort_Purge(port, SerialQueue::Input);
    s.bReadAlive.store(0);
    return 0;
}

// Writes the whole chunk unless the device goes, fails, or the link is being
// closed; a chunk is never cut short just because the line was busy.
bool WriteChunk(DeviceSession& s, SerialHandle port, const uint8_t* data, size_t length)
{
    size_t at = 0;
    while (at < length) {
        size_t wrote = 0;
        const SerialStatus status = SerialPort_Write(port, data + at, length - at, &wrote);
        if (status == SerialStatus::Gone)
            return false;
        if (status == SerialStatus::Failed) {
            SerialPort_Purge(port, SerialQueue::Output);
            return true;
        }
        at += wrote;
        if (at == length)
            break;
        const SerialStatus wait = SerialPort_WaitWritable(port, kWriteWaitMs);
        if (wait == SerialStatus::Gone)
            return false;
        if (wait == SerialStatus::Failed || !s.bComRunning.load())
            return true;
    }
    return true;
}

int WritePort(SerialHandle port)
{
    DeviceSession& s = Session();
    if (port == kInvalidSerialHandle)
        return EBADF;
    if (!SerialPort_Purge(port, SerialQueue::Output))
        return ErrorCode();

    s.bWriteAlive.store(1);
    uint8_t buffer[1024];
    while (s.bComRunning.load()) {
        const unsigned n = ComPort_TakeTx(buffer, kWriteChunk);
        if (n == 0) {
            std::unique_lock<std::mutex> lock(g_txWaitLock);
            g_txQueued.wait_for(lock, std::chrono::milliseconds(kWriteWaitMs),
                                [&s] { return TxPending(s) || !s.bComRunning.load(); });
            continue;
        }
        if (!WriteChunk(s, port, buffer, n)) {
            ComPort_LinkLost(kHungUp);
            break;
        }
    }
    SerialPort_Purge(port, SerialQueue::Output);
    s.bWriteAlive.store(0);
    return 0;
}

// What a worker's top says of an exception that ended it, within the length
// the log takes.
void LogWorkerFailed(const char* worker, const char* what)
{
    char line[kLogMaxMessage - 1] = {};
    std::snprintf(line, sizeof line, "ComPort Error:%s thread : %s", worker, what);
    Log_WriteLine(line);
}

// A worker that an exception ended leaves as one whose port was lost: the
// host sees the link lost, and its next close or open releases the port.
void WorkerFailed(const char* worker, const char* what, SerialHandle port, SerialQueue queue, std::atomic<int>& alive)
{
    LogWorkerFailed(worker, what);
    ComPort_LinkLost(kWorkerFailed);
    if (port != kInvalidSerialHandle)
        SerialPort_Purge(port, queue);
    alive.store(0);
}

// A worker's top: nothing thrown in its work ends the process.
int RunWorker(const char* worker, int (*work)(SerialHandle), SerialHandle port, SerialQueue queue,
              std::atomic<int>& alive)
{
    try {
        return work(port);
    } catch (const std::exception& e) {
        WorkerFailed(worker, e.what(), port, queue, alive);
    } catch (...) {
        WorkerFailed(worker, "unknown exception", port, queue, alive);
    }
    return 0;
}

int ComPort_ReadThread(SerialHandle port)
{
    pthread_setname_np(pthread_self(), "ldv-read");
    const int rc = RunWorker("read", &ReadPort, port, SerialQueue::Input, Session().bReadAlive);
    g_readSetUp.store(true);  // already, unless the set-up itself threw
    return rc;
}

int ComPort_WriteThread(SerialHandle port)
{
    pthread_setname_np(pthread_self(), "ldv-write");
    return RunWorker("write", &WritePort, port, SerialQueue::Output, Session().bWriteAlive);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(const char* format, ...)
{
    char line[kLogBufSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Log_WriteLine(line);
}

}  // namespace

int CheckComPortDevice(const char* name)
{
    std::vector<SerialPortDevice> ports;
    if (!ListSerialPortDevices(ports)) {
        Log_WriteLine("ComPort Error:SetupDiGetClassDevs failed");
        return 0;
    }
    for (const SerialPortDevice& port : ports) {
        if (port.friendlyName.empty()) {
            Log_WriteLine("ComPort Error:SetupDiGetDeviceRegistryProperty failed");
            continue;
        }
        LogLine("ComPort Info:Open port is %s,The found port is %s", name ? name : "", port.friendlyName.c_str());
        const bool isPort = Contains(port.friendlyName, "(tty");
        if (isPort && Contains(port.friendlyName, kCradleBridgeModel)) {
            Log_WriteLine("ComPort Info:Find the ComPort");
            return 1;
        }
        Log_WriteLine(isPort ? "ComPort Info:Not the wanted ComPort" : "ComPort Error:Not a ComPort");
    }
    return 0;
}

void ComPort_TxQueued()
{
    {
        std::lock_guard<std::mutex> lock(g_txWaitLock);
    }
    g_txQueued.notify_all();
}

int ComPort_OpenPort(const char* name, int baud)
{
    DeviceSession& s = Session();
    if (s.bComRunning.load())
        ComPort_ClosePort();
    s.bComRunning.store(0);

    const std::string portName = name ? name : "";
    if (!IsValidSerialPortName(portName)) {
        LogLine("ComPort Error:port name length is %d", static_cast<int>(portName.size()));
        return 0;
    }

    const SerialHandle port = SerialPort_Open(SerialPortDevicePath(portName).c_str());
    if (port == kInvalidSerialHandle) {
        Log_WriteLine("ComPort Error:CreateFileA failed");
        return 0;
    }
    switch (SerialPort_Configure(port, baud)) {
    case SerialConfig::Ok:
        break;
    case SerialConfig::GetStateFailed:
        SerialPort_Close(port);
        Log_WriteLine("ComPort Error:GetCommState failed");
        return 0;
    case SerialConfig::SetStateFailed:
        SerialPort_Close(port);
        Log_WriteLine("ComPort Error:SetCommState failed");
        return 0;
    }
    // Driver queue sizes and read/write time-outs have no counterpart here:
    // the workers' poll time-outs take their place.
    SerialPort_Purge(port, SerialQueue::Both);

    s.hComPort = port;
    s.bLinkLost.store(0);
    s.bComRunning.store(1);
    g_readSetUp.store(false);
    try {
        s.hReadThread = std::thread(ComPort_ReadThread, port);
    } catch (...) {
        Log_WriteLine("ComPort Error:Create read thread failed");
        return 0;
    }
    // The read thread discards stale input as it starts. Nothing is sent
    // before that is over, or the device's first answer could be discarded
    // with it.
    for (int waited = 0; !g_readSetUp.load() && waited < kSetUpWaitMs * 10; ++waited)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    try {
        s.hWriteThread = std::thread(ComPort_WriteThread, port);
    } catch (...) {
        Log_WriteLine("ComPort Error:Create write thread failed");
        return 0;
    }
    return 1;
}

int ComPort_ClosePort()
{
    DeviceSession& s = Session();
    if (!s.bComRunning.load())
        return 1;
    s.bComRunning.store(0);
    ComPort_TxQueued();
    s.RxDrained.Notify();
    // Joining, rather than waiting for the alive flags, also covers a worker
    // that has not raised its flag yet: none is left using the port below.
    if (s.hReadThread.joinable())
        s.hReadThread.join();
    if (s.hWriteThread.joinable())
        s.hWriteThread.join();
    if (s.hComPort != kInvalidSerialHandle) {
        SerialPort_Purge(s.hComPort, SerialQueue::Both);
        SerialPort_Close(s.hComPort);
        s.hComPort = kInvalidSerialHandle;
    }
    return 1;
}
