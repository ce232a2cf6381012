// The version reply: any bytes must parse without fault, and only an offer
// may carry a package kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CUpdateInfo info;
    info.LoadReply(std::string(reinterpret_cast<const char*>(data), size));
    if (!info.NeedToBeUpdated && (info.UpdateType != 0 || !info.Version.empty()))
        std::abort();
    if (info.UpdateType < 0 || info.UpdateType > 2)
        std::abort();
    return 0;
}
