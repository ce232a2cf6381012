/*
 * Unit tests for the cradle frame library that run with no device or port. Frames built by
 * BuildFrame are compared with fixed wire bytes, and the per-version layout sizes and info and
 * record frame lengths are pinned. StreamTransfer output is split back into frames by FrameWalker
 * and checked in order. WriteExpectedFile and FileMatchesExpected are checked at known file
 * offsets, and HostCommandDecoder is fed a noisy stream in pieces. The pinned sizes depend on one
 * another, so changing one layout constant breaks several tests at once.
 */
#include "tools/cradle/frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

using namespace cradle;

namespace {

// Builds one frame into a vector sized for payload plus framing, then trims it to the length
// BuildFrame returns. An empty payload gives the 6-byte frame seen in the upload-done case below.
std::vector<uint8_t> Frame(uint8_t type, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> out(payload.size() + kFrameOverhead);
    out.resize(BuildFrame(type, payload.data(), payload.size(), out.data()));
    return out;
}

// Splits a device byte stream into frames, checking each one's CRC.
class FrameWalker {
public:
    // Appends the new bytes and hands out each complete frame. A frame cut by a chunk boundary
    // waits in m_pending for the next call. Frames must follow one another with no gap: a
    // non-start byte where a frame should begin fails the test. A failed ASSERT returns only from
    // Feed, not from the test.
    template <typename OnFrame>
    void Feed(const uint8_t* data, size_t n, OnFrame onFrame)
    {
        m_pending.insert(m_pending.end(), data, data + n);
        size_t pos = 0;
        // Three bytes are the least needed to read the start byte and the two length bytes.
        while (m_pending.size() - pos >= 3) {
            ASSERT_EQ(m_pending[pos], kStartByte) << "at stream offset " << m_offset + pos;
            // The length is little-endian and counts the whole frame, header and CRC included, so
            // pos advances by exactly that much.
            const size_t length = m_pending[pos + 1] | (m_pending[pos + 2] << 8);
            if (m_pending.size() - pos < length)
                break;
            ASSERT_TRUE(IsValidFrame(&m_pending[pos], length));
            onFrame(&m_pending[pos], length);
            pos += length;
        }
        // Dropping the consumed prefix while advancing m_offset keeps failure messages in
        // whole-stream offsets across calls.
        m_pending.erase(m_pending.begin(), m_pending.begin() + pos);
        m_offset += pos;
    }
    bool Empty() const { return m_pending.empty(); }

private:
    // Bytes received but not yet part of a complete frame.
    std::vector<uint8_t> m_pending;
    uint64_t m_offset = 0;
};

// Little-endian 16-bit read, used for page and sub numbers.
int U16(const uint8_t* p) { return p[0] | (p[1] << 8); }

// Returns the raw bytes from offset to offset+width, NULs included. The caller must keep that
// range inside the vector.
std::string Field(const std::vector<uint8_t>& bytes, size_t offset, size_t width)
{
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), width);
}

// Cuts text to width and fills the rest with NUL bytes. For example, "V1" at width 8 becomes V1
// followed by six NULs, which is the form the identity fields take.
std::string Padded(const std::string& text, size_t width)
{
    std::string out = text.substr(0, width);
    out.resize(width, '\0');
    return out;
}

}  // namespace

TEST(CradleCrc, WorkedFramesAndAnyChangedByteFails)
{
    const struct {
        uint8_t type;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> wire;
    } cases[] = {
        {CMD_CONNECT, {1}, {0xAA, 0x07, 0x00, 0xA0, 0x01, 0xB8, 0x30}},
        {CMD_CONNECT, {0}, {0xAA, 0x07, 0x00, 0xA0, 0x00, 0x99, 0x20}},
        {CMD_START_UPLOAD, {1}, {0xAA, 0x07, 0x00, 0xA1, 0x01, 0x89, 0x03}},
        {CMD_UPLOAD_DONE, {}, {0xAA, 0x06, 0x00, 0xA5, 0x32, 0xD5}},
    };
    for (const auto& c : cases) {
        // Each case checks both directions: building gives the exact wire bytes, and those bytes
        // validate.
        const auto built = Frame(c.type, c.payload);
        EXPECT_EQ(built, c.wire);
        EXPECT_TRUE(IsValidFrame(c.wire.data(), c.wire.size()));
        // Flipping the low bit, the top bit or the whole byte at any position, start byte and
        // length included, must make the frame invalid.
        for (size_t i = 0; i < c.wire.size(); ++i) {
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                auto damaged = c.wire;
                damaged[i] ^= flip;
                EXPECT_FALSE(IsValidFrame(damaged.data(), damaged.size())) << "byte " << i;
            }
        }
    }
    // The standard check value of CRC-16/XMODEM.
    const char* check = "123456789";
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
}

TEST(CradleLayout, SizesOfBothVersions)
{
    ASSERT_NE(Layout(1), nullptr);
    ASSERT_NE(Layout(2), nullptr);
    EXPECT_EQ(Layout(0), nullptr);
    EXPECT_EQ(Layout(3), nullptr);
    // File size is the info blocks plus every record, with 288-byte records (a 298-byte record
    // frame less 10 bytes of framing). Version 1: 186 + 140 + 113246 × 288 = 32615174. Version 2:
    // 238 bytes of blocks plus 113274 records.
    EXPECT_EQ(Layout(1)->fileSize, 32615174u);
    EXPECT_EQ(Layout(2)->fileSize, 32623150u);
    // Transfer bytes are the info frames, one 298-byte frame per record and the 6-byte check
    // frame. Version 1: 196 + 150 + 113246 × 298 + 6 = 33747660.
    EXPECT_EQ(Layout(1)->transferBytes, 33747660u);
    EXPECT_EQ(Layout(2)->transferBytes, 33755936u);

    uint8_t frame[kMaxDeviceFrame];
    const DeviceProfile v1{};
    DeviceProfile v2{};
    v2.version = 2;
    // Lengths from which the library decides the data version.
    EXPECT_EQ(BuildInfoFrame(v1, PKT_DEVICE_INFO, frame), 196u);
    EXPECT_EQ(BuildInfoFrame(v1, PKT_USER_INFO, frame), 150u);
    EXPECT_EQ(BuildInfoFrame(v1, PKT_INFO_EXT1, frame), 0u);
    EXPECT_EQ(BuildInfoFrame(v2, PKT_DEVICE_INFO, frame), 64u);
    EXPECT_EQ(BuildInfoFrame(v2, PKT_USER_INFO, frame), 106u);
    EXPECT_EQ(BuildInfoFrame(v2, PKT_INFO_EXT1, frame), 76u);
    EXPECT_EQ(BuildInfoFrame(v2, PKT_INFO_EXT2, frame), 32u);
    EXPECT_EQ(BuildRecordFrame(v1, 0, frame), 298u);
    // Version 1 has records 0 to 113245, so index 113246 is past the end and gives 0.
    EXPECT_EQ(BuildRecordFrame(v1, 113246, frame), 0u);
}

TEST(CradleDeviceFrames, RecordPlacesAndSmallFrames)
{
    uint8_t frame[kMaxDeviceFrame];
    const struct {
        int version;
        size_t record;
        int page;
        int sub;
    } places[] = {{1, 0, 102, 0}, {1, 113245, 8190, 13}, {2, 0, 100, 0}, {2, 113273, 8190, 13}, {1, 15, 103, 1}};
    for (const auto& p : places) {
        DeviceProfile profile;
        profile.version = p.version;
        ASSERT_EQ(BuildRecordFrame(profile, p.record, frame), 298u);
        EXPECT_EQ(frame[3], PKT_RTDATA);
        // Page and sub follow the type byte as little-endian pairs at bytes 4 and 6, and the
        // record itself starts at byte 8.
        EXPECT_EQ(U16(frame + 4), p.page);
        EXPECT_EQ(U16(frame + 6), p.sub);
        uint8_t record[kRecordSize];
        FillRecord(profile, p.record, record);
        EXPECT_EQ(std::memcmp(frame + 8, record, kRecordSize), 0);
    }

    // Single-value frames have fixed sizes: one payload byte gives 7 bytes, a 16-bit value gives
    // 8, the 12-byte firmware field gives 18 and the empty check frame gives 6.
    EXPECT_EQ(BuildPowerFrame(87, frame), 7u);
    EXPECT_EQ(frame[3], PKT_POWER);
    EXPECT_EQ(frame[4], 87);
    EXPECT_EQ(BuildPatchStatusFrame(0x1234, frame), 8u);
    EXPECT_EQ(U16(frame + 4), 0x1234);
    EXPECT_EQ(BuildChargerStatusFrame(0x02, frame), 7u);
    EXPECT_EQ(frame[4], 0x02);
    EXPECT_EQ(BuildChargerFirmwareFrame("C2.0.03", frame), 18u);
    // The firmware text is NUL-padded to 12 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame + 4), 12), Padded("C2.0.03", 12));
    EXPECT_EQ(BuildCheckFrame(frame), 6u);
    EXPECT_EQ(frame[3], PKT_CHECK);
}

// Records depend only on the profile's seed and the record index.
TEST(CradleDeviceFrames, RecordsAreDeterministicFromTheSeed)
{
    DeviceProfile a, b, c;
    c.seed = 2;
    uint8_t ra[kRecordSize], rb[kRecordSize], rc[kRecordSize], rnext[kRecordSize];
    FillRecord(a, 500, ra);
    FillRecord(b, 500, rb);
    FillRecord(c, 500, rc);
    FillRecord(a, 501, rnext);
    // The same seed and index give identical bytes, and changing either one must change them.
    EXPECT_EQ(std::memcmp(ra, rb, kRecordSize), 0);
    EXPECT_NE(std::memcmp(ra, rc, kRecordSize), 0);
    EXPECT_NE(std::memcmp(ra, rnext, kRecordSize), 0);
}

// The whole transfer, walked frame by frame: info frames with the identity at
// its offsets, every record once in page order, then the end-of-pass frame.
TEST(CradleTransfer, StreamOfBothVersions)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        DeviceProfile profile;
        profile.version = version;
        profile.deviceSn = "SN-0123456789ABCDEF";  // longer than 16: cut
        profile.vendorId = "V1";
        profile.userId = "U9";
        profile.patchFirmware = "FW1.2";
        const VersionLayout& layout = *Layout(version);
        const IdentityLayout& id = Identity(version);

        FrameWalker walker;
        size_t total = 0, frames = 0, records = 0, checks = 0;
        // Indexed by the frame's type byte, so every possible type has a slot.
        std::vector<std::vector<uint8_t>> infoBlocks(256);
        // lastSub starts at -1 so the first record passes the order check. After that, each record
        // must either open a higher page or take the next sub on the same page.
        int lastPage = 0, lastSub = -1;
        StreamTransfer(profile, [&](const uint8_t* data, size_t n) {
            total += n;
            walker.Feed(data, n, [&](const uint8_t* f, size_t length) {
                ++frames;
                const uint8_t type = f[3];
                if (type == PKT_RTDATA) {
                    const int page = U16(f + 4), sub = U16(f + 6);
                    EXPECT_TRUE(page > lastPage || (page == lastPage && sub == lastSub + 1));
                    lastPage = page;
                    lastSub = sub;
                    ++records;
                } else if (type == PKT_CHECK) {
                    ++checks;
                } else {
                    // Any frame that is neither a record nor the check frame is taken as an info
                    // frame, and it must come before every record.
                    EXPECT_EQ(records, 0u) << "info frames come first";
                    // The block runs from byte 8 up to the CRC, which accounts for the 10 bytes of
                    // framing.
                    EXPECT_EQ(length, InfoBlockSize(layout, type) + 10);
                    infoBlocks[type].assign(f + 8, f + length - 2);
                }
            });
        });
        // An empty walker means the stream ended on a frame boundary.
        EXPECT_TRUE(walker.Empty());
        EXPECT_EQ(total, layout.transferBytes);
        EXPECT_EQ(records, layout.records);
        // TransferFrames must count exactly the frames that StreamTransfer sends.
        EXPECT_EQ(frames, TransferFrames(profile).Count());
        EXPECT_EQ(checks, 1u);
        EXPECT_EQ(lastPage, 8190);
        EXPECT_EQ(lastSub, 13);
        for (size_t i = 0; i < layout.infoFrames; ++i)
            EXPECT_EQ(infoBlocks[layout.infoTypes[i]].size(), layout.infoBlockSizes[i]);

        // The 19-character serial is cut to its first 16 characters.
        EXPECT_EQ(Field(infoBlocks[id.deviceSn.type], id.deviceSn.offset, 16), "SN-0123456789ABC");
        EXPECT_EQ(Field(infoBlocks[id.vendorId.type], id.vendorId.offset, 8), Padded("V1", 8));
        EXPECT_EQ(Field(infoBlocks[id.userId.type], id.userId.offset, 8), Padded("U9", 8));
        EXPECT_EQ(Field(infoBlocks[id.patchFirmware.type], id.patchFirmware.offset, 12), Padded("FW1.2", 12));
    }
}

// The expected recording: info blocks in file order, then the records; the
// identity lands at the file offsets the client's tools rely on.
TEST(CradleExpectedFile, CompositionSizeAndComparison)
{
    const struct {
        int version;
        size_t snAt, vendorAt, userAt, firmwareAt, firstRecordAt;
    } cases[] = {{1, 38, 6, 192, 86, 326}, {2, 92, 158, 166, 146, 238}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        DeviceProfile profile;
        profile.version = c.version;
        profile.deviceSn = "ABC123";
        profile.vendorId = "V1";
        profile.userId = "U9";
        profile.patchFirmware = "FW9";
        const std::string path = "expected_v" + std::to_string(c.version) + ".bin";
        ASSERT_TRUE(WriteExpectedFile(profile, path));
        EXPECT_EQ(std::filesystem::file_size(path), Layout(c.version)->fileSize);

        // Reads only the info blocks and the first record.
        std::vector<uint8_t> head(c.firstRecordAt + kRecordSize);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
        std::fclose(f);
        EXPECT_EQ(Field(head, c.snAt, 16), Padded("ABC123", 16));
        EXPECT_EQ(Field(head, c.vendorAt, 8), Padded("V1", 8));
        EXPECT_EQ(Field(head, c.userAt, 8), Padded("U9", 8));
        EXPECT_EQ(Field(head, c.firmwareAt, 12), Padded("FW9", 12));
        uint8_t record[kRecordSize];
        FillRecord(profile, 0, record);
        EXPECT_EQ(std::memcmp(head.data() + c.firstRecordAt, record, kRecordSize), 0);

        std::string why;
        EXPECT_TRUE(FileMatchesExpected(profile, path, &why)) << why;

        // The same layout with another seed changes the records, so the comparison must fail.
        DeviceProfile other = profile;
        other.seed = 7;
        EXPECT_FALSE(FileMatchesExpected(other, path, &why));

        // One changed byte deep inside, then a truncated and an extended file.
        {
            std::FILE* rw = std::fopen(path.c_str(), "r+b");
            // Offset 20000000 is past both header regions and inside the records, so the changed
            // byte is record data.
            std::fseek(rw, 20000000, SEEK_SET);
            const int old = std::fgetc(rw);
            std::fseek(rw, 20000000, SEEK_SET);
            std::fputc(old ^ 0x40, rw);
            std::fclose(rw);
        }
        EXPECT_FALSE(FileMatchesExpected(profile, path, &why));
        // The reason string names the first differing offset.
        EXPECT_EQ(why, "first difference at offset 20000000");
        // Rewrites a good file before the size checks, so only the length differs in them.
        ASSERT_TRUE(WriteExpectedFile(profile, path));
        std::filesystem::resize_file(path, Layout(c.version)->fileSize - 1);
        EXPECT_FALSE(FileMatchesExpected(profile, path, &why));
        std::filesystem::resize_file(path, Layout(c.version)->fileSize + 1);
        EXPECT_FALSE(FileMatchesExpected(profile, path, &why));
        std::filesystem::remove(path);
    }
}

TEST(CradleHostDecoder, FindsCommandsInNoiseSplitAndDamagedStreams)
{
    std::vector<uint8_t> stream = {0x00, 0x13, 0xAA, 0x01};  // noise, a stray start byte
    auto append = [&](const std::vector<uint8_t>& f) { stream.insert(stream.end(), f.begin(), f.end()); };
    // At the stray start byte, the next two bytes read as length 0xAA01, far beyond any frame. The
    // decoder must drop that candidate rather than wait for it, or this connect frame would be
    // lost.
    append(Frame(CMD_CONNECT, {1}));

    // A resend map whose bitmap half has pages 102, 4408 and 8190 marked.
    uint8_t bitmap[kPageBitmapSize] = {};
    // The test expects byte 0 value 0x03 to read as device and user info set and ext1 clear. Page
    // p is bit p % 8 of byte p / 8 - 1, so page 102 is bit 6 of byte 11 and page 4408 is bit 0 of
    // byte 550.
    bitmap[0] = 0x03;
    bitmap[11] |= 1 << 6;
    bitmap[550] |= 1 << 0;
    bitmap[1022] |= 1 << 6;
    // The map goes out as two frames, each holding its part number and then half of the bitmap.
    for (uint8_t part : {0, 1}) {
        std::vector<uint8_t> payload(1 + kResendPartSize);
        payload[0] = part;
        std::memcpy(payload.data() + 1, bitmap + part * kResendPartSize, kResendPartSize);
        append(Frame(CMD_RESEND_MAP, payload));
    }
    // A damaged start frame with a good upload-done frame inside its span.
    auto damaged = Frame(CMD_START_UPLOAD, {1});
    // The flip breaks the start frame's CRC. The 6-byte upload-done frame then sits at bytes 5 to
    // 10, inside the 7 bytes the damaged header claims. The decoder must reject the outer
    // candidate, resume past its start byte and find the inner frame; the two leftover CRC bytes
    // then become noise.
    damaged[4] ^= 0x10;
    damaged.insert(damaged.begin() + 5, {0xAA, 0x06, 0x00, 0xA5, 0x32, 0xD5});
    append(damaged);
    append(Frame(CMD_START_UPLOAD, {1}));
    append(Frame(CMD_CONNECT, {0}));

    // Feeding one byte at a time, 7 at a time and all at once checks that frames cut across Feed
    // calls decode the same.
    for (size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        HostCommandDecoder decoder;
        std::vector<HostCommand> got;
        uint8_t merged[kPageBitmapSize] = {};
        for (size_t at = 0; at < stream.size(); at += piece) {
            decoder.Feed(stream.data() + at, std::min(piece, stream.size() - at), [&](const HostCommand& c) {
                got.push_back(c);
                // Each resend part arrives with its part number in argument and its half in
                // bitmapPart, which is copied into merged at that part's offset.
                if (c.type == CMD_RESEND_MAP && c.bitmapPart)
                    std::memcpy(merged + c.argument * kResendPartSize, c.bitmapPart, kResendPartSize);
            });
        }
        // Six commands are expected because the damaged start frame yields none.
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0].type, CMD_CONNECT);
        EXPECT_EQ(got[0].argument, 1);
        EXPECT_EQ(got[1].type, CMD_RESEND_MAP);
        EXPECT_EQ(got[1].argument, 0);
        // 557 is the whole frame: 6 bytes of framing, the part byte and 550 bitmap bytes.
        EXPECT_EQ(got[1].length, 557);
        EXPECT_EQ(got[2].argument, 1);
        EXPECT_EQ(got[3].type, CMD_UPLOAD_DONE);
        EXPECT_EQ(got[4].type, CMD_START_UPLOAD);
        EXPECT_EQ(got[5].type, CMD_CONNECT);
        EXPECT_EQ(got[5].argument, 0);

        EXPECT_TRUE(BitmapHasInfo(merged, PKT_DEVICE_INFO));
        EXPECT_TRUE(BitmapHasInfo(merged, PKT_USER_INFO));
        EXPECT_FALSE(BitmapHasInfo(merged, PKT_INFO_EXT1));
        for (int page : {102, 4408, 8190})
            EXPECT_TRUE(BitmapHasPage(merged, page)) << page;
        // Neighbouring pages must stay clear, so an off-by-one in the bit mapping fails.
        for (int page : {100, 101, 103, 4407, 4409, 8189})
            EXPECT_FALSE(BitmapHasPage(merged, page)) << page;
    }
}
