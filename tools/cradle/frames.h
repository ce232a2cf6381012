#pragma once
// Frames of the cradle's serial protocol as the patch and its cradle send
// them, built for tests and for the cradle simulator, plus a decoder for the
// host's command frames.
//
// Frame: 0xAA, total length (16 bits, little-endian, start byte to last CRC
// byte), type, payload, CRC-16/XMODEM over everything before it (low byte
// first). Device frames that carry records or info blocks begin their payload
// with page (16 bits) and sub-index (16 bits).
//
// Everything here is deterministic: a device is fully described by its
// DeviceProfile, so a test can rebuild any frame, the whole transfer and the
// recording file the library must write from the same profile. Nothing
// allocates per frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cradle {

// Frame layer.
inline constexpr uint8_t kStartByte = 0xAA;
inline constexpr size_t kFrameOverhead = 6;  // start, length, type, CRC
inline constexpr size_t kMaxDeviceFrame = 299;
inline constexpr size_t kMaxHostFrame = 557;  // CMD_RESEND_MAP

// Device frame types.
inline constexpr uint8_t PKT_DEVICE_INFO = 0x10;
inline constexpr uint8_t PKT_USER_INFO = 0x13;
inline constexpr uint8_t PKT_RTDATA = 0x14;
inline constexpr uint8_t PKT_POWER = 0x17;
inline constexpr uint8_t PKT_INFO_EXT1 = 0x18;
inline constexpr uint8_t PKT_INFO_EXT2 = 0x19;
inline constexpr uint8_t PKT_CHECK = 0x83;
inline constexpr uint8_t PKT_PATCH_STATUS = 0x84;
inline constexpr uint8_t PKT_CHARGER_STATUS = 0x85;
inline constexpr uint8_t PKT_CHARGER_FIRMWARE = 0x86;

// Host command types.
inline constexpr uint8_t CMD_CONNECT = 0xA0;
inline constexpr uint8_t CMD_START_UPLOAD = 0xA1;
inline constexpr uint8_t CMD_RESEND_MAP = 0xA4;
inline constexpr uint8_t CMD_UPLOAD_DONE = 0xA5;

inline constexpr size_t kRecordSize = 288;
inline constexpr size_t kRecordsPerPage = 14;
inline constexpr int kLastPage = 8190;
inline constexpr size_t kPageBitmapSize = 1100;
inline constexpr size_t kResendPartSize = 550;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, unreflected, no final XOR).
uint16_t Crc16(const uint8_t* data, size_t length);

// Writes a frame of the given type and payload into out, which must hold
// payloadLength + 6 bytes. Returns the frame's total length.
size_t BuildFrame(uint8_t type, const uint8_t* payload, size_t payloadLength, uint8_t* out);

// True when data holds exactly one frame with a correct length field and CRC.
bool IsValidFrame(const uint8_t* data, size_t length);

// Layout of one data version.
struct VersionLayout {
    int version;                // 1 or 2
    int firstPage;              // 102 or 100
    size_t records;             // records in a recording
    size_t infoFrames;          // info frames of a transfer
    uint8_t infoTypes[4];       // in the order a transfer sends them
    size_t infoBlockSizes[4];   // block size per entry of infoTypes
    uint8_t fileBlockOrder[4];  // info blocks in recording-file order
    size_t fileSize;            // bytes of the recording file
    size_t transferBytes;       // bytes on the wire answering CMD_START_UPLOAD
};

// Layout of data version 1 or 2; nullptr for any other value.
const VersionLayout* Layout(int version);

// Size of an info block of the given frame type in a version; 0 when the
// version has no such block.
size_t InfoBlockSize(const VersionLayout& layout, uint8_t type);

// Bit of PageBitmap byte 0 that marks an info frame as received (0x10 bit 0,
// 0x13 bit 1, 0x18 bit 2, 0x19 bit 3); -1 for other types.
int InfoBit(uint8_t type);

// Everything that decides the bytes a simulated patch sends. Identity texts
// are copied as raw bytes, cut to the field width and padded with NUL.
struct DeviceProfile {
    int version = 1;
    std::string deviceSn = "LD2412000001";
    std::string vendorId = "VND01";
    std::string userId = "USR0042";
    std::string patchFirmware = "P1.4.07";
    std::string chargerFirmware = "C2.0.03";
    uint64_t seed = 1;
    uint8_t power = 87;
    uint16_t patchStatus = 0x0102;
};

// Identity field positions inside the info blocks.
struct IdentityField {
    uint8_t type;   // info frame holding it
    size_t offset;  // offset inside that frame's info block
    size_t width;
};
struct IdentityLayout {
    IdentityField deviceSn, vendorId, userId, patchFirmware;
};
const IdentityLayout& Identity(int version);

// Content of record i (0-based record index) into out (288 bytes).
void FillRecord(const DeviceProfile& profile, size_t recordIndex, uint8_t* out);

// Info block of the given type into out (InfoBlockSize bytes), identity
// fields included. Returns the block size, 0 when the version has none.
size_t FillInfoBlock(const DeviceProfile& profile, uint8_t type, uint8_t* out);

// Device frames; each writes into out (at least kMaxDeviceFrame bytes) and
// returns the frame length, 0 when the profile's version has no such frame.
size_t BuildInfoFrame(const DeviceProfile& profile, uint8_t type, uint8_t* out);
size_t BuildRecordFrame(const DeviceProfile& profile, size_t recordIndex, uint8_t* out);
size_t BuildPowerFrame(uint8_t power, uint8_t* out);
size_t BuildPatchStatusFrame(uint16_t status, uint8_t* out);
size_t BuildChargerStatusFrame(uint8_t flags, uint8_t* out);  // bit 1: on charge
size_t BuildChargerFirmwareFrame(std::string_view firmware, uint8_t* out);
size_t BuildCheckFrame(uint8_t* out);

// Page and sub-index of a record index in a version.
int RecordPage(const VersionLayout& layout, size_t recordIndex);
int RecordSubIndex(size_t recordIndex);

// The frames answering CMD_START_UPLOAD, in order: the info frames, every
// record in page order, then 0x83. Frame k of the sequence is built on
// demand, so a transfer can be streamed, paced, or damaged frame by frame.
class TransferFrames {
public:
    explicit TransferFrames(const DeviceProfile& profile);

    size_t Count() const { return m_count; }
    size_t Build(size_t index, uint8_t* out) const;
    // Index of the first record frame; indices below are info frames, the
    // last index is the 0x83 frame.
    size_t FirstRecordFrame() const { return m_layout->infoFrames; }
    const VersionLayout& Layout() const { return *m_layout; }
    const DeviceProfile& Profile() const { return m_profile; }

private:
    DeviceProfile m_profile;
    const VersionLayout* m_layout;
    size_t m_count;
};

// Calls sink with consecutive pieces of the whole transfer's byte stream
// (exactly Layout(version)->transferBytes bytes in all).
using ByteSink = std::function<void(const uint8_t*, size_t)>;
void StreamTransfer(const DeviceProfile& profile, const ByteSink& sink);

// Calls sink with consecutive pieces of the recording file that a complete
// transfer of this profile produces (exactly Layout(version)->fileSize bytes).
void StreamExpectedFile(const DeviceProfile& profile, const ByteSink& sink);

// Writes the expected recording file. False when it cannot be written.
bool WriteExpectedFile(const DeviceProfile& profile, const std::string& path);

// Compares a file with the expected recording. Returns true when identical;
// otherwise false, with a description of the first difference in why.
bool FileMatchesExpected(const DeviceProfile& profile, const std::string& path, std::string* why = nullptr);

// PageBitmap as the patch reads it: the 1100 bytes of both CMD_RESEND_MAP parts.
bool BitmapHasInfo(const uint8_t* bitmap, uint8_t type);
bool BitmapHasPage(const uint8_t* bitmap, int page);

// One host command as the decoder found it.
struct HostCommand {
    uint8_t type = 0;
    uint16_t length = 0;
    uint8_t argument = 0;                 // CMD_CONNECT, CMD_START_UPLOAD: byte 4; CMD_RESEND_MAP: part
    const uint8_t* bitmapPart = nullptr;  // CMD_RESEND_MAP: its 550 bitmap bytes
};

// Finds host command frames in a byte stream fed in arbitrary pieces. A
// candidate with a bad length or CRC is dropped and the hunt resumes one byte
// after its start byte, as the device does. Frames of unknown types with a
// correct CRC are reported too; the caller decides.
class HostCommandDecoder {
public:
    using Handler = std::function<void(const HostCommand&)>;

    void Feed(const uint8_t* data, size_t length, const Handler& handler);
    // Bytes that were skipped outside any valid frame.
    uint64_t SkippedBytes() const { return m_skipped; }

private:
    uint8_t m_buf[2 * kMaxHostFrame] = {};
    size_t m_have = 0;
    uint64_t m_skipped = 0;
};

}  // namespace cradle
