/*
 * Starts logging and prints the device library's version string to standard output.
 */
#include <cstdio>

#include "client/client_log.h"
#include "device/lodravin.h"

int main()
{
    InitLog(L"");
    char version[260] = {};
    PatchDll_GetDllVersion(version);
    std::printf("Tolvan: device library %s\n", version);
    return 0;
}
