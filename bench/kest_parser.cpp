// Kest media parsing throughput: the bytes of a 720p stream as media packets
// (00 00 01 C7), each video packet followed by an IMA ADPCM packet, through the
// media cutter into the frame lists, fed in 1-byte and 10 KiB (the live
// thread's read size) chunks. Beside it, in the same run, the same video through
// the DVRIP media path, and copying the same bytes once (memcpy) as the reference.

#include "ParserBench.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"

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
    auto p = std::make_unique<KestParser>();
    bench::ParseInChunks(
        state, stream(), [] {},
        [&](const uint8_t* d, size_t n) {
            p->InputMedia(d, n);
            size_t frames = 0;
            while (p->GetVideoFrameLeft() > 0 && p->GetNextFrame()) ++frames;
            while (p->GetNextAudioFrame()) {
            }
            return frames;
        });
}
BENCHMARK(ParseStream)->Arg(1)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(10240)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, kest, &stream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
