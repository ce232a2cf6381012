/*
 * Checks the table CRC-64 used for uploads against known values and against the test server's
 * bitwise CRC, also when data is fed in pieces as read_body does.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oss/crc64.h"
#include "tools/oss_server/oss_server.h"

namespace {

TEST(Crc64, KnownVectors)
{
    struct Case {
        std::string data;
        std::uint64_t crc;
    };
    // The empty input leaves the starting value 0 unchanged.
    const Case cases[] = {
        {"", 0}, {"123456789", 0x995DC9BBDF1939FAULL},  // the variant's check value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oss::crc64_ecma(0, c.data.data(), c.data.size()), c.crc) << c.data;
        EXPECT_EQ(ossserver::crc64_bitwise(c.data.data(), c.data.size()), c.crc) << c.data;
    }
}

// Fed in pieces of any size, the table CRC equals the bitwise one over the whole.
TEST(Crc64, PiecewiseEqualsWholeAndBitwise)
{
    // A fixed seed gives the same bytes every run; 100000 is no multiple of 7, 4096 or 65536, so
    // those runs end with a partial piece.
    std::mt19937 rng(7);
    std::vector<unsigned char> data(100000);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    const std::uint64_t whole = ossserver::crc64_bitwise(data.data(), data.size());
    for (std::size_t piece : {1u, 7u, 4096u, 65536u}) {
        std::uint64_t crc = 0;
        for (std::size_t at = 0; at < data.size(); at += piece)
            crc = oss::crc64_ecma(crc, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(crc, whole) << "piece " << piece;
    }
}

}  // namespace
