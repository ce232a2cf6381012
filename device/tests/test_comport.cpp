// The serial link's transmit ring and its portable checks; no port is opened.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/comport.h"
#include "device/dll_log.h"
#include "device/tests/device_harness.h"

namespace {

std::vector<uint8_t> Burst(uint8_t tag, size_t size)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(tag + i);
    return out;
}

TEST(TxRing, RefusesWhatItCannotHoldWhole)
{
    harness::TakeTx();
    uint8_t buf[8];
    EXPECT_EQ(ComPort_TakeTx(buf, sizeof buf), 0u);
    EXPECT_EQ(ComPort_TakeTx(nullptr, 8), 0u);
    EXPECT_EQ(ComPort_Send(nullptr, 7), 0u);
    const auto big = Burst(1, 4193);
    EXPECT_EQ(ComPort_Send(big.data(), 4193), 0u);
    EXPECT_EQ(ComPort_TakeTx(buf, 4193), 0u);
    EXPECT_TRUE(harness::TakeTx().empty());

    // At most 4191 bytes can be pending; a burst that does not fit beside
    // them is refused whole and overwrites nothing.
    const auto a = Burst(10, 3342);  // the largest burst: six resend maps
    const auto b = Burst(50, 849);
    const auto c = Burst(90, 1);
    EXPECT_EQ(ComPort_Send(a.data(), a.size()), a.size());
    EXPECT_EQ(ComPort_Send(b.data(), b.size()), b.size());
    EXPECT_EQ(ComPort_Send(c.data(), c.size()), 0u);
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(harness::TakeTx(), expected);

    // Taking in small pieces across the ring's end keeps the order.
    for (int round = 0; round < 5; ++round) {
        const auto d = Burst(static_cast<uint8_t>(round), 3000);
        ASSERT_EQ(ComPort_Send(d.data(), d.size()), d.size());
        std::vector<uint8_t> got;
        uint8_t piece[600];
        while (const unsigned n = ComPort_TakeTx(piece, sizeof piece))
            got.insert(got.end(), piece, piece + n);
        EXPECT_EQ(got, d);
    }
}

TEST(TxRing, TwoProducersNeverInterleaveAFrame)
{
    harness::TakeTx();
    constexpr int kFrames = 2000;
    // Each producer sends frames of its own tag; a frame is tag, sequence
    // (two bytes) and a fill of the tag.
    auto producer = [](uint8_t tag, size_t size) {
        for (int seq = 0; seq < kFrames;) {
            std::vector<uint8_t> frame(size, tag);
            frame[1] = static_cast<uint8_t>(seq & 0xFF);
            frame[2] = static_cast<uint8_t>(seq >> 8);
            if (ComPort_Send(frame.data(), static_cast<unsigned>(frame.size())) == frame.size())
                ++seq;
            else
                std::this_thread::yield();
        }
    };
    std::thread host(producer, uint8_t{0xA0}, 7);
    std::thread parser(producer, uint8_t{0xA4}, 557);
    std::vector<uint8_t> wire;
    const size_t total = kFrames * (7 + 557);
    uint8_t piece[600];
    while (wire.size() < total) {
        const unsigned n = ComPort_TakeTx(piece, sizeof piece);
        wire.insert(wire.end(), piece, piece + n);
        if (n == 0)
            std::this_thread::yield();
    }
    host.join();
    parser.join();
    int next[2] = {0, 0};
    for (size_t at = 0; at < wire.size();) {
        const uint8_t tag = wire[at];
        ASSERT_TRUE(tag == 0xA0 || tag == 0xA4) << at;
        const size_t size = tag == 0xA0 ? 7 : 557;
        const int seq = wire[at + 1] | (wire[at + 2] << 8);
        int& expected = next[tag == 0xA4];
        ASSERT_EQ(seq, expected) << at;
        ++expected;
        for (size_t i = 3; i < size; ++i)
            ASSERT_EQ(wire[at + i], tag) << at + i;
        at += size;
    }
    EXPECT_EQ(next[0], kFrames);
    EXPECT_EQ(next[1], kFrames);
}

TEST(ComPortLink, OpeningFailsWithItsReasonAndClosingAlwaysSucceeds)
{
    Log_Open();
    EXPECT_EQ(ComPort_Open("ttyUSB0", 115200), 0);
    EXPECT_EQ(ComPort_Open("ttyUSB0", 3000000), 0);
    EXPECT_EQ(ComPort_Close(), 1);
    EXPECT_EQ(ComPort_Close(), 1);
    Log_Close();
    EXPECT_EQ(harness::ReadFile(Log_FilePath()).find("ComPort Error:baudrate is 115200\r\n"), 23u);
}

}  // namespace
