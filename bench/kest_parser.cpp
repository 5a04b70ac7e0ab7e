// Kest media parsing throughput: the bytes of a 720p stream as media packets
// (00 00 01 C7), each video packet followed by an IMA ADPCM packet, through the
// media cutter into the frame lists, fed in 1-byte and 10 KiB (the live
// thread's read size) chunks. The reference is copying the same bytes once
// (memcpy), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/KestParser.h"
#include "VORudero/AllStreamParser/Log.h"

namespace {

kit::Bytes packet(uint8_t type, uint32_t time, const uint8_t* p, size_t n) {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xC7).u8(type).zeros(4).le32(time).u8(0).le32(static_cast<uint32_t>(n)).bytes(p, n);
    return w;
}

const kit::Bytes& stream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        namespace wire = fakes::dvrip;
        uint8_t adpcm[260] = {};
        kit::Bytes out;
        uint32_t time = 1;
        for (const wire::AccessUnit& au : wire::CutAccessUnits(file)) {
            const kit::Bytes v = packet(au.idr ? 1 : 2, time += 3600, file.data() + au.offset, au.length);
            const kit::Bytes a = packet(8, time / 90, adpcm, sizeof adpcm);
            out.insert(out.end(), v.begin(), v.end());
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }();
    return s;
}

void ParseStream(benchmark::State& state) {
    const kit::Bytes& s = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    auto p = std::make_unique<KestParser>();
    size_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->InputMedia(s.data() + at, std::min(chunk, s.size() - at));
            while (p->GetVideoFrameLeft() > 0 && p->GetNextFrame()) ++frames;  // the consumer keeps up
            while (p->GetNextAudioFrame()) {
            }
        }
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(ParseStream)->Arg(1)->Arg(10240)->Unit(benchmark::kMillisecond);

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
