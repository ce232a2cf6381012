/*
 * Implements the in-process harness. Bytes reach the library through the receive callback from
 * ComPort_RxCallback, in pieces sized so they never overrun the receive ring, and Drain waits on
 * the session's ring indices until the parse thread has read them or stopped. Outgoing bytes are
 * pulled from the transmit ring with ComPort_TakeTx and decoded into commands. Fresh releases the
 * library, deletes its data and log folders and initialises it again, so a test calls it before
 * feeding frames.
 */
#include "device/tests/device_harness.h"

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/program_path.h"
#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/rec_file.h"

namespace harness {

namespace {

// Largest piece handed to the receive callback in one call.
constexpr size_t kCallbackMax = 1024;

// A recording that a test leaves unsaved is rescued into the test's own
// folder, never into the user's.
const bool g_privateDataHome = [] {
    // The program's own folder (the path up to its last slash) gets an xdg-data subfolder, set
    // during static initialisation before any test runs.
    const std::string dir = ProgramFilePath();
    ::setenv("XDG_DATA_HOME", (dir.substr(0, dir.rfind('/')) + "/xdg-data").c_str(), 1);
    return true;
}();

// Bytes written but not yet read; the mask wraps the unsigned difference, which relies on
// kRxRingSize being a power of two, e.g. write 3, read 1020 with a size of 1024 gives 7.
unsigned RxPending()
{
    DeviceSession& s = Session();
    return (s.nRxWrite.load() - s.nRxRead.load()) & (kRxRingSize - 1);
}

}  // namespace

void Push(const uint8_t* data, size_t size)
{
    RxCallback callback = ComPort_RxCallback();
    while (size > 0) {
        // One slot is left unused, so the room is what the parser has freed minus one.
        const size_t room = kRxRingSize - 1 - RxPending();
        const size_t n = std::min({size, kCallbackMax, room});
        // Ring full: yield until the parse thread reads, then work out the room again.
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        // With no callback registered the bytes are dropped but still counted, so the loop still
        // ends.
        if (callback)
            callback(reinterpret_cast<const char*>(data), static_cast<unsigned>(n));
        data += n;
        size -= n;
    }
}

void Drain()
{
    // Also returns once the parse thread is gone, since bytes it never reads would otherwise hold
    // Drain for the whole time-out.
    WaitFor([] { return RxPending() == 0 || !Session().bParseAlive.load(); });
}

void Feed(const uint8_t* data, size_t size)
{
    Push(data, size);
    Drain();
}

void Stream(const cradle::TransferFrames& frames, size_t from, size_t to, const std::function<bool(size_t)>& keep)
{
    std::vector<uint8_t> chunk;
    chunk.reserve(1 << 17);
    uint8_t frame[cradle::kMaxDeviceFrame + 1];
    for (size_t i = from; i < to; ++i) {
        if (keep && !keep(i))
            continue;
        const size_t n = frames.Build(i, frame);
        chunk.insert(chunk.end(), frame, frame + n);
        // Frames are gathered into batches of at least 64 KiB before being pushed.
        if (chunk.size() >= (1 << 16)) {
            Push(chunk.data(), chunk.size());
            chunk.clear();
        }
    }
    // The remainder, possibly empty, then one Drain for the whole stream.
    Push(chunk.data(), chunk.size());
    Drain();
}

void FeedFrame(const uint8_t* frame, size_t length) { Feed(frame, length); }

std::vector<uint8_t> TakeTx()
{
    std::vector<uint8_t> out;
    uint8_t buf[kTxRingSize];
    // Repeats until ComPort_TakeTx returns 0, that is until nothing is pending.
    while (const unsigned n = ComPort_TakeTx(buf, sizeof buf))
        out.insert(out.end(), buf, buf + n);
    return out;
}

std::vector<Command> Commands(const std::vector<uint8_t>& bytes)
{
    std::vector<Command> found;
    cradle::HostCommandDecoder decoder;
    // The decoded command keeps only a pointer to its bitmap part, so kResendPartSize bytes are
    // copied into the Command.
    decoder.Feed(bytes.data(), bytes.size(), [&](const cradle::HostCommand& c) {
        Command copy{c.type, c.length, c.argument, {}};
        if (c.bitmapPart)
            copy.bitmapPart.assign(c.bitmapPart, c.bitmapPart + cradle::kResendPartSize);
        found.push_back(std::move(copy));
    });
    return found;
}

void PortOpened()
{
    Log_Open();
    Proto_SendConnect(1);
}

void Dock(const cradle::DeviceProfile& profile)
{
    Send([&](uint8_t* f) { return cradle::BuildInfoFrame(profile, cradle::PKT_DEVICE_INFO, f); });
    Send([&](uint8_t* f) { return cradle::BuildInfoFrame(profile, cradle::PKT_USER_INFO, f); });
    Send([&](uint8_t* f) { return cradle::BuildPowerFrame(profile.power, f); });
}

void Fresh()
{
    // The library is released first and initialised again only once the folders are gone; the
    // error_code overloads keep a missing folder from throwing.
    PatchDll_Release();
    Session().bLogEnabled.store(1);
    std::error_code ec;
    std::filesystem::remove_all(BinDataDir(), ec);
    std::filesystem::remove_all(std::filesystem::path(Log_FilePath()).parent_path(), ec);
    PatchDll_Init();
    // Discards what Init queued, so the next TakeTx holds only what the test caused.
    TakeTx();
}

std::filesystem::path BinDataDir() { return std::filesystem::path(Rec_BinDataDir()); }

std::vector<std::filesystem::path> Recordings()
{
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // A missing BinData folder sets ec and leaves the list empty.
    for (const auto& entry : std::filesystem::directory_iterator(BinDataDir(), ec))
        if (entry.path().extension() == ".bin")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Whole file as bytes; a file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

}  // namespace harness
