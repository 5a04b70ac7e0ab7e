// HzZl media parsing throughput: the bytes of a 720p stream, as "ZLAV" frames in
// 8 KiB live-media messages, through the message cutter and the frame assembler
// into the frame lists, fed in 1-byte and 64 KiB chunks. The reference is copying
// the same bytes once (memcpy), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/HzZlParser.h"
#include "VORudero/AllStreamParser/Log.h"

namespace {

kit::Bytes message(uint8_t code, const uint8_t* body, size_t n) {
    kit::ByteWriter w;
    w.u8(code).zeros(3).le32(static_cast<uint32_t>(n)).zeros(24).bytes(body, n);
    return w;
}

kit::Bytes frame(uint8_t kind, uint32_t packed, uint16_t tick, const uint8_t* p, size_t n, uint8_t ext) {
    kit::ByteWriter w;
    w.text("ZLAV").u8(kind).zeros(7).le32(static_cast<uint32_t>(32 + ext + n)).le32(packed).le16(tick).u8(ext).u8(0);
    if (ext == 4) w.zeros(2).u8(14).zeros(1);
    return w.bytes(p, n).zeros(8);
}

// Every access unit as a video frame with an audio frame after it, in 8 KiB bodies.
const kit::Bytes& stream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        namespace wire = fakes::dvrip;
        wire::PackedClock clock(2013, 5, 1, 10, 0, 0);
        const uint8_t alaw[320] = {0xd5};
        kit::Bytes frames;
        uint16_t tick = 0;
        for (const wire::AccessUnit& au : wire::CutAccessUnits(file)) {
            const kit::Bytes v = frame(au.idr ? 0xFD : 0xFC, clock.packed(), tick += 40, file.data() + au.offset, au.length, 0);
            const kit::Bytes a = frame(0xF0, clock.packed(), tick, alaw, sizeof alaw, 4);
            frames.insert(frames.end(), v.begin(), v.end());
            frames.insert(frames.end(), a.begin(), a.end());
        }
        kit::Bytes out;
        for (size_t at = 0; at < frames.size(); at += 8192) {
            const kit::Bytes m = message(0xBC, frames.data() + at, std::min<size_t>(8192, frames.size() - at));
            out.insert(out.end(), m.begin(), m.end());
        }
        return out;
    }();
    return s;
}

void ParseStream(benchmark::State& state) {
    const kit::Bytes& s = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    auto p = std::make_unique<HzZlParser>();
    size_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->InputConnectionData(1, s.data() + at, std::min(chunk, s.size() - at));
            while (p->GetVideoFrameLeft() > 0 && p->GetNextFrame()) ++frames;  // the consumer keeps up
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
    vor::SetLogLevel(vor::LogLevel::Error);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
