// DVRIP media parsing throughput: the bytes of a 720p stream through the message
// and unit cutters into the frame lists, fed in 1-byte and 64 KiB chunks. The
// reference is copying the same bytes once (memcpy), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/HzxmParser.h"
#include "VORudero/AllStreamParser/Log.h"

namespace {

const kit::Bytes& stream() {
    static size_t units = 0;
    static const kit::Bytes s = bench::mediaStream(bench::readFile(bench::benchFixture()), &units);
    return s;
}

void ParseStream(benchmark::State& state) {
    const kit::Bytes& s = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::unique_ptr<HzxmParser> p;
    size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p = std::make_unique<HzxmParser>();  // each pass starts with the claim's answer
        state.ResumeTiming();
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->InputFrameData(s.data() + at, static_cast<int>(std::min(chunk, s.size() - at)));
            while (p->GetNextFrame()) ++frames;  // the consumer keeps up, as the decode thread does
            while (p->GetNextAudioFrame()) {
            }
        }
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(ParseStream)->Arg(1)->Arg(65536)->Unit(benchmark::kMillisecond);

void CopyReference(benchmark::State& state) {
    const kit::Bytes& s = stream();
    std::vector<uint8_t> dst(s.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(CopyReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    vor::SetLogLevel(vor::LogLevel::Info);  // per-chunk chatter stays off whatever VOR_LOG says
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
