// Frame layer: CRC-16, receive ring, parser and parse thread.
#include <pthread.h>

#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "device/dll_log.h"
#include "device/proto.h"

// Store part of the transfer reset (frame handling).
void Proto_ResetStore();

namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

constexpr uint32_t kRxMask = kRxRingSize - 1;
static_assert((kRxRingSize & kRxMask) == 0, "the receive ring's size is a power of two");

bool TicketServed(uint32_t done, uint32_t ticket) { return static_cast<int32_t>(done - ticket) >= 0; }

// Drops what the ring holds and a frame half collected: only bytes that
// arrive afterwards are parsed. Runs under ParseLock on the thread that owns
// the parser. The read index moves up to the write index rather than both
// going to 0, because the write index belongs to the receive callback.
void DropInputNow(DeviceSession& s)
{
    s.nRxRead.store(s.nRxWrite.load());
    s.RxDrained.Notify();
    s.nParseState = PARSE_HUNT;
    s.nFrameCount = 0;
}

// The whole transfer reset.
void ResetNow(DeviceSession& s)
{
    Proto_WaitForSave();
    DropInputNow(s);
    Proto_ResetStore();
}

// A request that the parse thread carries out between two parsing passes:
// the host raises `requested` and waits until `done` has caught up.
struct ParseRequest {
    std::atomic<uint32_t>& requested;
    std::atomic<uint32_t>& done;
    void (*action)(DeviceSession&);
};

void ServeRequest(DeviceSession& s, const ParseRequest& r)
{
    std::lock_guard<std::mutex> lock(s.ParseLock);
    const uint32_t requested = r.requested.load();
    if (r.done.load() == requested)
        return;
    r.action(s);
    r.done.store(requested);
    s.ResetDone.notify_all();
}

// Without a parse thread nothing parses beside the host, which then carries
// the request out itself.
void AwaitRequest(DeviceSession& s, const ParseRequest& r)
{
    std::unique_lock<std::mutex> lock(s.ParseLock);
    const uint32_t ticket = r.requested.fetch_add(1) + 1;
    s.RxFilled.Notify();
    s.ResetDone.wait(lock, [&] { return TicketServed(r.done.load(), ticket) || !s.bParseAlive.load(); });
    if (TicketServed(r.done.load(), ticket))
        return;
    r.action(s);
    r.done.store(r.requested.load());
}

ParseRequest ResetRequest(DeviceSession& s) { return {s.nResetRequested, s.nResetDone, &ResetNow}; }

ParseRequest DropRequest(DeviceSession& s) { return {s.nDropRequested, s.nDropDone, &DropInputNow}; }

void HandleToProto(uint8_t type, int length, const uint8_t* frame) { Proto_HandleFrame(type, length, frame); }

// What ends the parse thread's sleep: bytes in the ring, a request of the
// host, or the order to stop.
bool ParserHasWork(const DeviceSession& s)
{
    return !s.bParseRun.load() || s.nRxRead.load() != s.nRxWrite.load() ||
           s.nResetRequested.load() != s.nResetDone.load() || s.nDropRequested.load() != s.nDropDone.load();
}

}  // namespace

uint16_t Proto_Crc16(const unsigned char* data, int length)
{
    uint16_t crc = 0;
    for (int i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

void Proto_OnSerialData(const char* bytes, unsigned count)
{
    DeviceSession& s = Session();
    uint32_t write = s.nRxWrite.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) {
        s.RxRing[write].store(static_cast<uint8_t>(bytes[i]), std::memory_order_relaxed);
        write = (write + 1) & kRxMask;
        // The last store is sequentially consistent, as waking the parse
        // thread requires.
        s.nRxWrite.store(write, i + 1 < count ? std::memory_order_release : std::memory_order_seq_cst);
    }
    if (count > 0)
        s.RxFilled.Notify();
}

int Proto_ParsePending(FrameSink sink)
{
    DeviceSession& s = Session();
    const uint32_t end = s.nRxWrite.load(std::memory_order_acquire);
    uint32_t read = s.nRxRead.load(std::memory_order_relaxed);
    int examined = 0;
    while (read != end) {
        const uint8_t byte = s.RxRing[read].load(std::memory_order_relaxed);
        ++examined;
        switch (s.nParseState) {
        case PARSE_HUNT:
            if (byte == kFrameStart) {
                s.nFrameStart = read;
                s.FrameBuf[0] = byte;
                s.nFrameCount = 1;
                s.nParseState = PARSE_HEADER;
            }
            break;
        case PARSE_HEADER:
            s.FrameBuf[s.nFrameCount++] = byte;
            if (s.nFrameCount == 4) {
                s.nFrameLength = static_cast<uint16_t>(s.FrameBuf[1] | (s.FrameBuf[2] << 8));
                s.nFrameType = s.FrameBuf[3];
                if (s.nFrameLength > kMaxFrameLength || s.nFrameLength < kMinFrameLength) {
                    read = s.nFrameStart;  // resume one byte after the start byte
                    s.nParseState = PARSE_HUNT;
                } else {
                    s.nParseState = PARSE_BODY;
                }
            }
            break;
        case PARSE_BODY:
            s.FrameBuf[s.nFrameCount++] = byte;
            if (s.nFrameCount == s.nFrameLength) {
                const int body = s.nFrameLength - 2;
                const uint16_t stored = static_cast<uint16_t>(s.FrameBuf[body] | (s.FrameBuf[body + 1] << 8));
                s.nParseState = PARSE_HUNT;
                if (stored == Proto_Crc16(s.FrameBuf, body)) {
                    sink(s.nFrameType, s.nFrameLength, s.FrameBuf);
                    // Published after the handler: a drained ring means every
                    // frame in it has been handled.
                    s.nRxRead.store((read + 1) & kRxMask, std::memory_order_release);
                } else {
                    read = s.nFrameStart;
                }
            }
            break;
        default:
            s.nParseState = PARSE_HUNT;
            break;
        }
        read = (read + 1) & kRxMask;
    }
    if (examined > 0) {
        s.nRxRead.store(read);
        s.RxDrained.Notify();  // a read thread waiting for room
    }
    return examined;
}

void Proto_ParseLoop()
{
    DeviceSession& s = Session();
    while (s.bParseRun.load()) {
        if (s.nResetRequested.load() != s.nResetDone.load())
            ServeRequest(s, ResetRequest(s));
        if (s.nDropRequested.load() != s.nDropDone.load())
            ServeRequest(s, DropRequest(s));
        if (Proto_ParsePending(&HandleToProto) == 0)
            s.RxFilled.Wait([&s] { return ParserHasWork(s); });
    }
}

int Proto_ParseThreadProc(void*)
{
    DeviceSession& s = Session();
    pthread_setname_np(pthread_self(), "ldv-parse");
    try {
        Proto_ParseLoop();
    } catch (const std::exception& e) {
        char line[260] = {};
        std::snprintf(line, sizeof line, "UnPack Error : %s", e.what());
        Log_WriteLine(line);
    } catch (...) {
        Log_WriteLine("UnPack Error : unknown exception");
    }
    std::lock_guard<std::mutex> lock(s.ParseLock);
    s.bParseAlive.store(0);
    s.ResetDone.notify_all();
    s.RxDrained.Notify();  // a link-lost handler waiting for the ring to empty
    return 0;
}

void Proto_StartParseThread()
{
    DeviceSession& s = Session();
    std::lock_guard<std::mutex> lock(s.ParseLock);
    if (s.hParseThread.joinable()) {
        if (s.bParseAlive.load())
            return;
        s.hParseThread.join();  // ended after an exception
    }
    // Alive is raised before the thread exists, so that a reset requested
    // from now on is left to the thread rather than done beside it.
    s.bParseRun.store(1);
    s.bParseAlive.store(1);
    try {
        s.hParseThread = std::thread(&Proto_ParseThreadProc, nullptr);
    } catch (...) {
        s.bParseAlive.store(0);
        s.bParseRun.store(0);
    }
}

void Proto_StopParseThread()
{
    DeviceSession& s = Session();
    s.bParseRun.store(0);
    s.RxFilled.Notify();
    if (s.hParseThread.joinable())
        s.hParseThread.join();
}

void Proto_ResetSession()
{
    DeviceSession& s = Session();
    AwaitRequest(s, ResetRequest(s));
}

void Proto_DropInput()
{
    DeviceSession& s = Session();
    AwaitRequest(s, DropRequest(s));
}
