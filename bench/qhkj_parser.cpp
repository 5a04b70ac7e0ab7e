// Qhkj parsing throughput: the bytes of a 720p stream as "AAAA" frames (each
// access unit a media message behind its 60-byte header, then an IMA ADPCM
// message of two 168-byte blocks) built with the fake device's builders, through
// the frame cutter and message walker into the frame lists, fed in 1-byte reads,
// in the receive thread's 30,720-byte reads and in 64 KiB reads. Beside it, in
// the same run, the same video through the DVRIP media path, and copying the
// Qhkj bytes once (memcpy) as the reference. Only the receive thread paces
// frames, so the cutter runs at full speed here.
#include "ParserBench.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/QhkjFake.h"

namespace {

const kit::Bytes& qhkjStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        kit::Bytes blocks;
        for (int b = 0; b < 2; ++b) {
            blocks.insert(blocks.end(), 8, 0);
            blocks.insert(blocks.end(), 160, 0x77);
        }
        kit::Bytes out;
        uint64_t t = 1367402400000000ull;
        uint32_t echo = 0;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            const kit::Bytes unit(file.begin() + static_cast<long>(au.offset), file.begin() + static_cast<long>(au.offset + au.length));
            const kit::Bytes v = fakes::QhkjFrame({fakes::QhkjMessage(0xA000001, fakes::QhkjMediaBody(au.idr ? 1 : 0, 1, ++echo, t, unit))});
            const kit::Bytes a = fakes::QhkjFrame({fakes::QhkjMessage(0xA000001, fakes::QhkjMediaBody(1, 2, 0, t, blocks))});
            out.insert(out.end(), v.begin(), v.end());
            out.insert(out.end(), a.begin(), a.end());
            t += 40000;
        }
        return out;
    }();
    return s;
}

void QhkjParse(benchmark::State& state) {
    std::unique_ptr<QhkjParser> p;
    bench::ParseInChunks(
        state, qhkjStream(), [&] { p = std::make_unique<QhkjParser>(); },
        [&](const uint8_t* d, size_t n) {
            p->AssembleFrames(d, n);
            size_t frames = 0;
            while (p->GetNextFrame()) ++frames;  // the consumer keeps up, as the decode thread does
            while (p->GetNextAudioFrame()) {
            }
            return frames;
        });
}
BENCHMARK(QhkjParse)->Arg(1)->Arg(30720)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(30720)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, qhkj, &qhkjStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
