// SDVR parsing throughput: the bytes of a 720p stream as media packets ("HBMS"
// and "MSV2" in turn, payloads padded to whole words for "MSV2") built here with
// the kit's byte builders, through the packet reader into the frame list, fed in
// the media thread's 102,400-byte reads, in 1-byte reads and in 64 KiB reads.
// Beside it, in the same run, the same video through the DVRIP media path, and
// copying the SDVR bytes once (memcpy) as the reference.

#include "ParserBench.h"
#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "tests/fakes/DvripWire.h"

namespace {

const kit::Bytes& sdvrStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        kit::ByteWriter w;
        uint32_t hundredths = 3600 * 100;
        bool msv2 = false;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            const size_t padded = msv2 ? (au.length + 3) / 4 * 4 : au.length;
            const uint32_t field = static_cast<uint32_t>(msv2 ? padded / 4 : au.length);
            w.text(msv2 ? "MSV2" : "HBMS").le32(20u | field << 9 | 1u << 28);
            w.le32((au.idr ? 1u : 0u) | (hundredths % 100) << 25).le32(hundredths / 100).zeros(4);
            w.bytes(file.data() + au.offset, au.length).zeros(padded - au.length);
            hundredths += 4;
            msv2 = !msv2;
        }
        return w.data();
    }();
    return s;
}

void SdvrParse(benchmark::State& state) {
    auto p = std::make_unique<HbParser>();  // one 512 KiB buffer, as a session keeps it
    bench::ParseInChunks(
        state, sdvrStream(), [&] { p->ClearAllList(); },
        [&](const uint8_t* d, size_t n) {
            p->ParseMediaData(d, static_cast<int>(n));
            size_t frames = 0;
            while (p->GetNextFrame()) ++frames;
            return frames;
        });
}
BENCHMARK(SdvrParse)->Arg(1)->Arg(102400)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(102400)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, sdvr, &sdvrStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
