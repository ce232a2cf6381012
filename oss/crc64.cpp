#include "oss/crc64.h"

#include <lzma.h>

namespace oss {

// liblzma's CRC-64 is this very variant (it is the .xz format's check), and
// its sliced tables run several times faster than a byte-wise loop.
std::uint64_t crc64_ecma(std::uint64_t crc, const void* data, std::size_t size)
{
    return lzma_crc64(static_cast<const std::uint8_t*>(data), size, crc);
}

}  // namespace oss
