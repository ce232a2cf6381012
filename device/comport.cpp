/*
 * The front of the serial link. It keeps the receive and link-lost callbacks in the session, and
 * it opens the port only at 3000000 baud after the device check. It also runs the transmit ring:
 * ComPort_Send copies a burst in under TxLock, publishes the new write index with release order
 * and wakes the write thread. ComPort_TakeTx, the single consumer, copies from the read index up
 * to the write index and publishes its advance the same way. One slot always stays empty, so equal
 * indices mean an empty ring.
 */
#include "device/comport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/comport_os.h"
#include "device/dll_log.h"

namespace {

constexpr int kCradleBaud = 3000000;

// Modular distance from read to write. For example, with read at kTxRingSize-3 and write at 2, the
// result is 5. Both indices must be below kTxRingSize.
unsigned Pending(unsigned write, unsigned read) { return (write + kTxRingSize - read) % kTxRingSize; }

}  // namespace

void ComPort_SetRxCallback(RxCallback callback) { Session().pfnRxCallback.store(callback); }

RxCallback ComPort_RxCallback() { return Session().pfnRxCallback.load(); }

void ComPort_SetLinkLostCallback(LinkLostCallback callback) { Session().pfnLinkLost.store(callback); }

void ComPort_LinkLost(const char* why)
{
    DeviceSession& s = Session();
    // exchange(1) lets only the first report on a running link log and call back; opening the port
    // clears the flag again.
    if (!s.bComRunning.load() || s.bLinkLost.exchange(1))
        return;
    Log_WriteLine(why);
    if (const LinkLostCallback callback = s.pfnLinkLost.load())
        callback();
}

int ComPort_Open(const char* name, int baud)
{
    // Any other rate is refused before the device is even looked for.
    if (baud != kCradleBaud) {
        char line[260];
        std::snprintf(line, sizeof line, "ComPort Error:baudrate is %d", baud);
        Log_WriteLine(line);
        return 0;
    }
    if (!CheckComPortDevice(name)) {
        Log_WriteLine("ComPort Error:CheckComPortDevice return FALSE");
        return 0;
    }
    return ComPort_OpenPort(name, baud);
}

int ComPort_Close() { return ComPort_ClosePort(); }

unsigned ComPort_Send(const void* data, unsigned count)
{
    if (!data || count > kTxRingSize)
        return 0;
    DeviceSession& s = Session();
    std::lock_guard<std::mutex> lock(s.TxLock);
    const unsigned write = s.nTxWrite.load(std::memory_order_relaxed);
    const unsigned read = s.nTxRead.load(std::memory_order_acquire);
    // One slot stays free so that a full ring is not mistaken for an empty one.
    if (count > kTxRingSize - 1 - Pending(write, read))
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes up to the end of the ring go first, and the rest wraps to index 0. For example,
    // with write at kTxRingSize-2 and count 5, 2 bytes go at the end, 3 go at the start, and the
    // new write index is 3.
    const unsigned first = std::min(count, kTxRingSize - write);
    std::memcpy(s.TxRing + write, bytes, first);
    std::memcpy(s.TxRing, bytes + first, count - first);
    // The release store pairs with TakeTx's acquire load, so the copied bytes are visible before
    // the new index is.
    s.nTxWrite.store((write + count) % kTxRingSize, std::memory_order_release);
    ComPort_TxQueued();
    return count;
}

unsigned ComPort_TakeTx(void* buffer, unsigned max)
{
    if (!buffer || max > kTxRingSize)
        return 0;
    DeviceSession& s = Session();
    // Relaxed is enough here because only this consumer ever stores nTxRead.
    const unsigned read = s.nTxRead.load(std::memory_order_relaxed);
    const unsigned write = s.nTxWrite.load(std::memory_order_acquire);
    const unsigned n = std::min(max, Pending(write, read));
    auto* out = static_cast<uint8_t*>(buffer);
    const unsigned first = std::min(n, kTxRingSize - read);
    std::memcpy(out, s.TxRing + read, first);
    std::memcpy(out + first, s.TxRing, n - first);
    // Release order lets Send's acquire load see the freed room only after these bytes have been
    // copied out.
    s.nTxRead.store((read + n) % kTxRingSize, std::memory_order_release);
    return n;
}
