#pragma once
// What every protocol's parsing benchmark shares: the chunked feeding loop, the
// same 720p video through the DVRIP media path and a plain copy of the bytes as
// the references measured in the same run, and the main.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "base/Log.h"

namespace bench {

// One pass hands `s` over in chunks of state.range(0) bytes. reset() runs before
// every pass, outside the timing (a new parser, or emptied lists); feed(data, n)
// hands one chunk over and takes what is ready, as the decode thread keeps up,
// returning the video frames taken.
template <class Reset, class Feed>
void ParseInChunks(benchmark::State& state, const kit::Bytes& s, Reset reset, Feed feed) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        for (size_t at = 0; at < s.size(); at += chunk) frames += feed(s.data() + at, std::min(chunk, s.size() - at));
    }
    state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

inline const kit::Bytes& DvripStream() {
    static size_t units = 0;
    static const kit::Bytes s = mediaStream(readFile(benchFixture()), &units);
    return s;
}

// The same video through the DVRIP message and unit cutters: register it with the
// chunk sizes of the protocol it stands beside.
inline void DvripParse(benchmark::State& state) {
    std::unique_ptr<HzxmParser> p;
    ParseInChunks(
        state, DvripStream(), [&] { p = std::make_unique<HzxmParser>(); },  // each pass starts with the claim's answer
        [&](const uint8_t* d, size_t n) {
            p->InputFrameData(d, static_cast<int>(n));
            size_t frames = 0;
            while (p->GetNextFrame()) ++frames;
            while (p->GetNextAudioFrame()) {
            }
            return frames;
        });
}

// Copying the bytes once: `using bench::CopyBytes;` then
// BENCHMARK_CAPTURE(CopyBytes, name, &streamFunction).
inline void CopyBytes(benchmark::State& state, const kit::Bytes& (*stream)()) {
    const kit::Bytes& s = stream();
    std::vector<uint8_t> dst(s.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

inline int Main(int argc, char** argv) {
    std::freopen("/dev/null", "w", stdout);  // the protocols' own diagnostic lines
    vor::SetLogLevel(vor::LogLevel::Error);   // per-chunk chatter stays off whatever VOR_LOG says
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}

}  // namespace bench
