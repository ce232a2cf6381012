// CRC-16 and the frame parser, pumped on the test's own thread: no parse
// thread runs in this binary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/proto.h"
#include "tools/cradle/frames.h"

namespace {

// One call of the parser's callback, with the frame's bytes copied out so they can be compared
// after parsing has moved on.
struct Handled {
    uint8_t type;
    std::vector<uint8_t> frame;
};

// A global because the callback is a plain function pointer with no context; SetUp clears it so
// each test sees only the frames it produced itself.
std::vector<Handled> g_handled;

void Capture(uint8_t type, int length, const uint8_t* frame)
{
    g_handled.push_back({type, std::vector<uint8_t>(frame, frame + length)});
}

void Push(const std::vector<uint8_t>& bytes)
{
    // Feeds bytes the way serial input arrives, cast to the char pointer and unsigned count that
    // Proto_OnSerialData takes; nothing is parsed until Pump runs.
    Proto_OnSerialData(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

void Pump()
{
    // Calls Proto_ParsePending until it reports nothing more handled, so one Pump drains every
    // complete frame already in the ring.
    while (Proto_ParsePending(&Capture) > 0) {}
}

std::vector<uint8_t> Frame(uint8_t type, std::vector<uint8_t> payload)
{
    // Sizes the buffer for the payload plus kFrameOverhead, then trims it to the length BuildFrame
    // returns; for example, a 293-byte payload gives the 299-byte frame checked below, so the
    // overhead is 6.
    std::vector<uint8_t> out(payload.size() + cradle::kFrameOverhead);
    out.resize(cradle::BuildFrame(type, payload.data(), payload.size(), out.data()));
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Parser : public ::testing::Test {
protected:
    void SetUp() override
    {
        Proto_ResetSession();  // no parse thread: runs here, empties the ring
        g_handled.clear();
    }
    // Drops the types so tests can compare whole frames in arrival order.
    std::vector<std::vector<uint8_t>> Frames() const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& h : g_handled)
            out.push_back(h.frame);
        return out;
    }
};

struct WorkedFrame {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

// Each frame carries its length in bytes 1 and 2, low byte first, and its type in byte 3; its last
// two bytes are the CRC, low byte first, so connect ends B8 30 for 0x30B8.
const std::vector<WorkedFrame> kWorked = {
    {"connect", {0xAA, 0x07, 0x00, 0xA0, 0x01, 0xB8, 0x30}, 0x30B8},
    {"disconnect", {0xAA, 0x07, 0x00, 0xA0, 0x00, 0x99, 0x20}, 0x2099},
    {"start", {0xAA, 0x07, 0x00, 0xA1, 0x01, 0x89, 0x03}, 0x0389},
    {"all received", {0xAA, 0x06, 0x00, 0xA5, 0x32, 0xD5}, 0xD532},
};

TEST(Crc16, WorkedFramesPassAndAnyChangedByteFails)
{
    for (const auto& w : kWorked) {
        SCOPED_TRACE(w.name);
        // The CRC covers every byte before its own two.
        const int body = static_cast<int>(w.bytes.size()) - 2;
        EXPECT_EQ(Proto_Crc16(w.bytes.data(), body), w.crc);
        for (size_t i = 0; i < w.bytes.size(); ++i) {
            // Every position is damaged with a one-bit change at the low end, one at the high end,
            // and all bits; this includes the two CRC bytes themselves.
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                std::vector<uint8_t> bad = w.bytes;
                bad[i] ^= flip;
                // The stored CRC is read from the damaged copy, so a change in either CRC byte
                // leaves the body's CRC unchanged but makes it differ from what is stored.
                const uint16_t stored = static_cast<uint16_t>(bad[body] | (bad[body + 1] << 8));
                EXPECT_NE(Proto_Crc16(bad.data(), body), stored) << "byte " << i;
            }
        }
    }
    // The published check value of CRC-16/XMODEM.
    const std::string check = "123456789";
    EXPECT_EQ(Proto_Crc16(reinterpret_cast<const unsigned char*>(check.data()), 9), 0x31C3);
}

TEST_F(Parser, WorkedFramesAreHandledWhole)
{
    for (const auto& w : kWorked)
        Push(w.bytes);
    Pump();
    ASSERT_EQ(g_handled.size(), kWorked.size());
    for (size_t i = 0; i < kWorked.size(); ++i) {
        EXPECT_EQ(g_handled[i].frame, kWorked[i].bytes);
        EXPECT_EQ(g_handled[i].type, kWorked[i].bytes[3]);
    }
}

TEST_F(Parser, NoiseBeforeAFrameIsSkipped)
{
    const auto frame = Frame(0x17, {0x55});
    // None of these noise bytes is 0xAA, though 0xA9 and 0xAB lie on either side of it.
    Push(Cat({{0x00, 0x01, 0x55, 0xFF, 0xA9, 0xAB, 0x7E}, frame}));
    Pump();
    EXPECT_EQ(Frames(), std::vector<std::vector<uint8_t>>{frame});
}

TEST_F(Parser, FrameWhoseLastCrcByteIsTheStartByteAndTheFrameAfterIt)
{
    std::vector<uint8_t> frame;
    // Searches payload values for the first whose frame ends in 0xAA, the high CRC byte; that
    // trailing byte must be handled as part of the frame and not as the start of the next one.
    for (int v = 0; v < 0x10000 && frame.empty(); ++v) {
        auto f = Frame(0x84, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        if (f.back() == 0xAA)
            frame = f;
    }
    // Fails if no value in the whole 16-bit range gives such a frame.
    ASSERT_FALSE(frame.empty());
    const auto next = Frame(0x17, {0x42});
    Push(Cat({frame, next}));
    Pump();
    EXPECT_EQ(Frames(), (std::vector<std::vector<uint8_t>>{frame, next}));
}

TEST_F(Parser, FrameSplitOverCallsAndFrameWrappingAtTheRingEnd)
{
    // A 292-byte payload gives a 298-byte frame, one below the largest length accepted.
    const auto frame = Frame(0x14, std::vector<uint8_t>(292, 0x5A));
    // Split into single bytes, pumping in between.
    for (uint8_t b : frame) {
        Push({b});
        Pump();
    }
    ASSERT_EQ(g_handled.size(), 1u);
    EXPECT_EQ(g_handled[0].frame, frame);

    // Move the ring so that the next frame starts 6 bytes before its end
    // and wraps.
    g_handled.clear();
    const unsigned wrapAt = kRxRingSize - 6;
    const unsigned at = Session().nRxWrite.load();
    // Pads with zeros until the write index reaches wrapAt; adding kRxRingSize before subtracting
    // keeps the unsigned count from underflowing when at is past wrapAt, and the modulo gives zero
    // bytes when at already equals wrapAt.
    Push(std::vector<uint8_t>((wrapAt + kRxRingSize - at) % kRxRingSize, 0x00));
    Pump();
    ASSERT_EQ(Session().nRxWrite.load(), wrapAt);
    // The first 3 bytes land before the ring's end and the other 295 wrap to its start; the write
    // index ending below wrapAt proves the wrap happened.
    Push(std::vector<uint8_t>(frame.begin(), frame.begin() + 3));
    Pump();
    Push(std::vector<uint8_t>(frame.begin() + 3, frame.end()));
    Pump();
    ASSERT_LT(Session().nRxWrite.load(), wrapAt);
    EXPECT_EQ(Frames(), std::vector<std::vector<uint8_t>>{frame});
}

TEST_F(Parser, TwoFramesInOneCallAreHandledInOrder)
{
    const auto a = Frame(0x84, {0x01, 0x02});
    const auto b = Frame(0x85, {0x02});
    Push(Cat({a, b}));
    Pump();
    EXPECT_EQ(Frames(), (std::vector<std::vector<uint8_t>>{a, b}));
}

TEST_F(Parser, Length300IsRejectedAnd299Accepted)
{
    const auto good = Frame(0x14, std::vector<uint8_t>(293, 0x11));
    ASSERT_EQ(good.size(), 299u);
    // A well-formed frame of 300 bytes with a correct CRC is still refused.
    auto tooLong = Frame(0x14, std::vector<uint8_t>(294, 0x22));
    ASSERT_EQ(tooLong.size(), 300u);
    // 300 is 0x012C, stored low byte first.
    ASSERT_EQ(tooLong[1], 0x2C);
    ASSERT_EQ(tooLong[2], 0x01);
    // The refused frame comes first, so rejecting it must not swallow the good frame behind it.
    Push(Cat({tooLong, good}));
    Pump();
    EXPECT_EQ(Frames(), std::vector<std::vector<uint8_t>>{good});
}

TEST_F(Parser, LengthsBelowSixAreRejectedAtOnce)
{
    const auto good = Frame(0x17, {0x33});
    // An empty payload already makes a 6-byte frame, so no shorter length can be valid.
    for (uint8_t length = 0; length < 6; ++length) {
        SCOPED_TRACE(static_cast<int>(length));
        g_handled.clear();
        // Only the header is sent: the parser has to give up on it at once, without waiting for
        // `length` more bytes.
        Push({0xAA, length, 0x00, 0x17});
        Pump();
        EXPECT_EQ(Session().nParseState, PARSE_HUNT);
        Proto_ResetSession();
        // The good frame follows the bad header directly: had the parser
        // collected `length` bytes or more for the candidate, it would lose it.
        Push(Cat({{0xAA, length, 0x00, 0x17}, good}));
        Pump();
        EXPECT_EQ(Frames(), std::vector<std::vector<uint8_t>>{good});
    }
}

TEST_F(Parser, GoodFrameInsideTheSpanOfADamagedOneIsFound)
{
    // A frame whose payload holds a complete good frame; damaging the outer
    // frame's CRC must not hide the inner one.
    const auto inner = Frame(0x17, {0x07});
    // The inner frame sits 8 bytes into the payload, and zeros pad the payload to 40 bytes.
    std::vector<uint8_t> payload(8, 0x00);
    payload.insert(payload.end(), inner.begin(), inner.end());
    payload.resize(40, 0x00);
    auto outer = Frame(0x14, payload);
    // Breaks the outer frame's CRC, so the parser has to rescan the outer frame's span instead of
    // skipping all of it.
    outer.back() ^= 0xFF;
    const auto after = Frame(0x84, {0x10, 0x00});
    Push(Cat({outer, after}));
    Pump();
    EXPECT_EQ(Frames(), (std::vector<std::vector<uint8_t>>{inner, after}));
}

TEST_F(Parser, AResetDropsAHalfCollectedFrameAndEverythingBeforeIt)
{
    const auto frame = Frame(0x17, {0x01});
    // The four header bytes are parsed, so the rest waits as a half-collected frame; the second
    // half is pushed but not pumped before the reset.
    Push(std::vector<uint8_t>(frame.begin(), frame.begin() + 4));
    Pump();
    Push(std::vector<uint8_t>(frame.begin() + 4, frame.end()));  // not yet parsed
    Proto_ResetSession();
    Pump();
    EXPECT_TRUE(g_handled.empty());
    Push(frame);
    Pump();
    EXPECT_EQ(Frames(), std::vector<std::vector<uint8_t>>{frame});
}

}  // namespace
