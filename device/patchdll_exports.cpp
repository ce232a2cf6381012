#include "device/lodravin.h"

#include <cstring>

extern "C" int PatchDll_GetDllVersion(char* out)
{
    static const char kVersion[] = "V02.02";
    std::memcpy(out, kVersion, sizeof kVersion);
    return sizeof kVersion;
}
