// OWSP parsing throughput: the bytes of a 720p stream, as packets of a
// frame-information item and frame-data items built with the fake device's own
// builders, through the packet framer into the frame list, fed in the receive
// thread's 10,240-byte chunks, in 1-byte chunks and in 64 KiB chunks. Beside it,
// in the same run, the same video through the DVRIP media path, and copying the
// OWSP bytes once (memcpy) as the reference.

#include "ParserBench.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"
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

void OwspParse(benchmark::State& state) {
    std::unique_ptr<OwspParser> p;
    bench::ParseInChunks(
        state, owspStream(), [&] { p = std::make_unique<OwspParser>(); },
        [&](const uint8_t* d, size_t n) {
            p->InputData(d, static_cast<int>(n));
            size_t frames = 0;
            while (p->GetNextFrame()) ++frames;
            return frames;
        });
}
BENCHMARK(OwspParse)->Arg(1)->Arg(10240)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(10240)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, owsp, &owspStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
