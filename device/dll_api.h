#pragma once
// The library's core behind the exported PatchDll_ functions: the same
// operations and results, callable from C++. See device/lodravin.h.

namespace lodravin {

int CloseComPort();
int CloseLog();
int GetPatchFirmware(char* out);
int GetChargerFirmware(char* out);
int GetChargerStatus(int* onCharge, int* paired);
int GetDeviceSN(char* out);
int GetDllVersion(char* out);
int GetPatchStatus();
int GetPower();
int GetProgress();
int GetState();
int GetUserID(char* out);
int GetVendorID(char* out);
int Init();
int OpenComPort(const char* portName, int baudRate);
int Release();
int StartReceive();
int StopReceive();

}  // namespace lodravin
