// OWSP parsing throughput: the bytes of a 720p stream, as packets of a
// frame-information item and frame-data items built with the fake device's own
// builders, through the packet framer into the frame list, fed in the receive
// thread's 10,240-byte chunks, in 1-byte chunks and in 64 KiB chunks. Beside it,
// in the same run, the same video through the DVRIP media path, and copying the
// OWSP bytes once (memcpy) as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/HzxmParser.h"
#include "VORudero/AllStreamParser/Log.h"
#include "VORudero/AllStreamParser/OwspParser.h"
#include "tests/fakes/OwspWire.h"

namespace {

const kit::Bytes& owspStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        kit::Bytes out;
        uint32_t stamp = 0;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            std::vector<kit::Bytes> items{fakes::owsp::FrameInfoItem(stamp)};
            const uint16_t type = au.idr ? 100 : 102;
            for (size_t at = 0; at < au.length; at += 0xFFFF)
                items.push_back(fakes::owsp::FrameItem(type, file.data() + au.offset + at, std::min<size_t>(0xFFFF, au.length - at)));
            const kit::Bytes p = fakes::owsp::Packet(items);
            out.insert(out.end(), p.begin(), p.end());
            stamp += 40;
        }
        return out;
    }();
    return s;
}

const kit::Bytes& dvripStream() {
    static size_t units = 0;
    static const kit::Bytes s = bench::mediaStream(bench::readFile(bench::benchFixture()), &units);
    return s;
}

void OwspParse(benchmark::State& state) {
    const kit::Bytes& s = owspStream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<OwspParser>();
        state.ResumeTiming();
        for (size_t at = 0; at < s.size(); at += chunk) {
            p->InputData(s.data() + at, static_cast<int>(std::min(chunk, s.size() - at)));
            while (p->GetNextFrame()) ++frames;  // the consumer keeps up, as the decode thread does
        }
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
    state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(OwspParse)->Arg(1)->Arg(10240)->Arg(65536)->Unit(benchmark::kMillisecond);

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
    const kit::Bytes& s = owspStream();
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
