// The "-v" scan: any line (UTF-8) must give a value of at most the longest
// version, and a line without a value must stay unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text_codec.h"
#include "updater/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring original = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    std::wstring line = original;
    const std::wstring version = GetVersionArgument(line);
    if (version.size() > kMaxVersionLength || line.size() > original.size())
        std::abort();
    if (line.size() == original.size() && line != original)
        std::abort();
    return 0;
}
