// QVSP media channel packet path without sockets: the 720p fixture as 'e'/'c'
// video packets with a 'b' audio packet after each frame, fed in receive-sized
// chunks (4096 bytes) through the channel's cutting and handling into a media
// callback that reads each block. The reference copies the same bytes once, in
// the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "BenchStream.h"
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_VPI_QVSP.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/QvspFake.h"

namespace {

const kit::Bytes& QvspStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes annexB = bench::readFile(bench::benchFixture());
        kit::Bytes out = fakes::QvspAttribute(1);
        uint32_t stamp = 0;
        for (const auto& au : fakes::dvrip::CutAccessUnits(annexB)) {
            // Units over 60,000 bytes are split: one of 150,000 gives packets of 60,000, 60,000
            // and 30,000, all with the same letter and stamp. The audio packet carries that stamp
            // too, as it moves on only afterwards.
            for (size_t at = 0; at < au.length; at += 60000) {
                const size_t n = std::min<size_t>(60000, au.length - at);
                const auto* p = annexB.data() + au.offset + at;
                const kit::Bytes v = fakes::QvspVideo(au.idr ? 'e' : 'c', stamp, kit::Bytes(p, p + n));
                out.insert(out.end(), v.begin(), v.end());
            }
            const kit::Bytes a = fakes::QvspAudio(stamp, kit::Bytes(160, 0xD5));
            out.insert(out.end(), a.begin(), a.end());
            stamp += 40;
        }
        return out;
    }();
    return s;
}

struct Sink {
    size_t blocks = 0;
    size_t bytes = 0;
};

void OnMedia(int, int, uint32_t, const char* block, int len, void* user) {
    auto* sink = static_cast<Sink*>(user);
    ++sink->blocks;
    // Adding the last byte makes the callback read the block, so the total is not a plain length:
    // 160 bytes ending in 0xD5 (213) add 373. len must be at least 1, or the index falls before
    // the block.
    sink->bytes += static_cast<size_t>(len) + static_cast<uint8_t>(block[len - 1]);
}

void QvspPacketPath(benchmark::State& state) {
    const kit::Bytes& s = QvspStream();
    // One channel serves all passes. The stream holds whole packets, so a pass ends on a packet
    // boundary and the next can start from the first byte again.
    PLQ_H_VPI_QVSP_CHANNEL ch = PLQ_F_VPI_QVSP_TEST_CreateDetached(1);
    Sink sink;
    PLQ_F_VPI_QVSP_PR_OpenRealplay(ch, 0, OnMedia, &sink);
    const size_t chunk = PLQ_VPI_QVSP_RECV_SIZE;
    for (auto _ : state) {
        for (size_t at = 0; at < s.size(); at += chunk)
            PLQ_F_VPI_QVSP_TEST_Feed(ch, s.data() + at, std::min(chunk, s.size() - at));
    }
    benchmark::DoNotOptimize(sink.bytes);
    // The block count adds up over all passes, hence the division.
    state.counters["blocks/pass"] = static_cast<double>(sink.blocks) / static_cast<double>(state.iterations());
    // The channel was given the address of the local sink, so it is disconnected before sink goes
    // out of scope.
    PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(ch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(QvspPacketPath)->Unit(benchmark::kMillisecond);

void ReferenceCopy(benchmark::State& state) {
    const kit::Bytes& s = QvspStream();
    // Allocated before the loop so that only the copy is timed.
    std::vector<uint8_t> dst(s.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(ReferenceCopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    PLQ_F_LOG_SetConsolePrint(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
