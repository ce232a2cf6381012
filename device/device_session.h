#pragma once
// The library's one process-wide record, shared by the host's thread, the
// parse thread, the save thread and the serial threads.
//
// Publication rules: every 32-bit field that more than one thread touches is
// an atomic; the identity arrays are written and copied out only under
// IdentityLock, so a getter never sees a half-written serial number. The
// packet store (record stores, info blocks, flags, bitmap) belongs to the
// parse thread: the transfer reset runs there too (see Proto_ResetSession),
// and the save thread reads the store only while the parse thread leaves it
// alone (a save is in progress).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/lodravin.h"
#include "device/sleep_signal.h"

enum DeviceSessionState : int {
    STATE_CLOSED = LODRAVIN_STATE_CLOSED,
    STATE_PORT_OPEN = LODRAVIN_STATE_PORT_OPEN,
    STATE_INFO_READY = LODRAVIN_STATE_INFO_READY,
    STATE_RECEIVE_STARTED = LODRAVIN_STATE_RECEIVE_STARTED,
    STATE_RECEIVING = LODRAVIN_STATE_RECEIVING,
    STATE_SAVING = LODRAVIN_STATE_SAVING,
    STATE_SAVED = LODRAVIN_STATE_SAVED,
};

enum ParseState : int { PARSE_HUNT = 1, PARSE_HEADER = 2, PARSE_BODY = 3 };

// Host commands.
constexpr uint8_t CMD_CONNECT = 0xA0;
constexpr uint8_t CMD_START_UPLOAD = 0xA1;
constexpr uint8_t CMD_RESEND_MAP = 0xA4;
constexpr uint8_t CMD_UPLOAD_DONE = 0xA5;

// Device frames.
constexpr uint8_t PKT_DEVICE_INFO = 0x10;
constexpr uint8_t PKT_USER_INFO = 0x13;
constexpr uint8_t PKT_RTDATA = 0x14;
constexpr uint8_t PKT_POWER = 0x17;
constexpr uint8_t PKT_INFO_EXT1 = 0x18;
constexpr uint8_t PKT_INFO_EXT2 = 0x19;
constexpr uint8_t PKT_CHECK = 0x83;
constexpr uint8_t PKT_PATCH_STATUS = 0x84;
constexpr uint8_t PKT_CHARGER_STATUS = 0x85;
constexpr uint8_t PKT_CHARGER_FIRMWARE = 0x86;

constexpr int kFrameStart = 0xAA;
constexpr int kMinFrameLength = 6;
constexpr int kMaxFrameLength = 299;  // the parser's frame buffer holds 300 bytes
// Room for what the line brings while the parse thread handles what came
// before: with a ring of a few kilobytes the read and parse threads took
// turns waiting for each other at every few frames of a fast stream.
constexpr unsigned kRxRingSize = 65536;
constexpr unsigned kTxRingSize = 4192;

constexpr int kRecordSize = 288;
constexpr int kRecordsPerPage = 14;
constexpr int kLastDataPage = 8190;
constexpr int kFirstDataPageV1 = 102;
constexpr int kFirstDataPageV2 = 100;
constexpr int kRecordsV1 = 113246;  // records in a version-1 recording
constexpr int kRecordsV2 = 113274;
constexpr int kStoreRecordsV1 = kRecordsV1 + 1;  // a store holds one record more than is written
constexpr int kStoreRecordsV2 = kRecordsV2 + 1;
constexpr int kTotalFramesV1 = 113248;  // records plus info frames
constexpr int kTotalFramesV2 = 113278;

constexpr int kInfoV1DeviceSize = 186;  // frame 0x10
constexpr int kInfoV1UserSize = 140;    // frame 0x13
constexpr int kInfoV2DeviceSize = 54;   // frame 0x10
constexpr int kInfoV2UserSize = 96;     // frame 0x13
constexpr int kInfoV2Ext1Size = 66;     // frame 0x18
constexpr int kInfoV2Ext2Size = 22;     // frame 0x19

constexpr int kPageBitmapSize = 1100;
constexpr int kResendMapHalf = 550;
constexpr int kResendMapLength = 557;
constexpr int kProgressFull = 10000;
constexpr int kProgressOverCount = 9900;

constexpr int kSnSize = 16;
constexpr int kVendorSize = 8;
constexpr int kUserSize = 8;
constexpr int kFirmwareSize = 12;

using RxCallback = void (*)(const char* bytes, unsigned count);
using LinkLostCallback = void (*)();

// Info frames in the order of their InfoReceived flag and PageBitmap bit.
enum InfoSlot : int { INFO_DEVICE = 0, INFO_USER = 1, INFO_EXT1 = 2, INFO_EXT2 = 3 };

// What a save writes besides the records: the info blocks in file order and
// the identity that names the file, taken when the completeness check passed,
// so that frames of another patch docked meanwhile change nothing of it.
struct SaveJob {
    int nVersion = 0;
    uint8_t Info[kInfoV1DeviceSize + kInfoV1UserSize] = {};  // the larger layout
    int nInfoSize = 0;
    uint8_t DeviceSN[kSnSize] = {};
    uint8_t VendorID[kVendorSize] = {};
    uint8_t UserID[kUserSize] = {};
    bool bNamed = false;  // When and PartPath are set by the first attempt
    std::tm When{};
    std::string PartPath;  // the temporary file that the attempts write
    // The temporary file itself, held open (read-only) from the attempt that
    // created it until the recording is placed or given up: a later attempt
    // goes on only in this very file, never in whatever has since been put
    // at its name.
    int nPartFd = -1;
};

// The open log file. Writers take a reference under LogLock and write
// outside it, so a write that is slow never holds up the others; the file
// is closed when its last writer lets go.
struct LogFile {
    int fd = -1;
    std::atomic<long long> nSize{0};  // bytes written or claimed so far
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();
};

struct DeviceSession {
    // Connection state and transfer bookkeeping (exposed through the getters).
    std::atomic<int> nState{STATE_CLOSED};
    std::atomic<int> nDataVersion{0};
    std::atomic<uint8_t> nInfoBits{0};
    std::atomic<int> bReceiving{0};
    std::atomic<int> bSaving{0};
    std::atomic<int> nProgress{0};
    std::atomic<int> nTotalFrames{0};
    std::atomic<int> nReceivedFrames{0};
    std::atomic<int> nMissingFrames{0};
    std::atomic<int> nPower{0};
    std::atomic<int> nPatchStatus{0};
    std::atomic<int> bOnCharge{0};
    std::atomic<int> bPaired{0};

    // Identity copies, guarded by IdentityLock.
    std::mutex IdentityLock;
    uint8_t DeviceSN[kSnSize] = {};
    uint8_t VendorID[kVendorSize] = {};
    uint8_t UserID[kUserSize] = {};
    uint8_t PatchFirmware[kFirmwareSize] = {};
    uint8_t ChargerFirmware[kFirmwareSize] = {};
    std::atomic<uint8_t> bChargerFirmwareValid{0};

    // Parse-thread control. ParseLock serialises the transfer reset with the
    // parse thread's start and end; the host asks for a reset by raising
    // nResetRequested and waits on ResetDone.
    std::thread hParseThread;
    std::atomic<int> bParseRun{0};
    std::atomic<int> bParseAlive{0};
    std::mutex ParseLock;
    std::condition_variable ResetDone;
    std::atomic<uint32_t> nResetRequested{0};
    std::atomic<uint32_t> nResetDone{0};  // written under ParseLock
    // The same for dropping the received input alone, at each opening.
    std::atomic<uint32_t> nDropRequested{0};
    std::atomic<uint32_t> nDropDone{0};  // written under ParseLock

    // Receive ring: one producer (the receive callback) and one consumer (the
    // parser). The bytes are atomics so that an overrun is a lost frame, not
    // a data race. The parse thread sleeps on RxFilled while the ring is
    // empty and it has nothing else to do; the read thread sleeps on
    // RxDrained while the ring has no room.
    std::atomic<uint8_t> RxRing[kRxRingSize] = {};
    std::atomic<uint32_t> nRxWrite{0};
    std::atomic<uint32_t> nRxRead{0};
    SleepSignal RxFilled;
    SleepSignal RxDrained;

    // Parser, owned by whichever thread pumps the ring.
    int nParseState = PARSE_HUNT;
    uint32_t nFrameStart = 0;
    int nFrameCount = 0;
    uint8_t FrameBuf[kMaxFrameLength + 1] = {};
    uint16_t nFrameLength = 0;
    uint8_t nFrameType = 0;

    // Packet store.
    std::vector<uint8_t> RecordStoreV1;  // capacity kept between transfers
    std::vector<uint8_t> RecordStoreV2;
    int nRecordsV1 = 0;  // records the store holds; 0 when emptied
    int nRecordsV2 = 0;
    uint8_t InfoV1Device[kInfoV1DeviceSize] = {};
    uint8_t InfoV1User[kInfoV1UserSize] = {};
    uint8_t InfoV2Device[kInfoV2DeviceSize] = {};
    uint8_t InfoV2User[kInfoV2UserSize] = {};
    uint8_t InfoV2Ext1[kInfoV2Ext1Size] = {};
    uint8_t InfoV2Ext2[kInfoV2Ext2Size] = {};
    uint8_t ReceivedFlags[kStoreRecordsV2] = {};
    int InfoReceived[4] = {};
    uint8_t PageBitmap[kPageBitmapSize] = {};
    uint8_t UploadDoneFrame[6] = {};
    uint8_t ResendMapFrame[2][kResendMapLength] = {};

    // Save thread: nSaveThreads counts running save threads (0 or 1). A save
    // writes the data version that its completeness check passed with.
    std::atomic<int> nSaveThreads{0};
    int nCheckedVersion = 0;  // data version of the last check that passed (parse thread)
    // The recording being saved, or kept unsaved after its save failed
    // (bRecordHeld). Filled by the parse thread as the save begins, named by
    // the first save attempt; only one save thread touches it at a time.
    SaveJob Job;
    // 1 while a complete, acknowledged recording waits in memory because its
    // save failed: its records stay in the record store of Job.nVersion,
    // which nothing resets or overwrites meanwhile. nSaveError is the errno
    // of its last failed save. Both are published before nSaveThreads drops.
    std::atomic<int> bRecordHeld{0};
    std::atomic<int> nSaveError{0};

    // Serial link. The OS side (port handle and worker threads) lives in the
    // platform file; the transmit ring's producers are serialised by TxLock.
    int hComPort = -1;
    std::thread hReadThread;
    std::thread hWriteThread;
    std::atomic<int> bComRunning{0};
    std::atomic<int> bReadAlive{0};
    std::atomic<int> bWriteAlive{0};
    std::atomic<RxCallback> pfnRxCallback{nullptr};
    // Set once by the first worker that finds the port hung up or failing,
    // cleared when the next link starts; pfnLinkLost is told then.
    std::atomic<int> bLinkLost{0};
    std::atomic<LinkLostCallback> pfnLinkLost{nullptr};
    std::mutex TxLock;
    uint8_t TxRing[kTxRingSize] = {};
    std::atomic<unsigned> nTxWrite{0};
    std::atomic<unsigned> nTxRead{0};

    // Diagnostic log, guarded by LogLock. PendingLog holds lines told while
    // no log was open (recordings moved in at PatchDll_Init); they are
    // written when the log is next opened.
    std::mutex LogLock;
    std::atomic<int> bLogEnabled{1};
    std::atomic<int> bLogOpen{0};
    std::shared_ptr<LogFile> pLog;
    std::vector<std::string> PendingLog;

    // Serialises the moves of rescued recordings into BinData/.
    std::mutex RescueLock;
    // What was said once, not to be said again (see Rec_MoveRescued).
    std::mutex SaidLock;
    std::set<std::string> Said;
};

// The host program's folder with a trailing "/", taken once: when the
// library is loaded, or else at the first PatchDll_Init that can read it.
// Empty while it is unknown; nothing is then written beside the program,
// never into the current folder instead.
std::string Dll_ProgramDir();
void Dll_TakeProgramDir();

// The process's one session. It is never destroyed, so threads that are still
// running at process exit never touch a destroyed record.
DeviceSession& Session();
