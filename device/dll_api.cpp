#include "device/dll_api.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device/comport.h"
#include "device/dll_log.h"
#include "device/proto.h"
#include "device/rec_file.h"

namespace lodravin {

namespace {

constexpr char kDllVersion[] = "V02.02";

// Copies one identity field while the state allows it; -1 leaves out alone.
int CopyIdentity(char* out, const uint8_t* field, int size, int minState, bool valid = true)
{
    DeviceSession& s = Session();
    if (s.nState.load() < minState || !valid)
        return -1;
    std::lock_guard<std::mutex> lock(s.IdentityLock);
    std::memcpy(out, field, static_cast<size_t>(size));
    return size;
}

int ValueFrom(int minState, const std::atomic<int>& value)
{
    return Session().nState.load() < minState ? -1 : value.load();
}

// The process ends without the host's release (exit() on the loss of the
// display, a host that never releases): a recording that waits unsaved gets
// its last chance here. Registered at the first PatchDll_Init, so it runs
// before the objects that the host made earlier are destroyed.
void LastChanceAtExit()
{
    try {
        Proto_LastChance();
    } catch (...) {
        // Nothing may escape into exit().
    }
}

std::once_flag g_atExitOnce;

}  // namespace

int CloseComPort()
{
    Proto_SendConnect(0);
    const int result = ComPort_Close() ? 0 : -1;
    Proto_RetrySave(false);  // a recording that waits unsaved is tried again
    return result;
}

int CloseLog() { return Log_Disable(); }

int GetPatchFirmware(char* out) { return CopyIdentity(out, Session().PatchFirmware, kFirmwareSize, STATE_INFO_READY); }

int GetChargerFirmware(char* out)
{
    DeviceSession& s = Session();
    return CopyIdentity(out, s.ChargerFirmware, kFirmwareSize, STATE_PORT_OPEN, s.bChargerFirmwareValid.load() != 0);
}

int GetChargerStatus(int* onCharge, int* paired)
{
    DeviceSession& s = Session();
    if (s.nState.load() < STATE_PORT_OPEN)
        return -1;
    *onCharge = s.bOnCharge.load();
    *paired = s.bPaired.load();
    return 0;
}

int GetDeviceSN(char* out) { return CopyIdentity(out, Session().DeviceSN, kSnSize, STATE_INFO_READY); }

int GetDllVersion(char* out)
{
    std::memcpy(out, kDllVersion, sizeof kDllVersion);
    return sizeof kDllVersion;
}

int GetPatchStatus() { return ValueFrom(STATE_INFO_READY, Session().nPatchStatus); }

int GetPower() { return ValueFrom(STATE_INFO_READY, Session().nPower); }

int GetProgress() { return ValueFrom(STATE_RECEIVING, Session().nProgress); }

int GetState() { return Session().nState.load(); }

int GetUserID(char* out) { return CopyIdentity(out, Session().UserID, kUserSize, STATE_INFO_READY); }

int GetVendorID(char* out) { return CopyIdentity(out, Session().VendorID, kVendorSize, STATE_INFO_READY); }

int Init()
{
    DeviceSession& s = Session();
    Dll_TakeProgramDir();
    std::call_once(g_atExitOnce, [] { std::atexit(&LastChanceAtExit); });
    Proto_ResetSession();
    s.bPaired.store(0);
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nState.store(STATE_CLOSED);
    Proto_StartParseThread();
    ComPort_SetRxCallback(&Proto_OnSerialData);
    ComPort_SetLinkLostCallback(&Proto_OnLinkLost);
    // Recordings rescued when an earlier run ended are listed by the host's
    // scan of BinData/ that follows.
    try {
        Rec_MoveRescued();
    } catch (...) {
        // They wait for the next chance.
    }
    return 0;
}

int OpenComPort(const char* portName, int baudRate)
{
    Log_Open();
    if (!ComPort_Open(portName, baudRate)) {
        Log_Close();
        return -1;
    }
    // A frame cut off when the port was last closed would otherwise take the
    // first bytes of the answer to this connect as its own rest, and could
    // hold the device information until more bytes come. The new port has
    // purged its stale input, and the patch only answers the command below.
    Proto_DropInput();
    Proto_SendConnect(1);
    return 0;
}

int Release()
{
    Proto_StopParseThread();
    // A running save logs its outcome when it ends: the log stays open
    // until then.
    Proto_LastChance();
    Log_Close();
    Proto_EmptyStores();
    return 0;
}

int StartReceive() { return Proto_StartReceive() ? 0 : -1; }

int StopReceive() { return Proto_SaveResult(); }

}  // namespace lodravin
