#pragma once
// The patch and its cradle, played on the master side of a pseudo-terminal.
//
// Answers CMD_CONNECT (argument 1) with the info frames, a power frame and
// the patch status, charger status and charger firmware frames;
// CMD_START_UPLOAD with a pass of the info frames, every record and 0x83;
// the first CMD_RESEND_MAP pair of each burst of three with a pass of
// exactly what the bitmap lacks, then 0x83; and stops at the CMD_UPLOAD_DONE
// that acknowledges a started upload (one that comes without is ignored).
// Everything it sends is paced to a byte rate, and the first passes can be
// damaged on purpose.
//
// Events go to a stream, one line each, so a test can follow the run:
//   connect <argument> | pass <n> start frames=<f> | pass <n> end bytes=<b>
//   seconds=<s> | lifted page=<p> | docked | left page=<p> | done passes=<n>
//   resend_passes=<r> bytes=<b> seconds=<s> (also when it stays on the line;
//   passes and bytes then count every transfer since the line came up)

#include "tools/cradle/frames.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace cradle {

struct SimulatorOptions {
    DeviceProfile profile;
    uint64_t bytesPerSecond = 300000;  // 0: as fast as the line takes it
    std::vector<size_t> dropFrames;    // transfer frame indices dropped in the first pass
    size_t dropCount = 0;              // frames dropped per damaged pass, spread by seed
    size_t corruptCount = 0;           // frames with one damaged byte per damaged pass
    size_t noiseCount = 0;             // noise bursts between frames per damaged pass
    int damagedPasses = 1;             // passes that get the damage above
    int liftAtPage = -1;               // report the patch off the cradle at this page
    int redockAfterMs = -1;            // then dock it again after this many ms
    int leaveAtPage = -1;              // hang up the line at this page
    bool stay = false;                 // keep serving after CMD_UPLOAD_DONE
};

class Simulator {
public:
    // master: the pseudo-terminal's master side, non-blocking. events may be
    // null.
    Simulator(int master, const SimulatorOptions& options, std::FILE* events);

    enum class Outcome {
        Done,     // CMD_UPLOAD_DONE received
        Left,     // hung up on purpose (leaveAtPage)
        Stopped,  // stop flag raised
        Failed,   // the line failed
    };
    // Serves the line until one of the outcomes. Leaving closes nothing: the
    // caller closes the master.
    Outcome Run(const std::atomic<bool>& stop);

    int ResendPasses() const { return m_passNumber > 0 ? m_passNumber - 1 : 0; }

private:
    struct Pass {
        int number = 0;
        std::vector<uint32_t> frames;  // transfer frame indices in sending order
        std::vector<uint8_t> damage;   // per position: kDrop, kCorrupt, kNoise bits
        size_t next = 0;
        uint64_t bytes = 0;
        double started = 0;
    };

    void HandleCommand(const HostCommand& command);
    void StartPass(const uint8_t* bitmap);
    void PlanDamage(Pass& pass);
    void AppendConnectAnswer();
    void Append(const uint8_t* data, size_t length);
    // Moves frames of the running pass into the pending bytes. False when the
    // simulator is to leave the line now.
    bool FillFromPass();
    void Event(const char* format, ...) __attribute__((format(printf, 2, 3)));
    double Now() const;
    uint64_t Rng();

    int m_master;
    SimulatorOptions m_options;
    std::FILE* m_events;
    TransferFrames m_transfer;
    HostCommandDecoder m_decoder;

    std::vector<uint8_t> m_pending;  // whole frames waiting for the line
    size_t m_pendingAt = 0;
    bool m_hasPass = false;
    Pass m_pass;
    int m_passNumber = 0;

    uint8_t m_bitmap[kPageBitmapSize] = {};
    bool m_havePart0 = false;
    int m_mapPairs = 0;
    bool m_uploading = false;  // CMD_START_UPLOAD seen, not yet acknowledged
    bool m_done = false;
    bool m_lifted = false;
    bool m_liftDone = false;  // lifted once: the lift page lifts no more
    double m_liftedAt = 0;

    // A pass's end is reported once its last byte has gone to the line.
    struct PassEnd {
        bool active = false;
        uint64_t mark = 0;
        int number = 0;
        uint64_t bytes = 0;
        double started = 0;
    } m_passEnd;

    uint64_t m_rngState = 0;
    uint64_t m_appended = 0;
    uint64_t m_written = 0;
    double m_startTime = 0;
    double m_firstPassStart = -1;
    // Pacing: bytes allowed since m_paceStart at the configured rate.
    double m_paceStart = 0;
    uint64_t m_pacedBytes = 0;
};

}  // namespace cradle
