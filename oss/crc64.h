#ifndef OSS_CRC64_H
#define OSS_CRC64_H

#include <cstddef>
#include <cstdint>

namespace oss {

// CRC-64/ECMA-182 as the object service reports it ("crc64ecma"): reflected,
// polynomial 0xC96C5795D7870F42, initial value and final xor all ones.
// Continues from crc, the result of an earlier call (0 for the first), so a
// stream can be fed in pieces: crc64_ecma(crc64_ecma(0, a), b) = CRC of a+b.
std::uint64_t crc64_ecma(std::uint64_t crc, const void* data, std::size_t size);

}  // namespace oss

#endif
