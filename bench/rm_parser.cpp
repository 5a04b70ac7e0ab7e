// RM parsing throughput: the bytes of a 720p stream as RM media chunks (a key
// chunk with its time extension, other chunks without, another channel's chunk
// and an audio chunk after each frame) built here with the kit's byte builders,
// through the chunk reader into the frame list, fed in the media thread's
// 10,240-byte reads, in 1-byte reads and in 64 KiB reads. Beside it, in the same
// run, the same video through the DVRIP media path, and copying the RM bytes once
// (memcpy) as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/RmFake.h"

namespace {

const kit::Bytes& rmStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        kit::ByteWriter w;
        uint64_t ms = 0;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            const kit::Bytes payload(file.begin() + static_cast<long>(au.offset),
                                     file.begin() + static_cast<long>(au.offset + au.length));
            const kit::Bytes ext = au.idr ? kit::Bytes{13, 5, 7, 10, 20, 30, 0, 0} : kit::Bytes{};
            w.bytes(fakes::RmChunk(0, au.idr, payload, ms * 10000, ext));
            w.bytes(fakes::RmChunk(1, false, kit::Bytes(64, 0x77), ms * 10000));
            w.text("03wb").zeros(2).le16(160).fill(160, 0xd5);
            ms += 40;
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

void RmParse(benchmark::State& state) {
    const kit::Bytes& s = rmStream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    auto p = std::make_unique<RmParser>();  // one 512 KiB buffer, as a session keeps it
    char host[] = "127.0.0.1", user[] = "u", pw[] = "p";
    p->Prepare(host, 1, user, pw, 0, 0);  // opens no connection
    for (auto _ : state) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->InputMedia(s.data() + at, std::min(chunk, s.size() - at));
            while (p->GetNextFrame()) ++frames;  // the consumer keeps up, as the decode thread does
        }
        state.PauseTiming();
        p->ClearAllList();
        state.ResumeTiming();
    }
    state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(RmParse)->Arg(1)->Arg(10240)->Arg(65536)->Unit(benchmark::kMillisecond);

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
BENCHMARK(DvripParse)->Arg(1)->Arg(10240)->Arg(65536)->Unit(benchmark::kMillisecond);

void CopyReference(benchmark::State& state) {
    const kit::Bytes& s = rmStream();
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
