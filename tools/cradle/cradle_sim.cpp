// cradle_sim: plays the patch and its cradle on a pseudo-terminal.
//
// Prints "ready pty=<slave> port=<name> sysfs=<root> devdir=<dir>
// expected=<file>" once the line is up, then one line per event (see
// simulator.h). Exit status: 0 after CMD_UPLOAD_DONE, a hang-up on purpose or
// SIGTERM/SIGINT; 1 when the line fails; 2 for bad options.

#include "tools/cradle/fake_sysfs.h"
#include "tools/cradle/frames.h"
#include "tools/cradle/pty.h"
#include "tools/cradle/simulator.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs a simulated patch and cradle on a pseudo-terminal from the command line. main reads the
// options into a SimulatorOptions, opens the pseudo-terminal, and can build a fake sysfs tree that
// points a cradle bridge port at the terminal's slave. It then writes the expected recording,
// prints the ready line, and hands the master side to Simulator::Run until it returns. g_stop is
// shared between the signal handler and that run and is only ever set, never cleared.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

const char kUsage[] = "usage: cradle_sim [options]\n"
                      "  --data-version 1|2     data version of the patch (1)\n"
                      "  --sn TEXT              serial number (16 bytes at most)\n"
                      "  --vendor TEXT          vendor identifier (8 bytes at most)\n"
                      "  --user TEXT            user identifier (8 bytes at most)\n"
                      "  --patch-fw TEXT        patch firmware (12 bytes at most)\n"
                      "  --charger-fw TEXT      charger firmware (12 bytes at most)\n"
                      "  --power N              battery value (87)\n"
                      "  --seed N               seed of the record contents (1)\n"
                      "  --rate N               pacing in bytes per second (300000; 0 = unpaced)\n"
                      "  --drop N               frames dropped in each damaged pass\n"
                      "  --drop-at I,J,...      transfer frame indices dropped in the first pass\n"
                      "  --corrupt N            frames with one damaged byte in each damaged pass\n"
                      "  --noise N              bursts of noise between frames in each damaged pass\n"
                      "  --damaged-passes N     passes that get the damage (1)\n"
                      "  --lift-at PAGE         report the patch off the cradle at this page\n"
                      "  --redock-after MS      dock the lifted patch again after MS milliseconds\n"
                      "  --leave-at PAGE        hang up the line at this page\n"
                      "  --stay                 keep serving after the upload is done\n"
                      "  --sysfs DIR            make DIR/sys and DIR/dev: a cradle bridge port\n"
                      "                         linked to the pseudo-terminal\n"
                      "  --port-name NAME       the port's name in the fake tree (ttyUSB0)\n"
                      "  --expected FILE        where to write the expected recording\n"
                      "                         (default: expected.bin in the --sysfs DIR or\n"
                      "                         the current folder; \"-\" for none)\n";

// Base 0 lets strtoll take decimal, 0x-prefixed hex and 0-prefixed octal. The checks turn away
// empty text, trailing characters ("12x"), overflow and anything outside [min, max]. out is
// written only on success.
bool ParseNumber(const char* text, long long min, long long max, long long& out)
{
    char* end = nullptr;
    // strtoll sets errno only on range errors, so it has to be cleared first or a value left over
    // from an earlier call would look like a failure.
    errno = 0;
    const long long value = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

// Splits on commas and appends each index to out without clearing it, so repeated --drop-at
// options add up. An empty item, as in "3,,5" or a trailing comma, reaches ParseNumber as "" and
// fails the whole list.
bool ParseList(const char* text, std::vector<size_t>& out)
{
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            long long value = 0;
            if (!ParseNumber(item.c_str(), 0, 1 << 30, value))
                return false;
            out.push_back(static_cast<size_t>(value));
            item.clear();
            if (*p == '\0')
                return true;
        } else {
            item += *p;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    cradle::SimulatorOptions options;
    std::string sysfsDir, portName = "ttyUSB0", expected;
    bool expectedGiven = false;

    // Only --stay, --help and -h stand alone; every other argument takes the next argv entry as
    // its value, even an unknown one, which is then rejected below.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stay") {
            options.stay = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "cradle_sim: %s needs a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        const char* value = argv[++i];
        long long n = 0;
        bool ok = true;
        if (arg == "--data-version") {
            ok = ParseNumber(value, 1, 2, n);
            // n is stored even when parsing failed, but the !ok check below then exits with status
            // 2 before options is used.
            options.profile.version = static_cast<int>(n);
        } else if (arg == "--sn") {
            options.profile.deviceSn = value;
        } else if (arg == "--vendor") {
            options.profile.vendorId = value;
        } else if (arg == "--user") {
            options.profile.userId = value;
        } else if (arg == "--patch-fw") {
            options.profile.patchFirmware = value;
        } else if (arg == "--charger-fw") {
            options.profile.chargerFirmware = value;
        } else if (arg == "--power") {
            ok = ParseNumber(value, 0, 255, n);
            options.profile.power = static_cast<uint8_t>(n);
        } else if (arg == "--seed") {
            // The upper bound is INT64_MAX because strtoll cannot produce anything larger, so the
            // seed range is the non-negative half of uint64_t.
            ok = ParseNumber(value, 0, INT64_MAX, n);
            options.profile.seed = static_cast<uint64_t>(n);
        } else if (arg == "--rate") {
            ok = ParseNumber(value, 0, 1LL << 40, n);
            options.bytesPerSecond = static_cast<uint64_t>(n);
        } else if (arg == "--drop") {
            ok = ParseNumber(value, 0, 1 << 30, n);
            options.dropCount = static_cast<size_t>(n);
        } else if (arg == "--drop-at") {
            ok = ParseList(value, options.dropFrames);
        } else if (arg == "--corrupt") {
            ok = ParseNumber(value, 0, 1 << 30, n);
            options.corruptCount = static_cast<size_t>(n);
        } else if (arg == "--noise") {
            ok = ParseNumber(value, 0, 1 << 30, n);
            options.noiseCount = static_cast<size_t>(n);
        } else if (arg == "--damaged-passes") {
            ok = ParseNumber(value, 0, 1000, n);
            options.damagedPasses = static_cast<int>(n);
        } else if (arg == "--lift-at") {
            ok = ParseNumber(value, 0, 65535, n);
            options.liftAtPage = static_cast<int>(n);
        } else if (arg == "--redock-after") {
            ok = ParseNumber(value, 0, 3600000, n);
            options.redockAfterMs = static_cast<int>(n);
        } else if (arg == "--leave-at") {
            ok = ParseNumber(value, 0, 65535, n);
            options.leaveAtPage = static_cast<int>(n);
        } else if (arg == "--sysfs") {
            sysfsDir = value;
        } else if (arg == "--port-name") {
            portName = value;
        } else if (arg == "--expected") {
            expected = value;
            expectedGiven = true;
        } else {
            std::fprintf(stderr, "cradle_sim: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "cradle_sim: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
    }

    // The handlers are installed only after parsing, so an interrupt during option handling still
    // ends the process the default way. With SIGPIPE ignored, a write to a closed stdout or
    // hung-up line returns an error instead of killing the process.
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    cradle::PseudoTerminal pty;
    if (!pty.Ok()) {
        std::perror("cradle_sim: openpty");
        return 1;
    }

    std::unique_ptr<cradle::FakeSysfs> tree;
    // The tree is built only with --sysfs. Keep() is never called, so every return after this
    // point lets the unique_ptr remove DIR/sys and DIR/dev. The default expected.bin sits in DIR
    // itself and survives that.
    if (!sysfsDir.empty()) {
        try {
            std::filesystem::create_directories(sysfsDir);
            tree = std::make_unique<cradle::FakeSysfs>(sysfsDir);
            tree->AddCradleBridge(portName);
            tree->LinkDevice(portName, pty.SlavePath());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cradle_sim: cannot build the fake tree: %s\n", e.what());
            return 1;
        }
    }

    // Without --expected the file goes next to the fake tree, or into the current folder when
    // there is none, e.g. "--sysfs /tmp/c" gives "/tmp/c/expected.bin".
    if (!expectedGiven)
        expected = (sysfsDir.empty() ? std::string(".") : sysfsDir) + "/expected.bin";
    if (expected != "-" && !cradle::WriteExpectedFile(options.profile, expected)) {
        std::fprintf(stderr, "cradle_sim: cannot write %s\n", expected.c_str());
        return 1;
    }

    // Printed only once the pseudo-terminal, the tree and the expected file all exist, so a reader
    // waiting for this line can open the port straight away. The flush matters because stdout to a
    // pipe is fully buffered.
    std::printf("ready pty=%s port=%s sysfs=%s devdir=%s expected=%s\n", pty.SlavePath().c_str(), portName.c_str(),
                tree ? tree->Root().c_str() : "-", tree ? tree->DevDir().c_str() : "-", expected.c_str());
    std::fflush(stdout);

    cradle::Simulator simulator(pty.Master(), options, stdout);
    const cradle::Simulator::Outcome outcome = simulator.Run(g_stop);
    // Leaving hangs the line up at once: whoever holds the port sees it go.
    pty.CloseSlave();
    pty.CloseMaster();
    // Any outcome other than Failed, including a stop by signal, exits with 0.
    return outcome == cradle::Simulator::Outcome::Failed ? 1 : 0;
}
