// Parser plus frame handling over the byte stream of a whole version-1
// transfer, in bytes per second. The line delivers 300000 B/s; the target is
// a hundred times that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "device/dll_log.h"
#include "device/proto.h"
#include "tools/cradle/frames.h"

namespace {

// Every frame of the transfer except the final check, which would start a save.
const std::vector<uint8_t>& TransferBytes()
{
    static const std::vector<uint8_t> bytes = [] {
        cradle::DeviceProfile profile;
        profile.version = 1;
        const cradle::TransferFrames frames(profile);
        std::vector<uint8_t> out;
        out.reserve(cradle::Layout(1)->transferBytes);
        uint8_t frame[cradle::kMaxDeviceFrame + 1];
        for (size_t i = 0; i + 1 < frames.Count(); ++i) {
            const size_t n = frames.Build(i, frame);
            out.insert(out.end(), frame, frame + n);
        }
        return out;
    }();
    return bytes;
}

void Handle(uint8_t type, int length, const uint8_t* frame) { Proto_HandleFrame(type, length, frame); }

void ParseTransfer(benchmark::State& state)
{
    const bool logging = state.range(0) != 0;
    const std::vector<uint8_t>& bytes = TransferBytes();
    for (auto _ : state) {
        state.PauseTiming();
        Proto_ResetSession();
        if (logging)
            Log_Open();
        else
            Log_Close();
        Session().bReceiving.store(1);
        Session().nState.store(STATE_RECEIVE_STARTED);
        state.ResumeTiming();
        // As the read thread delivers: at most 1024 bytes a call.
        for (size_t at = 0; at < bytes.size(); at += 1024) {
            const size_t n = std::min<size_t>(1024, bytes.size() - at);
            Proto_OnSerialData(reinterpret_cast<const char*>(bytes.data() + at), static_cast<unsigned>(n));
            Proto_ParsePending(&Handle);
        }
        benchmark::DoNotOptimize(Session().nProgress.load());
    }
    if (Session().nProgress.load() != 10000)
        state.SkipWithError("the transfer did not complete");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["times_line_rate"] = benchmark::Counter(
        static_cast<double>(state.iterations() * bytes.size()) / 300000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(ParseTransfer)->ArgName("log")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
