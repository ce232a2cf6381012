// The exported C boundary: each function forwards into the core and lets no
// exception cross into the host.
#include "device/lodravin.h"

#include "device/dll_api.h"

namespace {

// Runs one call into the core and turns an exception of any type into -1, so the host sees only
// the ordinary failure value; being noexcept, nothing gets past it.
template <typename F>
int Guarded(F&& call) noexcept
{
    try {
        // The core's result passes through unchanged: 0, -1, a copied width such as 7, or an errno
        // value.
        return call();
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

int PatchDll_CloseComPort(void)
{
    return Guarded([] { return lodravin::CloseComPort(); });
}
int PatchDll_CloseLog(void)
{
    return Guarded([] { return lodravin::CloseLog(); });
}
int PatchDll_GePatchFirmware(char* out)
{
    return Guarded([&] { return lodravin::GetPatchFirmware(out); });
}
int PatchDll_GetChargerFirmware(char* out)
{
    return Guarded([&] { return lodravin::GetChargerFirmware(out); });
}
int PatchDll_GetChargerStatus(int* bOnCharge, int* bPaired)
{
    // Both output pointers are handed on as they are; Guarded adds no check of them.
    return Guarded([&] { return lodravin::GetChargerStatus(bOnCharge, bPaired); });
}
int PatchDll_GetDeviceSN(char* out)
{
    return Guarded([&] { return lodravin::GetDeviceSN(out); });
}
int PatchDll_GetDllVersion(char* out)
{
    return Guarded([&] { return lodravin::GetDllVersion(out); });
}
int PatchDll_GetPatchStatus(void)
{
    return Guarded([] { return lodravin::GetPatchStatus(); });
}
int PatchDll_GetPower(void)
{
    return Guarded([] { return lodravin::GetPower(); });
}
int PatchDll_GetProgress(void)
{
    return Guarded([] { return lodravin::GetProgress(); });
}
int PatchDll_GetState(void)
{
    return Guarded([] { return lodravin::GetState(); });
}
int PatchDll_GetUserID(char* out)
{
    return Guarded([&] { return lodravin::GetUserID(out); });
}
int PatchDll_GetVendorID(char* out)
{
    return Guarded([&] { return lodravin::GetVendorID(out); });
}
int PatchDll_Init(void)
{
    return Guarded([] { return lodravin::Init(); });
}
// Captures by reference so the host's name and baud rate reach the core unchanged; the lambda runs
// at once inside Guarded, so the references never outlive the call.
int PatchDll_OpenComPort(const char* portName, int baudRate)
{
    return Guarded([&] { return lodravin::OpenComPort(portName, baudRate); });
}
int PatchDll_Release(void)
{
    return Guarded([] { return lodravin::Release(); });
}
int PatchDll_StartReceive(void)
{
    return Guarded([] { return lodravin::StartReceive(); });
}
// An exception here also yields -1, the same value the core gives while a save runs.
int PatchDll_StopReceive(void)
{
    return Guarded([] { return lodravin::StopReceive(); });
}

}  // extern "C"
