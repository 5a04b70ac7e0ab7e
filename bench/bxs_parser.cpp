// BXS and QQZM media parsing throughput: the bytes of a 720p stream, for BXS as
// media packets of one frame each with an audio packet after each, for QQZM as
// video fragments of 1000 bytes joined by frame number with a G.711 packet per
// frame (audio announced by the login answer), fed in 1-byte chunks and in the
// receive threads' read sizes (128 KiB for BXS, 50 KiB for QQZM). Beside them,
// in the same run, the same video through the DVRIP media path, and copying the
// same bytes once (memcpy) as the reference.

#include "ParserBench.h"
#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"

namespace {

void append(kit::Bytes& out, const kit::Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

kit::Bytes bxsMedia(uint8_t kind, bool key, const uint8_t* p, size_t n) {
    kit::ByteWriter w;
    w.le32(2).le32(static_cast<uint32_t>(56 + n)).zeros(12);
    w.le32(static_cast<uint32_t>(n)).le32(key ? 1 : 0).le32(1).le32(1).le32(0).u8(kind).zeros(3).le32(0).le32(0).le32(1);
    return w.bytes(p, n);
}

kit::Bytes qqzmPacket(uint8_t command, const kit::Bytes& body) {
    kit::ByteWriter w;
    w.text("@!").le16(static_cast<uint16_t>(body.size() + 7)).u8(command).bytes(body);
    unsigned sum = 0;
    for (uint8_t b : w.data()) sum += b;
    return w.u8(static_cast<uint8_t>(sum)).u8('#');
}

const kit::Bytes& bxsStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        const uint8_t alaw[320] = {0xd5};
        kit::Bytes out;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            append(out, bxsMedia('V', au.idr, file.data() + au.offset, au.length));
            append(out, bxsMedia('A', false, alaw, sizeof alaw));
        }
        return out;
    }();
    return s;
}

const kit::Bytes& qqzmStream() {
    static const kit::Bytes s = [] {
        const kit::Bytes file = bench::readFile(bench::benchFixture());
        kit::Bytes out = qqzmPacket(0x11, kit::ByteWriter().u8(1).u8(25).u8(1).u8(1).u8(0).le16(4096));
        uint8_t number = 0;
        for (const fakes::dvrip::AccessUnit& au : fakes::dvrip::CutAccessUnits(file)) {
            for (size_t at = 0; at < au.length; at += 1000) {
                const size_t n = std::min<size_t>(1000, au.length - at);
                append(out, qqzmPacket(0x12, kit::ByteWriter().u8(1).u8(number).bytes(file.data() + au.offset + at, n)));
            }
            append(out, qqzmPacket(0x12, kit::ByteWriter().u8(2).u8(number).zeros(4).fill(320, 0xd5)));
            ++number;
        }
        return out;
    }();
    return s;
}

void BxsParse(benchmark::State& state) {
    std::unique_ptr<BxsParser> p;
    bench::ParseInChunks(
        state, bxsStream(), [&] { p = std::make_unique<BxsParser>(); },
        [&](const uint8_t* d, size_t n) {
            p->InputData(d, n);
            size_t frames = 0;
            while (p->GetVideoFrameLeft() > 0 && p->GetNextFrame()) ++frames;
            return frames;
        });
}
BENCHMARK(BxsParse)->Arg(1)->Arg(131072)->Unit(benchmark::kMillisecond);

void QqzmParse(benchmark::State& state) {
    std::unique_ptr<QqzmParser> p;
    bench::ParseInChunks(
        state, qqzmStream(), [&] { p = std::make_unique<QqzmParser>(); },
        [&](const uint8_t* d, size_t n) {
            p->FeedAssembly(d, n);
            size_t frames = 0;
            while (p->GetNextFrame()) ++frames;
            while (p->GetNextAudioFrame()) {
            }
            return frames;
        });
}
BENCHMARK(QqzmParse)->Arg(1)->Arg(51200)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(51200)->Arg(131072)->Unit(benchmark::kMillisecond);

}  // namespace

using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, bxs, &bxsStream)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CopyBytes, qqzm, &qqzmStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
