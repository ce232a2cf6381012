#include <cstdio>

#include "device/lodravin.h"

int main()
{
    char version[260] = {};
    PatchDll_GetDllVersion(version);
    std::printf("Tolvan: device library %s\n", version);
    return 0;
}
