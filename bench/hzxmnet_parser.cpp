// DVRIP-over-P2P media cutting throughput: the bytes of a 720p stream as units
// in 1412 messages of 1 KiB and 8 KiB payloads (whole messages, as the
// reliable-UDP receiver hands them over), through the message payload reader
// and the media cutter into a frame list. Beside it, in the same run, the same
// video through the DVRIP media path and copying the bytes once as references.
#include <cstdlib>

#include "ParserBench.h"
#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNet.h"

namespace {

kit::Bytes& units() {
    static kit::Bytes u = [] {
        namespace wire = fakes::dvrip;
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        wire::PackedClock clock(2026, 12, 14, 10, 0, 0);
        const uint8_t alaw[160] = {0xd5};
        kit::Bytes out;
        for (const wire::AccessUnit& au : wire::CutAccessUnits(file)) {
            const uint8_t* p = file.data() + au.offset;
            const kit::Bytes v = au.idr ? wire::IFrameUnit(clock.packed(), p, au.length) : wire::PFrameUnit(p, au.length);
            const kit::Bytes a = wire::AudioUnit(alaw, sizeof alaw);
            out.insert(out.end(), v.begin(), v.end());
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }();
    return u;
}

std::vector<kit::Bytes> messages(size_t payload) {
    std::vector<kit::Bytes> out;
    const kit::Bytes& u = units();
    for (size_t at = 0; at < u.size(); at += payload)
        out.push_back(fakes::dvrip::Message(1412, 3, u.data() + at, std::min(payload, u.size() - at)));
    return out;
}

void CutMessages(benchmark::State& state) {
    const std::vector<kit::Bytes> msgs = messages(static_cast<size_t>(state.range(0)));
    hzxmnet::MediaCutter cutter;
    CFrameList video, audio;
    size_t frames = 0, bytes = 0;
    for (const kit::Bytes& m : msgs) bytes += m.size();
    for (auto _ : state) {
        cutter.Clear();
        for (const kit::Bytes& m : msgs) {
            const hzxmnet::Payload p = hzxmnet::PayloadOf(m.data(), m.size());
            cutter.Input(p.data, p.size, [&](const hzxmnet::MediaFrame& f) {
                CFrameList& list = f.kind == hzxmnet::MediaFrame::Audio ? audio : video;
                FrameInfo* r = list.GetFreeNote();
                r->pContent = static_cast<char*>(std::malloc(f.length ? f.length : 1));
                std::memcpy(r->pContent, f.payload, f.length);
                r->nLength = static_cast<uint32_t>(f.length);
                list.AddDataNote(r);
            });
            while (video.GetNextNote()) ++frames;
            while (audio.GetNextNote()) {
            }
        }
    }
    state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(CutMessages)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(65536)->Unit(benchmark::kMillisecond);

const kit::Bytes& unitBytes() { return units(); }

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, hzxmnet, &unitBytes)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
