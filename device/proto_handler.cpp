// Frame handling: commands, packet store, completeness check, progress and
// the hand-off to the save thread.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "device/comport.h"
#include "device/dll_log.h"
#include "device/proto.h"
#include "device/rec_file.h"

void Proto_ResetStore();

namespace {

constexpr int kCrcSize = 2;
constexpr int kDataOffset = 8;  // after page and sub-index
constexpr int kUploadDoneRepeats = 3;
constexpr int kResendRepeats = 3;

// Writes the CRC over all but the last two bytes into those two bytes.
void SealFrame(uint8_t* frame, int length)
{
    const uint16_t crc = Proto_Crc16(frame, length - kCrcSize);
    frame[length - 2] = static_cast<uint8_t>(crc & 0xFF);
    frame[length - 1] = static_cast<uint8_t>(crc >> 8);
}

void WriteHead(uint8_t* frame, int length, uint8_t type)
{
    frame[0] = kFrameStart;
    frame[1] = static_cast<uint8_t>(length & 0xFF);
    frame[2] = static_cast<uint8_t>(length >> 8);
    frame[3] = type;
}

void SendCommand(uint8_t type, uint8_t argument)
{
    uint8_t frame[7];
    WriteHead(frame, sizeof frame, type);
    frame[4] = argument;
    SealFrame(frame, sizeof frame);
    ComPort_Send(frame, sizeof frame);
}

int FirstDataPage(int version) { return version == 2 ? kFirstDataPageV2 : kFirstDataPageV1; }

int RecordsOf(int version) { return version == 1 ? kRecordsV1 : version == 2 ? kRecordsV2 : 0; }

// The info block (or record) that a frame of this type carries in this data
// version; null with size 0 when such a frame is not stored.
struct Block {
    uint8_t* data;
    int size;
    int slot;  // InfoReceived index, -1 for a data record
};

Block BlockOf(DeviceSession& s, uint8_t type, int version)
{
    if (type == PKT_RTDATA && (version == 1 || version == 2))
        return {nullptr, kRecordSize, -1};
    if (version == 1) {
        if (type == PKT_DEVICE_INFO)
            return {s.InfoV1Device, kInfoV1DeviceSize, INFO_DEVICE};
        if (type == PKT_USER_INFO)
            return {s.InfoV1User, kInfoV1UserSize, INFO_USER};
    } else if (version == 2) {
        if (type == PKT_DEVICE_INFO)
            return {s.InfoV2Device, kInfoV2DeviceSize, INFO_DEVICE};
        if (type == PKT_USER_INFO)
            return {s.InfoV2User, kInfoV2UserSize, INFO_USER};
        if (type == PKT_INFO_EXT1)
            return {s.InfoV2Ext1, kInfoV2Ext1Size, INFO_EXT1};
        if (type == PKT_INFO_EXT2)
            return {s.InfoV2Ext2, kInfoV2Ext2Size, INFO_EXT2};
    }
    return {nullptr, 0, -1};
}

// The data-version rules, applied in order; the last that matches wins.
int VersionAfter(uint8_t type, int length, int version)
{
    const bool ext = type == PKT_INFO_EXT1 || type == PKT_INFO_EXT2;
    const bool deviceOrExt = type == PKT_DEVICE_INFO || ext;
    const bool info = deviceOrExt || type == PKT_USER_INFO;
    if (ext)
        version = 2;
    if (deviceOrExt && length == 64)
        version = 2;
    if (deviceOrExt && length == 196)
        version = 1;
    if (info && length == 106)
        version = 2;
    if (info && length == 150)
        version = 1;
    return version;
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void UpdateProgress(DeviceSession& s)
{
    const int version = s.nDataVersion.load();
    int total = s.nTotalFrames.load();
    if (version == 1)
        total = kTotalFramesV1;
    if (version == 2)
        total = kTotalFramesV2;
    s.nTotalFrames.store(total);
    int received = s.nReceivedFrames.load();
    const int missing = s.nMissingFrames.load();
    if (missing > 0) {
        received = total - missing;
        s.nMissingFrames.store(0);
    }
    ++received;
    s.nReceivedFrames.store(received);
    if (received > total)
        s.nProgress.store(kProgressOverCount);
    else if (total > 0 && received > 0)
        s.nProgress.store(static_cast<int>(received * static_cast<double>(kProgressFull) / total));
    else
        s.nProgress.store(0);
}

int HandleInfoOrData(DeviceSession& s, uint8_t type, int length, const uint8_t* frame)
{
    // A frame too short for its layout is dropped whole: nothing past its
    // end is read, and it decides nothing.
    if (length < kDataOffset + kCrcSize)
        return 0;
    const int version = VersionAfter(type, length, s.nDataVersion.load());
    if (length < kDataOffset + BlockOf(s, type, version).size + kCrcSize)
        return 0;
    s.nDataVersion.store(version);

    const int page = Word(frame + 4);
    const int subIndex = Word(frame + 6);
    Log_WriteValues(type, page, subIndex);
    if (Proto_SaveInProgress() || page > kLastDataPage || subIndex >= kRecordsPerPage)
        return 0;
    // The records of a recording that waits unsaved are never overwritten.
    if (type == PKT_RTDATA && (page < FirstDataPage(version) || s.bRecordHeld.load()))
        return 0;
    int expected = STATE_RECEIVE_STARTED;
    s.nState.compare_exchange_strong(expected, STATE_RECEIVING);
    Proto_StorePacket(type, frame, length, page, subIndex);
    if (s.bReceiving.load())
        UpdateProgress(s);
    return 0;
}

void SendResendMaps(DeviceSession& s)
{
    for (int part = 0; part < 2; ++part) {
        uint8_t* frame = s.ResendMapFrame[part];
        frame[4] = static_cast<uint8_t>(part);
        std::memcpy(frame + 5, s.PageBitmap + part * kResendMapHalf, kResendMapHalf);
        SealFrame(frame, kResendMapLength);
    }
    for (int i = 0; i < kResendRepeats; ++i)
        for (int part = 0; part < 2; ++part)
            ComPort_Send(s.ResendMapFrame[part], kResendMapLength);
}

void HandleCheck(DeviceSession& s)
{
    // While a recording waits unsaved no other can be acknowledged: its
    // store could not take it.
    if (Proto_SaveInProgress() || s.bRecordHeld.load())
        return;
    Log_WriteLine("Check Packets");
    if (Proto_CheckPackets()) {
        for (int i = 0; i < kUploadDoneRepeats; ++i)
            ComPort_Send(s.UploadDoneFrame, sizeof s.UploadDoneFrame);
        Proto_BeginSave();
    } else {
        SendResendMaps(s);
    }
}

}  // namespace

int Proto_HandleFrame(uint8_t type, int length, const uint8_t* frame)
{
    DeviceSession& s = Session();
    switch (type) {
    case PKT_DEVICE_INFO:
    case PKT_USER_INFO:
    case PKT_RTDATA:
    case PKT_INFO_EXT1:
    case PKT_INFO_EXT2:
        return HandleInfoOrData(s, type, length, frame);
    case PKT_POWER: {
        if (length < 5 + kCrcSize)
            return 0;
        s.nPower.store(frame[4]);
        s.bPaired.store(1);
        Log_WriteValues(type, frame[4], s.nState.load());
        const uint8_t bits = static_cast<uint8_t>(s.nInfoBits.fetch_or(4) | 4);
        int expected = STATE_PORT_OPEN;
        if (bits == 7)
            s.nState.compare_exchange_strong(expected, STATE_INFO_READY);
        return 0;
    }
    case PKT_CHECK:
        HandleCheck(s);
        return 0;
    case PKT_PATCH_STATUS:
        if (length < 6 + kCrcSize)
            return 0;
        s.nPatchStatus.store(Word(frame + 4));
        Log_WriteValues(type, Word(frame + 4), s.nDataVersion.load());
        return 0;
    case PKT_CHARGER_STATUS:
        if (length < 5 + kCrcSize)
            return 0;
        Log_WriteValues(type, frame[4], s.nState.load());
        if (frame[4] & 0x02) {
            s.bOnCharge.store(1);
        } else {
            s.bPaired.store(0);
            s.bOnCharge.store(0);
            s.nProgress.store(0);
            s.nState.store(STATE_PORT_OPEN);
            s.nDataVersion.store(0);
        }
        return 0;
    case PKT_CHARGER_FIRMWARE: {
        if (length < 4 + kFirmwareSize + kCrcSize)
            return 0;
        std::lock_guard<std::mutex> lock(s.IdentityLock);
        std::memcpy(s.ChargerFirmware, frame + 4, kFirmwareSize);
        s.bChargerFirmwareValid.store(1);
        return 0;
    }
    default:
        return 0;
    }
}

int Proto_StorePacket(uint8_t type, const uint8_t* frame, int length, int page, int subIndex)
{
    DeviceSession& s = Session();
    const int version = s.nDataVersion.load();
    const Block block = BlockOf(s, type, version);
    if (block.size == 0 || length < kDataOffset + block.size + kCrcSize)
        return 1;
    const uint8_t* payload = frame + kDataOffset;
    const bool receiving = s.bReceiving.load() != 0;

    if (type == PKT_RTDATA) {
        const int index = (page - FirstDataPage(version)) * kRecordsPerPage + subIndex;
        const int stored = version == 1 ? s.nRecordsV1 : s.nRecordsV2;
        if (index < 0 || index >= stored)
            return 1;  // stores emptied by a release
        uint8_t* store = version == 1 ? s.RecordStoreV1.data() : s.RecordStoreV2.data();
        std::memcpy(store + static_cast<size_t>(index) * kRecordSize, payload, kRecordSize);
        if (receiving)
            s.ReceivedFlags[index] = 1;
        return 1;
    }

    std::memcpy(block.data, payload, static_cast<size_t>(block.size));
    if (receiving)
        s.InfoReceived[block.slot] = 1;
    if (type == PKT_DEVICE_INFO || type == PKT_USER_INFO) {
        std::lock_guard<std::mutex> lock(s.IdentityLock);
        if (version == 1 && type == PKT_DEVICE_INFO) {
            std::memcpy(s.DeviceSN, payload + 38, kSnSize);
            std::memcpy(s.VendorID, payload + 6, kVendorSize);
            std::memcpy(s.PatchFirmware, payload + 86, kFirmwareSize);
        } else if (version == 1) {
            std::memcpy(s.UserID, payload + 6, kUserSize);
        } else if (type == PKT_DEVICE_INFO) {
            std::memcpy(s.DeviceSN, payload + 4, kSnSize);
        } else {
            std::memcpy(s.PatchFirmware, payload + 4, kFirmwareSize);
            std::memcpy(s.VendorID, payload + 16, kVendorSize);
            std::memcpy(s.UserID, payload + 24, kUserSize);
        }
        s.nInfoBits.fetch_or(type == PKT_DEVICE_INFO ? 1 : 2);
    }
    return 1;
}

int Proto_CheckPackets()
{
    DeviceSession& s = Session();
    const int version = s.nDataVersion.load();
    int missing = 0;
    const int infoFrames = version == 2 ? 4 : 2;
    for (int slot = 0; slot < infoFrames; ++slot) {
        if (s.InfoReceived[slot])
            s.PageBitmap[0] |= static_cast<uint8_t>(1u << slot);
        else
            ++missing;
    }
    const int pages = RecordsOf(version) / kRecordsPerPage;
    const int firstPage = FirstDataPage(version);
    for (int group = 0; group < pages; ++group) {
        const uint8_t* flags = s.ReceivedFlags + group * kRecordsPerPage;
        bool whole = true;
        for (int i = 0; i < kRecordsPerPage; ++i)
            whole = whole && flags[i];
        if (whole) {
            const int page = firstPage + group;
            s.PageBitmap[page / 8 - 1] |= static_cast<uint8_t>(1u << (page % 8));
        } else {
            missing += kRecordsPerPage;
        }
    }
    s.nMissingFrames.store(missing);
    s.nCheckedVersion = version;
    // Without a data version there is no recording to save, only info blocks.
    return missing == 0 && version != 0 ? 1 : 0;
}

namespace {

void TakeInfo(SaveJob& job, const uint8_t* block, int size)
{
    std::memcpy(job.Info + job.nInfoSize, block, static_cast<size_t>(size));
    job.nInfoSize += size;
}

void SaveThreadMain()
{
    pthread_setname_np(pthread_self(), "ldv-save");
    Rec_SaveThreadProc();
}

// Starts a save thread for the job; when none can be started (no thread, no
// memory for one, whatever was thrown) the recording waits unsaved, as after
// a failed save, and the count of running saves is as it was before.
void StartSaveThread(DeviceSession& s)
{
    const char* why = nullptr;
    int error = 0;
    try {
        std::thread(&SaveThreadMain).detach();
        return;
    } catch (const std::system_error& e) {
        why = e.what();
        error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc& e) {
        why = e.what();
        error = ENOMEM;
    } catch (const std::exception& e) {
        why = e.what();
        error = EAGAIN;
    } catch (...) {
        why = "unknown exception";
        error = EAGAIN;
    }
    // Memory may be short: the line is assembled without allocating.
    char line[260] = {};
    std::snprintf(line, sizeof line, "Save File Error : %s", why);
    Log_WriteLine(line);
    s.nSaveError.store(error);
    s.bRecordHeld.store(1);
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nSaveThreads.fetch_sub(1);
}

}  // namespace

void Proto_BeginSave()
{
    DeviceSession& s = Session();
    SaveJob& job = s.Job;
    Rec_ForgetPart();
    job = SaveJob{};
    job.nVersion = s.nCheckedVersion;
    if (job.nVersion == 1) {
        TakeInfo(job, s.InfoV1Device, kInfoV1DeviceSize);
        TakeInfo(job, s.InfoV1User, kInfoV1UserSize);
    } else if (job.nVersion == 2) {
        TakeInfo(job, s.InfoV2Ext2, kInfoV2Ext2Size);
        TakeInfo(job, s.InfoV2Ext1, kInfoV2Ext1Size);
        TakeInfo(job, s.InfoV2Device, kInfoV2DeviceSize);
        TakeInfo(job, s.InfoV2User, kInfoV2UserSize);
    }
    {
        std::lock_guard<std::mutex> lock(s.IdentityLock);
        std::memcpy(job.DeviceSN, s.DeviceSN, sizeof job.DeviceSN);
        std::memcpy(job.VendorID, s.VendorID, sizeof job.VendorID);
        std::memcpy(job.UserID, s.UserID, sizeof job.UserID);
    }
    s.nSaveThreads.fetch_add(1);
    s.bSaving.store(1);
    // Only now the state says saving: a host that sees it also sees the save
    // running, never a recording taken for written before its save began.
    s.nState.store(STATE_SAVING);
    Log_WriteLine("Begin Save File");
    StartSaveThread(s);
}

bool Proto_RetrySave(bool wait)
{
    DeviceSession& s = Session();
    if (!s.bRecordHeld.load() || s.nSaveThreads.load() > 0)
        return false;
    s.nSaveThreads.fetch_add(1);
    Log_WriteLine("Begin Save File");
    if (wait)
        Rec_SaveThreadProc();
    else
        StartSaveThread(s);
    return true;
}

void Proto_LastChance()
{
    DeviceSession& s = Session();
    Proto_WaitForSave();
    if (!s.bRecordHeld.load())
        return;
    Proto_RetrySave(true);
    if (s.bRecordHeld.load() && !Rec_Rescue())
        Rec_GiveUp();
}

int Proto_SaveResult()
{
    DeviceSession& s = Session();
    if (Proto_SaveInProgress())
        return -1;
    return s.bRecordHeld.load() ? s.nSaveError.load() : 0;
}

void Proto_OnLinkLost()
{
    DeviceSession& s = Session();
    // Every byte that came before the hang-up is handled first: a frame
    // still in the ring could otherwise move the state on after it. The
    // parser signals each pass; the time-out bounds a wait that shares the
    // signal with a read thread waiting for room.
    s.RxDrained.WaitFor(
        [&s] { return s.nRxRead.load() == s.nRxWrite.load() || !s.bParseAlive.load() || !s.bComRunning.load(); },
        std::chrono::milliseconds(2000));
    if (!s.bComRunning.load())
        return;  // the host closed or reopened the port meanwhile
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nState.store(STATE_CLOSED);
    s.nDataVersion.store(0);
}

// Runs where Proto_ResetSession decides: never beside frame handling.
void Proto_ResetStore()
{
    DeviceSession& s = Session();
    for (int part = 0; part < 2; ++part) {
        std::memset(s.ResendMapFrame[part], 0, kResendMapLength);
        WriteHead(s.ResendMapFrame[part], kResendMapLength, CMD_RESEND_MAP);
    }
    s.nReceivedFrames.store(0);
    s.nMissingFrames.store(0);
    s.nProgress.store(0);
    s.nInfoBits.store(0);
    s.bChargerFirmwareValid.store(0);
    std::memset(s.InfoReceived, 0, sizeof s.InfoReceived);
    std::memset(s.ReceivedFlags, 0, sizeof s.ReceivedFlags);
    std::memset(s.PageBitmap, 0, sizeof s.PageBitmap);
    {
        std::lock_guard<std::mutex> lock(s.IdentityLock);
        std::memset(s.VendorID, 0, sizeof s.VendorID);
        std::memset(s.UserID, 0, sizeof s.UserID);
    }
    std::memset(s.InfoV1Device, 0, sizeof s.InfoV1Device);
    std::memset(s.InfoV1User, 0, sizeof s.InfoV1User);
    std::memset(s.InfoV2Device, 0, sizeof s.InfoV2Device);
    std::memset(s.InfoV2User, 0, sizeof s.InfoV2User);
    std::memset(s.InfoV2Ext1, 0, sizeof s.InfoV2Ext1);
    if (!s.bRecordHeld.load()) {
        s.RecordStoreV1.assign(static_cast<size_t>(kStoreRecordsV1) * kRecordSize, 0);
        s.nRecordsV1 = kStoreRecordsV1;
        s.RecordStoreV2.assign(static_cast<size_t>(kStoreRecordsV2) * kRecordSize, 0);
        s.nRecordsV2 = kStoreRecordsV2;
    }
    WriteHead(s.UploadDoneFrame, sizeof s.UploadDoneFrame, CMD_UPLOAD_DONE);
    SealFrame(s.UploadDoneFrame, sizeof s.UploadDoneFrame);
}

void Proto_EmptyStores()
{
    DeviceSession& s = Session();
    Proto_WaitForSave();
    // A recording still waiting unsaved is lost with the stores.
    Rec_GiveUp();
    Rec_ForgetPart();
    s.bRecordHeld.store(0);
    s.nSaveError.store(0);
    s.RecordStoreV1.clear();
    s.RecordStoreV2.clear();
    s.nRecordsV1 = 0;
    s.nRecordsV2 = 0;
}

bool Proto_SaveInProgress()
{
    DeviceSession& s = Session();
    return s.bSaving.load() || s.nSaveThreads.load() > 0;
}

void Proto_WaitForSave()
{
    while (Session().nSaveThreads.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Proto_StartReceive()
{
    DeviceSession& s = Session();
    // A recording that waits unsaved is saved before its stores are reused:
    // the call tries that save again and starts no transfer.
    if (s.bRecordHeld.load()) {
        Proto_RetrySave(false);
        return 0;
    }
    if (s.nDataVersion.load() == 0 || s.nState.load() < STATE_INFO_READY || s.nSaveThreads.load() > 0 ||
        s.bLinkLost.load())
        return 0;
    Proto_ResetSession();
    Proto_StartParseThread();
    // The patch answers as soon as a command is on the wire: the transfer
    // must be running before the start command can be sent.
    s.bSaving.store(0);
    s.bReceiving.store(1);
    s.nState.store(STATE_RECEIVE_STARTED);
    SendCommand(CMD_CONNECT, 1);
    SendCommand(CMD_START_UPLOAD, 1);
    Log_CheckSize();
    Log_WriteLine("Start Receive");
    // A hang-up reported while the transfer was being started leaves it.
    int started = STATE_RECEIVE_STARTED;
    if (s.bLinkLost.load())
        s.nState.compare_exchange_strong(started, STATE_CLOSED);
    return 1;
}

int Proto_SendConnect(int connect)
{
    DeviceSession& s = Session();
    // Cleared before the command is queued, so that the device information
    // answering a connect is never wiped out after it arrived.
    s.bSaving.store(0);
    s.bReceiving.store(0);
    s.nState.store(connect ? STATE_PORT_OPEN : STATE_CLOSED);
    s.nDataVersion.store(0);
    SendCommand(CMD_CONNECT, connect ? 1 : 0);
    Log_WriteLine(connect ? "Open ComPort" : "Close ComPort");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 1;
}
