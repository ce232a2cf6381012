// libFuzzer target over the frame parser and the frame handling.
//
// Input: a mode byte, then either raw bytes as the serial line delivers them
// (mode bit 0 clear) or a sequence of frames described as type, 16-bit
// payload length and payload, which get a start byte, length and correct
// CRC so that they reach the frame handling (mode bit 0 set). Mode bit 1
// damages the last CRC byte of every third frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/comport.h"
#include "device/proto.h"

namespace {

void Handle(uint8_t type, int length, const uint8_t* frame) { Proto_HandleFrame(type, length, frame); }

void Deliver(const uint8_t* data, size_t size)
{
    while (size > 0) {
        const size_t n = std::min<size_t>(size, 1024);
        Proto_OnSerialData(reinterpret_cast<const char*>(data), static_cast<unsigned>(n));
        while (Proto_ParsePending(&Handle) > 0) {}
        data += n;
        size -= n;
    }
    uint8_t sink[kTxRingSize];
    while (ComPort_TakeTx(sink, sizeof sink) > 0) {}
}

bool Setup()
{
    Proto_ResetSession();
    DeviceSession& s = Session();
    s.bReceiving.store(1);
    s.nState.store(STATE_RECEIVE_STARTED);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (!(mode & 1)) {
        Deliver(data, size);
        return 0;
    }
    std::vector<uint8_t> stream;
    int index = 0;
    while (size >= 3) {
        const uint8_t type = data[0];
        const size_t payload = std::min<size_t>((data[1] | (data[2] << 8)) % (kMaxFrameLength - 5), size - 3);
        const size_t length = payload + 6;
        const size_t at = stream.size();
        stream.push_back(kFrameStart);
        stream.push_back(static_cast<uint8_t>(length & 0xFF));
        stream.push_back(static_cast<uint8_t>(length >> 8));
        stream.push_back(type);
        stream.insert(stream.end(), data + 3, data + 3 + payload);
        const uint16_t crc = Proto_Crc16(stream.data() + at, static_cast<int>(length - 2));
        stream.push_back(static_cast<uint8_t>(crc & 0xFF));
        stream.push_back(static_cast<uint8_t>(crc >> 8));
        if ((mode & 2) && ++index % 3 == 0)
            stream.back() ^= 0x5A;
        data += 3 + payload;
        size -= 3 + payload;
    }
    Deliver(stream.data(), stream.size());
    return 0;
}
