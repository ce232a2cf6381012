#pragma once
// The device library's exported interface: plain C functions over one
// process-wide connection to the cradle. Every function returns 0 on success
// and -1 on failure or for a value not yet available; getters with a buffer
// copy exactly the field's width (no terminator is added) and return it, and
// leave the buffer untouched when they return -1. All calls come from one
// host thread. Connection states (PatchDll_GetState): 0 closed, 1 port open,
// 2 device information ready, 3 receive started, 4 receiving, 5 saving,
// 6 recording file written.

#if defined(LODRAVIN_BUILDING)
#define LODRAVIN_API __attribute__((visibility("default")))
#else
#define LODRAVIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Queues the disconnect command, sets state 0, closes the port. 0.
LODRAVIN_API int PatchDll_CloseComPort(void);
// Switches the diagnostic log off for the rest of the process. 0.
LODRAVIN_API int PatchDll_CloseLog(void);
// 12 bytes of patch firmware; -1 below state 2.
LODRAVIN_API int PatchDll_GePatchFirmware(char* out);
// 12 bytes of charger firmware; -1 below state 1 or before the charger reported it.
LODRAVIN_API int PatchDll_GetChargerFirmware(char* out);
// Writes the charging and paired flags; 0, or -1 below state 1.
LODRAVIN_API int PatchDll_GetChargerStatus(int* bOnCharge, int* bPaired);
// 16 bytes of serial number; -1 below state 2.
LODRAVIN_API int PatchDll_GetDeviceSN(char* out);
// Copies the version text "V02.02" with its NUL; 7, in every state.
LODRAVIN_API int PatchDll_GetDllVersion(char* out);
// The patch status word; -1 below state 2.
LODRAVIN_API int PatchDll_GetPatchStatus(void);
// The battery value 0..255; -1 below state 2.
LODRAVIN_API int PatchDll_GetPower(void);
// Transfer progress in 1/10000; -1 below state 4.
LODRAVIN_API int PatchDll_GetProgress(void);
// The connection state 0..6.
LODRAVIN_API int PatchDll_GetState(void);
// 8 bytes of user identifier; -1 below state 2.
LODRAVIN_API int PatchDll_GetUserID(char* out);
// 8 bytes of vendor identifier; -1 below state 2.
LODRAVIN_API int PatchDll_GetVendorID(char* out);
// Resets the transfer data, starts the parse thread, sets state 0. 0.
LODRAVIN_API int PatchDll_Init(void);
// Opens the log (emptied) and the port (only at 3000000 baud), sends the
// connect command, state 1. 0 opened, -1 failed (reason in the log).
LODRAVIN_API int PatchDll_OpenComPort(const char* portName, int baudRate);
// Stops the parse thread, closes the log, empties the record stores. 0.
LODRAVIN_API int PatchDll_Release(void);
// Starts a transfer (state 3). 0, or -1 refused: no data version, state below
// 2, or a recording still being saved.
LODRAVIN_API int PatchDll_StartReceive(void);
// Does nothing. 0.
LODRAVIN_API int PatchDll_StopReceive(void);

#ifdef __cplusplus
}
#endif
