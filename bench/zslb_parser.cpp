// ZSLB parsing throughput: the bytes of a 720p stream as chunked H.264 (key and
// other frame chunks, an audio chunk after each frame) built here with the kit's
// byte builders, through the chunk cutter into the frame list, fed in the receive
// thread's 51,200-byte reads, in 1-byte reads and in 64 KiB reads. Beside it, in
// the same run, the same video through the DVRIP media path, and copying the ZSLB
// bytes once (memcpy) as the reference.

#include "ParserBench.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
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

void ZslbParse(benchmark::State& state) {
    auto p = std::make_unique<ZslbParser>();  // one 10 MiB buffer, as a session keeps it
    bench::ParseInChunks(
        state, zslbStream(), [&] { p->ClearAllList(); },
        [&](const uint8_t* d, size_t n) {
            p->ParseStreamData(d, static_cast<int>(n));
            size_t frames = 0;
            while (p->GetNextFrame()) ++frames;
            return frames;
        });
}
BENCHMARK(ZslbParse)->Arg(1)->Arg(51200)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(51200)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, zslb, &zslbStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
