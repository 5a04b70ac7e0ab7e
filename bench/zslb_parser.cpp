// ZSLB parsing throughput: the bytes of a 720p stream as chunked H.264 (key and
// other frame chunks, an audio chunk after each frame) built here with the kit's
// byte builders, through the chunk cutter into the frame list, fed in the receive
// thread's 51,200-byte reads, in 1-byte reads and in 64 KiB reads. Beside it, in
// the same run, the same video through the DVRIP media path, and copying the ZSLB
// bytes once (memcpy) as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/HzxmParser.h"
#include "VORudero/AllStreamParser/Log.h"
#include "VORudero/AllStreamParser/ZslbParser.h"
#include "tests/fakes/DvripWire.h"

namespace {

const kit::Bytes& zslbStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        kit::ByteWriter w;
        uint64_t t = 5123456;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            w.u8('0').u8(au.idr ? '0' : '1').text("dcH264").le32(static_cast<uint32_t>(au.length)).le32(0).le64(t);
            if (au.idr) w.zeros(3).u8(10).u8(20).u8(30).zeros(2).le32(25).le16(1280).le16(720);
            w.bytes(file.data() + au.offset, au.length);
            w.text("03wb").zeros(2).le16(160).fill(160, 0xd5);
            t += 40000;
        }
        return w.data();
    }();
    return s;
}

const kit::Bytes& dvripStream() {
    static size_t units = 0;
    static const kit::Bytes s = bench::mediaStream(bench::readFile(bench::benchFixture()), &units);
    return s;
}

void ZslbParse(benchmark::State& state) {
    const kit::Bytes& s = zslbStream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    auto p = std::make_unique<ZslbParser>();  // one 10 MiB buffer, as a session keeps it
    for (auto _ : state) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->ParseStreamData(s.data() + at, static_cast<int>(std::min(chunk, s.size() - at)));
            while (p->GetNextFrame()) ++frames;  // the consumer keeps up, as the decode thread does
        }
        state.PauseTiming();
        p->ClearAllList();
        state.ResumeTiming();
    }
    state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(ZslbParse)->Arg(1)->Arg(51200)->Arg(65536)->Unit(benchmark::kMillisecond);

void DvripParse(benchmark::State& state) {
    const kit::Bytes& s = dvripStream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<HzxmParser>();
        state.ResumeTiming();
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->InputFrameData(s.data() + at, static_cast<int>(std::min(chunk, s.size() - at)));
            while (p->GetNextFrame()) ++frames;
            while (p->GetNextAudioFrame()) {
            }
        }
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
    state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(DvripParse)->Arg(1)->Arg(51200)->Arg(65536)->Unit(benchmark::kMillisecond);

void CopyReference(benchmark::State& state) {
    const kit::Bytes& s = zslbStream();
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
    std::freopen("/dev/null", "w", stdout);  // the protocols' own diagnostic lines
    vor::SetLogLevel(vor::LogLevel::Error);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
