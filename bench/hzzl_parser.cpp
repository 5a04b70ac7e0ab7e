// HzZl media parsing throughput: the bytes of a 720p stream, as "ZLAV" frames in
// 8 KiB live-media messages, through the message cutter and the frame assembler
// into the frame lists, fed in 1-byte and 64 KiB chunks. Beside it, in the same
// run, the same video through the DVRIP media path, and copying the same bytes
// once (memcpy) as the reference.

#include "ParserBench.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"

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
    auto p = std::make_unique<HzZlParser>();
    bench::ParseInChunks(
        state, stream(), [] {},
        [&](const uint8_t* d, size_t n) {
            p->InputConnectionData(1, d, n);
            size_t frames = 0;
            while (p->GetVideoFrameLeft() > 0 && p->GetNextFrame()) ++frames;
            while (p->GetNextAudioFrame()) {
            }
            return frames;
        });
}
BENCHMARK(ParseStream)->Arg(1)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, hzzl, &stream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
