#pragma once
// The device library's exported interface: plain C functions over one
// process-wide connection to the cradle. Every function returns 0 on success
// and -1 on failure or for a value not yet available; getters with a buffer
// copy exactly the field's width (no terminator is added) and return it, and
// leave the buffer untouched when they return -1. All calls come from one
// host thread. PatchDll_GetState gives one of the LODRAVIN_STATE_ values.
//
// A port that hangs up (the cradle unplugged) or keeps failing ends the link
// in any state: the library logs why and goes to state 0, as after
// PatchDll_CloseComPort, once the bytes that arrived before are handled; the
// host then closes the port or opens another.
//
// The patch is told that its recording arrived before the file is written,
// so a save that fails never discards the recording: it waits in memory (one
// at most; it lives in the record stores, which cost nothing more) and its
// partly written BinData/<name>.bin.part stays on disk. Meanwhile no other
// recording is taken: PatchDll_StartReceive tries the save again instead of
// starting a transfer, and PatchDll_CloseComPort and PatchDll_Release try it
// once more. PatchDll_StopReceive tells how the last recording stands. Once
// the save succeeds the file has its recording name and the state 5 becomes
// 6 (a state that the link changed meanwhile stays).
//
// When the host releases the library or the process exits while the
// recording still waits, it is written whole into the installation's rescue
// place, lodravin/rescued/<id>/ in the user's data folder ($XDG_DATA_HOME,
// else ~/.local/share; <id> stands for the program folder, which the place's
// program-folder file names), and the .part that its save attempts wrote
// into BinData/ is removed. PatchDll_Init, and every save that succeeds,
// moves the recordings of its own installation's place into BinData/, and
// removes a partial rescue (*.part) that a killed program left there. The
// place is used only when each of its folders is this user's, open to
// nobody else and no link; only files of this user with one name and a
// recording's length are moved in. A recording that cannot be rescued
// either is given up. What became of a recording that had to wait (saved at
// last, rescued and where, moved in, given up) is said on standard error and
// in recordings.log in the rescue place, also after PatchDll_CloseLog, which
// switches off only the library's log. One whose process is killed outright
// or crashes before it is saved or rescued is lost unsaid. A .part file
// that the library did not write itself is never written to or deleted; the
// .part of a recording given up stays in BinData/.

#if defined(LODRAVIN_BUILDING)
#define LODRAVIN_API __attribute__((visibility("default")))
#else
#define LODRAVIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Connection states, as PatchDll_GetState returns them.
enum LodravinState {
    LODRAVIN_STATE_CLOSED = 0,
    LODRAVIN_STATE_PORT_OPEN = 1,
    LODRAVIN_STATE_INFO_READY = 2,
    LODRAVIN_STATE_RECEIVE_STARTED = 3,
    LODRAVIN_STATE_RECEIVING = 4,
    LODRAVIN_STATE_SAVING = 5,
    // The recording file is written.
    LODRAVIN_STATE_SAVED = 6
};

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
// Resets the transfer data (not the records of a recording that waits
// unsaved), starts the parse thread, sets state 0, moves in the recordings
// that this installation rescued. 0.
LODRAVIN_API int PatchDll_Init(void);
// Opens the log (emptied) and the port (only at 3000000 baud), sends the
// connect command, state 1. 0 opened, -1 failed (reason in the log).
LODRAVIN_API int PatchDll_OpenComPort(const char* portName, int baudRate);
// Stops the parse thread, waits for a running save, tries the save of a
// recording that waits unsaved a last time and else rescues it (or gives it
// up), closes the log, empties the record stores. 0.
LODRAVIN_API int PatchDll_Release(void);
// Starts a transfer (state 3). 0, or -1 refused: no data version, state below
// 2, a recording still being saved, or the port hung up. While a recording
// waits unsaved it starts its save again (in the background, in any state)
// instead, and returns -1.
LODRAVIN_API int PatchDll_StartReceive(void);
// Stops nothing; tells whether the last complete recording is safe. 0 when
// it is written (or there is none: every ordinary moment, transfers
// included); -1 while its save runs; otherwise a recording waits unsaved and
// the value is the errno of its last failed save (ENOSPC: the disk is full;
// EACCES, EPERM, EROFS: BinData/ cannot be written).
LODRAVIN_API int PatchDll_StopReceive(void);

#ifdef __cplusplus
}
#endif
