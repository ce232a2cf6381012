/*
 * Encodes the patch's wire frames and the expected recording, all derived deterministically from a
 * DeviceProfile. Per-version layouts give the info block types, sizes and file order, and identity
 * layouts give where the profile's text fields sit in those blocks. Info and record contents come
 * from a seeded SplitMix generator, so TransferFrames (what goes on the wire) and
 * StreamExpectedFile (what a correct upload should store) produce matching bytes for the same
 * profile. HostCommandDecoder works the other direction, cutting host commands out of a byte
 * stream.
 */
#include "tools/cradle/frames.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cradle {
namespace {

// Table for an MSB-first CRC-16 with polynomial 0x1021, one entry per top byte value, computed at
// compile time.
constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// The second-to-last value is the expected file size: 186 + 140 = 326 bytes of info blocks plus
// every record. The last is the transfer size: each info and record frame adds 10 bytes to its
// block (four page and sub-index bytes plus header and CRC), and the closing kFrameOverhead is the
// empty check frame.
constexpr VersionLayout kVersion1{
    1,
    102,
    113246,
    2,
    {PKT_DEVICE_INFO, PKT_USER_INFO, 0, 0},
    {186, 140, 0, 0},
    {PKT_DEVICE_INFO, PKT_USER_INFO, 0, 0},
    326 + 113246 * kRecordSize,
    (186 + 8 + 2) + (140 + 8 + 2) + 113246 * (kRecordSize + 10) + kFrameOverhead,
};

constexpr VersionLayout kVersion2{
    2,
    100,
    113274,
    4,
    {PKT_DEVICE_INFO, PKT_USER_INFO, PKT_INFO_EXT1, PKT_INFO_EXT2},
    {54, 96, 66, 22},
    {PKT_INFO_EXT2, PKT_INFO_EXT1, PKT_DEVICE_INFO, PKT_USER_INFO},
    238 + 113274 * kRecordSize,
    (54 + 10) + (96 + 10) + (66 + 10) + (22 + 10) + 113274 * (kRecordSize + 10) + kFrameOverhead,
};

// Each entry is {block type, offset, width}; in version 1 the vendor and user identifiers both sit
// at offset 6, but in different blocks.
constexpr IdentityLayout kIdentity1{
    {PKT_DEVICE_INFO, 38, 16}, {PKT_DEVICE_INFO, 6, 8}, {PKT_USER_INFO, 6, 8}, {PKT_DEVICE_INFO, 86, 12}};
constexpr IdentityLayout kIdentity2{
    {PKT_DEVICE_INFO, 4, 16}, {PKT_USER_INFO, 16, 8}, {PKT_USER_INFO, 24, 8}, {PKT_USER_INFO, 4, 12}};

// Advances the state by a fixed odd increment and mixes the result, so consecutive calls give
// well-spread 64-bit values.
uint64_t SplitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// state is a copy, so the same seed always yields the same bytes. A tail shorter than 8 takes the
// leading bytes of one more value, e.g. length 13 uses two values and 5 bytes of the second.
void FillPseudoRandom(uint64_t state, uint8_t* out, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v = SplitMix(state);
        std::memcpy(out + i, &v, 8);
    }
    if (i < length) {
        uint64_t v = SplitMix(state);
        std::memcpy(out + i, &v, length - i);
    }
}

// Writes only if the field belongs to this block type. The field is zero-padded and longer text is
// cut to its width, e.g. a 20-byte serial keeps 16.
void PutText(const IdentityField& field, uint8_t type, std::string_view text, uint8_t* block)
{
    if (field.type != type)
        return;
    std::memset(block + field.offset, 0, field.width);
    std::memcpy(block + field.offset, text.data(), std::min(text.size(), field.width));
}

void PutU16(uint8_t* p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

}  // namespace

// Starts from 0 with no final XOR, processing one byte per table lookup.
uint16_t Crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// memmove lets the payload already sit inside out. The length field counts the whole frame, header
// and CRC included, and the CRC covers everything before it.
size_t BuildFrame(uint8_t type, const uint8_t* payload, size_t payloadLength, uint8_t* out)
{
    const size_t total = payloadLength + kFrameOverhead;
    out[0] = kStartByte;
    PutU16(out + 1, static_cast<unsigned>(total));
    out[3] = type;
    if (payloadLength != 0)
        std::memmove(out + 4, payload, payloadLength);
    PutU16(out + total - 2, Crc16(out, total - 2));
    return total;
}

// The stored length must equal length exactly, so trailing bytes make a frame invalid.
bool IsValidFrame(const uint8_t* data, size_t length)
{
    if (length < kFrameOverhead || data[0] != kStartByte)
        return false;
    if ((data[1] | (data[2] << 8)) != static_cast<int>(length))
        return false;
    return Crc16(data, length - 2) == (data[length - 2] | (data[length - 1] << 8));
}

const VersionLayout* Layout(int version)
{
    if (version == 1)
        return &kVersion1;
    if (version == 2)
        return &kVersion2;
    return nullptr;
}

// Returns 0 for a type the version does not carry, which FillInfoBlock and BuildInfoFrame treat as
// "no block".
size_t InfoBlockSize(const VersionLayout& layout, uint8_t type)
{
    for (size_t i = 0; i < layout.infoFrames; ++i)
        if (layout.infoTypes[i] == type)
            return layout.infoBlockSizes[i];
    return 0;
}

int InfoBit(uint8_t type)
{
    switch (type) {
    case PKT_DEVICE_INFO:
        return 0;
    case PKT_USER_INFO:
        return 1;
    case PKT_INFO_EXT1:
        return 2;
    case PKT_INFO_EXT2:
        return 3;
    default:
        return -1;
    }
}

// Any version other than 2 gets the version 1 positions.
const IdentityLayout& Identity(int version) { return version == 2 ? kIdentity2 : kIdentity1; }

void FillRecord(const DeviceProfile& profile, size_t recordIndex, uint8_t* out)
{
    // Mixing in version and index gives every record of a profile its own stream and keeps the two
    // versions apart for the same seed.
    const uint64_t state =
        profile.seed * 0xD1B54A32D192ED03ull ^ (static_cast<uint64_t>(profile.version) << 56) ^ recordIndex;
    FillPseudoRandom(state, out, kRecordSize);
}

// The block is random filler first, then the identity texts that belong to this type are written
// over it. The caller's buffer must hold the block size, at most 186 bytes in the layouts above.
size_t FillInfoBlock(const DeviceProfile& profile, uint8_t type, uint8_t* out)
{
    const VersionLayout* layout = Layout(profile.version);
    if (!layout)
        return 0;
    const size_t size = InfoBlockSize(*layout, type);
    if (size == 0)
        return 0;
    const uint64_t state = profile.seed * 0x8CB92BA72F3D8DD7ull ^ (static_cast<uint64_t>(profile.version) << 56) ^
                           (static_cast<uint64_t>(type) << 48) ^ 0x5EED;
    FillPseudoRandom(state, out, size);
    const IdentityLayout& id = Identity(profile.version);
    PutText(id.deviceSn, type, profile.deviceSn, out);
    PutText(id.vendorId, type, profile.vendorId, out);
    PutText(id.userId, type, profile.userId, out);
    PutText(id.patchFirmware, type, profile.patchFirmware, out);
    return size;
}

size_t BuildInfoFrame(const DeviceProfile& profile, uint8_t type, uint8_t* out)
{
    // Info frames carry page 0, sub-index 0: the library reads their place
    // from the type alone.
    uint8_t payload[4 + 256] = {};
    const size_t size = FillInfoBlock(profile, type, payload + 4);
    if (size == 0)
        return 0;
    return BuildFrame(type, payload, size + 4, out);
}

// Example: record kRecordsPerPage lands on firstPage + 1 with sub-index 0.
int RecordPage(const VersionLayout& layout, size_t recordIndex)
{
    return layout.firstPage + static_cast<int>(recordIndex / kRecordsPerPage);
}

int RecordSubIndex(size_t recordIndex) { return static_cast<int>(recordIndex % kRecordsPerPage); }

size_t BuildRecordFrame(const DeviceProfile& profile, size_t recordIndex, uint8_t* out)
{
    const VersionLayout* layout = Layout(profile.version);
    if (!layout || recordIndex >= layout->records)
        return 0;
    // Built in place: the payload is written straight into the frame.
    const size_t total = kRecordSize + 4 + kFrameOverhead;
    out[0] = kStartByte;
    PutU16(out + 1, static_cast<unsigned>(total));
    out[3] = PKT_RTDATA;
    PutU16(out + 4, static_cast<unsigned>(RecordPage(*layout, recordIndex)));
    PutU16(out + 6, static_cast<unsigned>(RecordSubIndex(recordIndex)));
    FillRecord(profile, recordIndex, out + 8);
    PutU16(out + total - 2, Crc16(out, total - 2));
    return total;
}

size_t BuildPowerFrame(uint8_t power, uint8_t* out) { return BuildFrame(PKT_POWER, &power, 1, out); }

size_t BuildPatchStatusFrame(uint16_t status, uint8_t* out)
{
    uint8_t payload[2];
    PutU16(payload, status);
    return BuildFrame(PKT_PATCH_STATUS, payload, 2, out);
}

size_t BuildChargerStatusFrame(uint8_t flags, uint8_t* out) { return BuildFrame(PKT_CHARGER_STATUS, &flags, 1, out); }

size_t BuildChargerFirmwareFrame(std::string_view firmware, uint8_t* out)
{
    uint8_t payload[12] = {};
    std::memcpy(payload, firmware.data(), std::min(firmware.size(), sizeof payload));
    return BuildFrame(PKT_CHARGER_FIRMWARE, payload, sizeof payload, out);
}

size_t BuildCheckFrame(uint8_t* out) { return BuildFrame(PKT_CHECK, nullptr, 0, out); }

// An unknown version falls back to 1 and also rewrites the profile copy, so every frame built is a
// valid version 1 frame. Count is info frames, records and one check frame: 2 + 113246 + 1 for
// version 1.
TransferFrames::TransferFrames(const DeviceProfile& profile)
    : m_profile(profile), m_layout(cradle::Layout(profile.version))
{
    if (!m_layout) {
        m_profile.version = 1;
        m_layout = cradle::Layout(1);
    }
    m_count = m_layout->infoFrames + m_layout->records + 1;
}

// Indices run info frames, then records, then the check frame; anything past Count yields 0 bytes.
size_t TransferFrames::Build(size_t index, uint8_t* out) const
{
    if (index < m_layout->infoFrames)
        return BuildInfoFrame(m_profile, m_layout->infoTypes[index], out);
    if (index < m_layout->infoFrames + m_layout->records)
        return BuildRecordFrame(m_profile, index - m_layout->infoFrames, out);
    if (index == m_count - 1)
        return BuildCheckFrame(out);
    return 0;
}

void StreamTransfer(const DeviceProfile& profile, const ByteSink& sink)
{
    const TransferFrames frames(profile);
    // Frames are batched so the sink sees large pieces.
    constexpr size_t kBatch = 64 * 1024;
    // The extra kMaxDeviceFrame room lets one more frame be appended while used is still below
    // kBatch, so a frame never has to be split across sink calls.
    auto buf = std::make_unique<uint8_t[]>(kBatch + kMaxDeviceFrame);
    size_t used = 0;
    for (size_t i = 0; i < frames.Count(); ++i) {
        used += frames.Build(i, buf.get() + used);
        if (used >= kBatch) {
            sink(buf.get(), used);
            used = 0;
        }
    }
    if (used)
        sink(buf.get(), used);
}

// The expected file is the info blocks in fileBlockOrder followed by every record, with no frame
// headers, so its size matches the layout's file-size value. An unknown version produces nothing.
void StreamExpectedFile(const DeviceProfile& profile, const ByteSink& sink)
{
    const VersionLayout* layout = Layout(profile.version);
    if (!layout)
        return;
    uint8_t block[256];
    for (size_t i = 0; i < layout->infoFrames; ++i) {
        const size_t size = FillInfoBlock(profile, layout->fileBlockOrder[i], block);
        sink(block, size);
    }
    constexpr size_t kBatchRecords = 256;
    auto buf = std::make_unique<uint8_t[]>(kBatchRecords * kRecordSize);
    for (size_t r = 0; r < layout->records;) {
        const size_t n = std::min(kBatchRecords, layout->records - r);
        for (size_t k = 0; k < n; ++k)
            FillRecord(profile, r + k, buf.get() + k * kRecordSize);
        sink(buf.get(), n * kRecordSize);
        r += n;
    }
}

bool WriteExpectedFile(const DeviceProfile& profile, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    // After the first short write, later pieces are skipped; the fclose result counts too, because
    // buffered data may only fail when flushed.
    StreamExpectedFile(profile, [&](const uint8_t* data, size_t n) {
        if (ok && std::fwrite(data, 1, n, f) != n)
            ok = false;
    });
    return std::fclose(f) == 0 && ok;
}

bool FileMatchesExpected(const DeviceProfile& profile, const std::string& path, std::string* why)
{
    auto fail = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return fail("cannot open " + path);
    uint64_t offset = 0;
    bool same = true;
    std::string difference;
    // Sized for the largest piece StreamExpectedFile hands over, a batch of 256 records.
    auto buf = std::make_unique<uint8_t[]>(256 * kRecordSize);
    StreamExpectedFile(profile, [&](const uint8_t* expected, size_t n) {
        if (!same)
            return;
        const size_t got = std::fread(buf.get(), 1, n, f);
        for (size_t i = 0; i < got; ++i) {
            if (buf[i] != expected[i]) {
                same = false;
                difference = "first difference at offset " + std::to_string(offset + i);
                return;
            }
        }
        offset += got;
        if (got != n) {
            same = false;
            difference = "file ends at " + std::to_string(offset);
        }
    });
    // Reading one more byte after a full match is what detects a file longer than expected.
    if (same && std::fgetc(f) != EOF) {
        same = false;
        difference = "file is longer than " + std::to_string(offset) + " bytes";
    }
    std::fclose(f);
    return same ? true : fail(difference);
}

bool BitmapHasInfo(const uint8_t* bitmap, uint8_t type)
{
    const int bit = InfoBit(type);
    // Info presence is kept in the low bits of the first bitmap byte, one bit per InfoBit.
    return bit >= 0 && (bitmap[0] >> bit) & 1;
}

bool BitmapHasPage(const uint8_t* bitmap, int page)
{
    // Pages below 8 or above kLastPage are always reported absent. Example: page 102 reads byte
    // 102/8 - 1 = 11, bit 6.
    if (page < 8 || page > kLastPage)
        return false;
    return (bitmap[page / 8 - 1] >> (page % 8)) & 1;
}

// Bytes are copied into m_buf as far as they fit, then scanned. A wrong start byte, an impossible
// length or a bad CRC skips one byte and resyncs, counting it in m_skipped. An incomplete frame
// stays buffered for the next call.
void HostCommandDecoder::Feed(const uint8_t* data, size_t length, const Handler& handler)
{
    while (length > 0) {
        const size_t take = std::min(length, sizeof m_buf - m_have);
        std::memcpy(m_buf + m_have, data, take);
        m_have += take;
        data += take;
        length -= take;

        size_t pos = 0;
        while (pos < m_have) {
            if (m_buf[pos] != kStartByte) {
                ++pos;
                ++m_skipped;
                continue;
            }
            // Three bytes are needed before the length field can be read.
            if (m_have - pos < 3)
                break;
            const size_t frameLength = m_buf[pos + 1] | (m_buf[pos + 2] << 8);
            if (frameLength < kFrameOverhead || frameLength > kMaxHostFrame) {
                ++pos;
                ++m_skipped;
                continue;
            }
            if (m_have - pos < frameLength)
                break;
            const uint8_t* frame = m_buf + pos;
            if (!IsValidFrame(frame, frameLength)) {
                ++pos;
                ++m_skipped;
                continue;
            }
            HostCommand command;
            command.type = frame[3];
            command.length = static_cast<uint16_t>(frameLength);
            if (frameLength > kFrameOverhead)
                command.argument = frame[4];
            // bitmapPart points into m_buf and is valid only during the handler call; the memmove
            // below can overwrite it.
            if (command.type == CMD_RESEND_MAP && frameLength == kMaxHostFrame)
                command.bitmapPart = frame + 5;
            handler(command);
            pos += frameLength;
        }
        // Unscanned bytes move to the front so the outer loop can append the rest of the input.
        std::memmove(m_buf, m_buf + pos, m_have - pos);
        m_have -= pos;
    }
}

}  // namespace cradle
