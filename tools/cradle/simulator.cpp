/*
 * Plays the patch and its cradle on a pseudo-terminal master. Run is the loop: it polls the
 * master, feeds input to the decoder, whose commands go to HandleCommand, and writes queued bytes
 * paced to the configured rate. HandleCommand starts passes through StartPass, which lists
 * transfer frame indices and lets PlanDamage mark drops, corruption and noise. FillFromPass turns
 * those indices into bytes in m_pending, stopping at kPendingLimit unsent bytes. Pass ends,
 * lifting, redocking, leaving and completion are reported through Event.
 */
#include "tools/cradle/simulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace cradle {
namespace {

// Bit flags, combined per position in a pass's damage plan.
constexpr uint8_t kDrop = 1;
constexpr uint8_t kCorrupt = 2;
constexpr uint8_t kNoise = 4;

// Frames are moved to the line in batches; this much stays queued at most, so
// a command (a disconnect, a new start) takes effect within a few ms.
constexpr size_t kPendingLimit = 16 * 1024;
constexpr size_t kWriteChunk = 4096;

// Advances the state by a fixed step and scrambles the result, so an equal starting state always
// yields the same sequence.
uint64_t Mix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

Simulator::Simulator(int master, const SimulatorOptions& options, std::FILE* events)
    : m_master(master), m_options(options), m_events(events), m_transfer(options.profile)
{
    // FillFromPass checks the limit before each frame, so the queue can overshoot it by about a
    // frame plus noise. The reservation leaves room for that.
    m_pending.reserve(kPendingLimit + 2 * kMaxDeviceFrame + 64);
}

double Simulator::Now() const
{
    using namespace std::chrono;
    // Seconds from the steady clock as a double. Only differences between two calls are used.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t Simulator::Rng() { return Mix(m_rngState); }

void Simulator::Event(const char* format, ...)
{
    if (!m_events)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(m_events, format, args);
    va_end(args);
    std::fputc('\n', m_events);
    std::fflush(m_events);
}

void Simulator::Append(const uint8_t* data, size_t length)
{
    // Pacing restarts when the line was idle: time spent waiting for a
    // command must not turn into a burst.
    if (m_pendingAt == m_pending.size()) {
        m_paceStart = Now();
        m_pacedBytes = 0;
    }
    // m_appended counts every byte ever queued, so it is a stream position that can be compared
    // with m_written.
    m_pending.insert(m_pending.end(), data, data + length);
    m_appended += length;
}

void Simulator::AppendConnectAnswer()
{
    const DeviceProfile& profile = m_transfer.Profile();
    const VersionLayout& layout = m_transfer.Layout();
    uint8_t frame[kMaxDeviceFrame];
    for (size_t i = 0; i < layout.infoFrames; ++i)
        Append(frame, BuildInfoFrame(profile, layout.infoTypes[i], frame));
    Append(frame, BuildPowerFrame(profile.power, frame));
    Append(frame, BuildPatchStatusFrame(profile.patchStatus, frame));
    // 0x02 sets bit 1, reporting the patch on charge.
    Append(frame, BuildChargerStatusFrame(0x02, frame));
    Append(frame, BuildChargerFirmwareFrame(profile.chargerFirmware, frame));
}

void Simulator::PlanDamage(Pass& pass)
{
    // Every position starts undamaged, which stays so for passes at or past damagedPasses and for
    // a pass of only the 0x83 frame.
    pass.damage.assign(pass.frames.size(), 0);
    if (pass.number >= m_options.damagedPasses || pass.frames.size() < 2)
        return;
    // The closing 0x83 is never damaged: without it the host would wait forever.
    const size_t eligible = pass.frames.size() - 1;
    if (pass.number == 0) {
        // In pass 0 the positions equal the transfer frame indices, because that pass sends every
        // frame in order.
        for (size_t index : m_options.dropFrames)
            if (index < eligible)
                pass.damage[index] |= kDrop;
    }
    // The state mixes seed and pass number, so each damaged pass picks other positions while a
    // rerun with the same seed repeats them exactly.
    uint64_t state = m_options.profile.seed * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(pass.number);
    auto mark = [&](size_t count, uint8_t bit) {
        // A count of at least eligible marks every position instead of searching for free ones
        // forever. With eligible 5 and count 7, all 5 are marked.
        if (count >= eligible) {
            for (size_t i = 0; i < eligible; ++i)
                pass.damage[i] |= bit;
            return;
        }
        for (size_t done = 0; done < count;) {
            const size_t at = Mix(state) % eligible;
            // A position already carrying this bit is drawn again, so count distinct positions get
            // it. Different bits may still share a position.
            if (pass.damage[at] & bit)
                continue;
            pass.damage[at] |= bit;
            ++done;
        }
    };
    mark(m_options.dropCount, kDrop);
    mark(m_options.corruptCount, kCorrupt);
    mark(m_options.noiseCount, kNoise);
}

void Simulator::StartPass(const uint8_t* bitmap)
{
    const VersionLayout& layout = m_transfer.Layout();
    m_pass = Pass{};
    m_pass.number = m_passNumber++;
    if (!bitmap) {
        m_pass.frames.resize(m_transfer.Count());
        for (size_t i = 0; i < m_pass.frames.size(); ++i)
            m_pass.frames[i] = static_cast<uint32_t>(i);
    } else {
        for (size_t i = 0; i < layout.infoFrames; ++i)
            if (!BitmapHasInfo(bitmap, layout.infoTypes[i]))
                m_pass.frames.push_back(static_cast<uint32_t>(i));
        // A resend pass takes the 14 record frames of each page whose bit is missing. With
        // firstPage 102, page 0 is bitmap page 102 and covers frames infoFrames to infoFrames+13.
        for (size_t page = 0; page * kRecordsPerPage < layout.records; ++page) {
            if (BitmapHasPage(bitmap, layout.firstPage + static_cast<int>(page)))
                continue;
            for (size_t k = 0; k < kRecordsPerPage; ++k)
                m_pass.frames.push_back(static_cast<uint32_t>(layout.infoFrames + page * kRecordsPerPage + k));
        }
        // The 0x83 frame, the last transfer index, ends every resend pass whatever the bitmap
        // holds.
        m_pass.frames.push_back(static_cast<uint32_t>(m_transfer.Count() - 1));
    }
    PlanDamage(m_pass);
    m_pass.started = Now();
    // The first pass's start is kept for the seconds reported in the done event.
    if (m_firstPassStart < 0)
        m_firstPassStart = m_pass.started;
    m_hasPass = true;
    Event("pass %d start frames=%zu", m_pass.number, m_pass.frames.size());
}

bool Simulator::FillFromPass()
{
    const VersionLayout& layout = m_transfer.Layout();
    uint8_t frame[kMaxDeviceFrame];
    while (m_hasPass && m_pending.size() - m_pendingAt < kPendingLimit && m_pass.next < m_pass.frames.size()) {
        const size_t at = m_pass.next;
        const size_t index = m_pass.frames[at];
        // Only record frames have a page, so info frames and 0x83 skip the lift and leave checks.
        if (index >= layout.infoFrames && index < layout.infoFrames + layout.records) {
            const int page = RecordPage(layout, index - layout.infoFrames);
            // Nothing of the leave page is queued. Run then returns Left with the line still open.
            if (page == m_options.leaveAtPage) {
                Event("left page=%d", page);
                return false;
            }
            // The lift reports charger status 0x00 and abandons the pass. m_liftDone stops the
            // same page from lifting again in a later pass, and while lifted every command is
            // ignored.
            if (page == m_options.liftAtPage && !m_liftDone) {
                Append(frame, BuildChargerStatusFrame(0x00, frame));
                m_lifted = true;
                m_liftDone = true;
                m_liftedAt = Now();
                m_hasPass = false;
                Event("lifted page=%d", page);
                return true;
            }
        }
        const uint8_t damage = m_pass.damage[at];
        if (damage & kNoise) {
            uint8_t noise[16];
            // The burst holds 1 to 16 random bytes and goes out ahead of the frame.
            const size_t n = 1 + Rng() % sizeof noise;
            for (size_t i = 0; i < n; ++i)
                noise[i] = static_cast<uint8_t>(Rng());
            Append(noise, n);
        }
        const size_t length = m_transfer.Build(index, frame);
        // A dropped frame still advances next, so the pass goes on with the following position.
        ++m_pass.next;
        if (damage & kDrop)
            continue;
        if (damage & kCorrupt)
            frame[Rng() % length] ^= static_cast<uint8_t>(1 + Rng() % 255);
        Append(frame, length);
        m_pass.bytes += length;
    }
    if (m_hasPass && m_pass.next == m_pass.frames.size()) {
        m_hasPass = false;
        // The pass end is reported in Run once m_written reaches this queue position.
        m_passEnd = {true, m_appended, m_pass.number, m_pass.bytes, m_pass.started};
    }
    return true;
}

void Simulator::HandleCommand(const HostCommand& command)
{
    if (m_lifted)
        return;  // the patch is off the cradle: nobody answers
    switch (command.type) {
    case CMD_CONNECT:
        Event("connect %d", command.argument);
        if (command.argument == 1) {
            AppendConnectAnswer();
        } else {
            // Any other argument abandons the running pass. Bytes already queued still go out.
            m_hasPass = false;
        }
        break;
    case CMD_START_UPLOAD:
        m_uploading = true;
        // A new upload starts a fresh map count and an empty bitmap.
        m_mapPairs = 0;
        m_havePart0 = false;
        std::memset(m_bitmap, 0, sizeof m_bitmap);
        StartPass(nullptr);
        break;
    case CMD_RESEND_MAP:
        if (!command.bitmapPart || command.argument > 1)
            break;
        // Part 0 fills bitmap bytes 0 to 549 and part 1 fills bytes 550 to 1099.
        std::memcpy(m_bitmap + command.argument * kResendPartSize, command.bitmapPart, kResendPartSize);
        if (command.argument == 0) {
            m_havePart0 = true;
        } else if (m_havePart0) {
            m_havePart0 = false;
            // The host sends each map three times in a row; one answer each.
            if (m_mapPairs++ % 3 == 0)
                StartPass(m_bitmap);
        }
        break;
    case CMD_UPLOAD_DONE:
        // Only the end of a transfer that was started: a host sends the
        // acknowledgements of an earlier transfer again when they were still
        // queued as its link closed, ahead of a new connect that must be
        // answered.
        if (!m_uploading)
            break;
        m_uploading = false;
        Event("upload done");
        m_done = true;
        m_hasPass = false;
        break;
    default:
        break;
    }
}

Simulator::Outcome Simulator::Run(const std::atomic<bool>& stop)
{
    m_startTime = Now();
    // The random state is reset from the seed at each Run. PlanDamage uses its own state.
    m_rngState = m_options.profile.seed ^ 0xA5A5A5A5ull;
    const double rate = static_cast<double>(m_options.bytesPerSecond);
    uint8_t in[4096];

    while (!stop.load()) {
        if (m_done) {
            // Told with --stay too, which then goes on serving.
            const double from = m_firstPassStart < 0 ? m_startTime : m_firstPassStart;
            Event("done passes=%d resend_passes=%d bytes=%llu seconds=%.3f", m_passNumber, ResendPasses(),
                  static_cast<unsigned long long>(m_written), Now() - from);
            if (!m_options.stay)
                return Outcome::Done;
            // With stay, the flag is cleared and the counters go on accumulating.
            m_done = false;
        }
        if (m_hasPass && !FillFromPass())
            return Outcome::Left;
        // Redocking needs redockAfterMs of zero or more. With 1500, it happens 1.5 s after the
        // lift.
        if (m_lifted && m_options.redockAfterMs >= 0 && Now() - m_liftedAt >= m_options.redockAfterMs / 1000.0) {
            // Back in the cradle: it reports itself as it does to a connect.
            m_lifted = false;
            AppendConnectAnswer();
            Event("docked");
        }

        const size_t pending = m_pending.size() - m_pendingAt;
        const double now = Now();
        size_t allowed = std::min(pending, kWriteChunk);
        int timeoutMs = 50;
        if (rate > 0 && pending > 0) {
            // The budget is the elapsed time times the rate, minus the bytes already paced. At
            // 300000 B/s, 0.01 s elapsed and 2000 bytes sent, it is 1000 bytes.
            const double budget = (now - m_paceStart) * rate - static_cast<double>(m_pacedBytes);
            const size_t want = std::min<size_t>(pending, 256);
            // The loop waits until up to 256 bytes fit, sleeping just the deficit. With a budget
            // of 100, want 256 and a rate of 300000, that is ceil(0.52) = 1 ms.
            if (budget < static_cast<double>(want)) {
                allowed = 0;
                timeoutMs = std::max(1, static_cast<int>(std::ceil((want - budget) / rate * 1000.0)));
            } else {
                allowed = std::min(allowed, static_cast<size_t>(budget));
            }
        }

        // POLLOUT is asked for only when something may be written. Otherwise poll just waits up to
        // timeoutMs for input.
        pollfd p{m_master, static_cast<short>(POLLIN | (allowed ? POLLOUT : 0)), 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Outcome::Failed;
        }
        if (p.revents & (POLLERR | POLLNVAL))
            return Outcome::Failed;
        if (p.revents & POLLIN) {
            const ssize_t n = read(m_master, in, sizeof in);
            if (n > 0)
                m_decoder.Feed(in, static_cast<size_t>(n), [this](const HostCommand& c) { HandleCommand(c); });
            else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                return Outcome::Failed;
        }
        // Once m_done is set nothing more is written before Run reports completion.
        if (allowed && (p.revents & POLLOUT) && !m_done) {
            const ssize_t n = write(m_master, m_pending.data() + m_pendingAt, allowed);
            if (n > 0) {
                m_pendingAt += static_cast<size_t>(n);
                m_pacedBytes += static_cast<uint64_t>(n);
                m_written += static_cast<uint64_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return Outcome::Failed;
            }
        }
        if (m_passEnd.active && m_written >= m_passEnd.mark) {
            Event("pass %d end bytes=%llu seconds=%.3f", m_passEnd.number,
                  static_cast<unsigned long long>(m_passEnd.bytes), Now() - m_passEnd.started);
            m_passEnd.active = false;
        }
        // A fully sent queue is cleared. Otherwise the sent prefix is erased only after it passes
        // kPendingLimit, which keeps the vector bounded without erasing on every write.
        if (m_pendingAt == m_pending.size()) {
            m_pending.clear();
            m_pendingAt = 0;
        } else if (m_pendingAt > kPendingLimit) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(m_pendingAt));
            m_pendingAt = 0;
        }
    }
    return Outcome::Stopped;
}

}  // namespace cradle
