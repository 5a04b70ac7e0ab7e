// ZSXW media parsing throughput: the 720p bench stream as an MPEG program stream
// (made by the ffmpeg command line, -f vob, 2 KiB packets; and 64 KiB packets,
// whose pictures continue over several packets) through the demultiplexer into
// the frame list, fed in 1-byte and 10 KiB (the media thread's read size)
// chunks. Beside it, in the same run, the same video through the DVRIP media
// path and a plain copy; then, repeated, the demultiplexer against FFmpeg's own
// program-stream demultiplexer (libavformat, reading the same bytes from
// memory), printed as a ratio.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ParserBench.h"
#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"

namespace {

const kit::Bytes& vobStream(bool large) {
    static kit::Bytes small, big;
    kit::Bytes& s = large ? big : small;
    if (s.empty()) {
        const std::string source = bench::benchFixture();
        const std::string path = source.substr(0, source.rfind('/')) + (large ? "/ps-720p25-64k.vob" : "/ps-720p25.vob");
        s = bench::readFile(path);
        if (s.empty()) {
            const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i '" + source + "' -c copy -f vob " +
                                    (large ? "-packetsize 65536 " : "") + "'" + path + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "could not make %s\n", path.c_str());
                std::exit(2);
            }
            s = bench::readFile(path);
        }
    }
    return s;
}
const kit::Bytes& vob2k() { return vobStream(false); }
const kit::Bytes& vob64k() { return vobStream(true); }

struct Demux {
    CFrameList list;
    std::unique_ptr<ps::PsDemuxContext> ctx = ps::CreatePsDemux(&list);
    size_t feed(const uint8_t* d, size_t n) {
        ps::InputPsData(ctx.get(), d, n);
        size_t frames = 0;
        while (list.GetNextNote()) ++frames;  // the consumer keeps up
        return frames;
    }
};

void Demultiplex(benchmark::State& state, const kit::Bytes& (*stream)()) {
    std::unique_ptr<Demux> d;
    bench::ParseInChunks(
        state, stream(), [&] { d = std::make_unique<Demux>(); }, [&](const uint8_t* p, size_t n) { return d->feed(p, n); });
}
BENCHMARK_CAPTURE(Demultiplex, vob_2k, &vob2k)->Arg(1)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Demultiplex, vob_64k, &vob64k)->Arg(1)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(bench::DvripParse)->Arg(1)->Arg(10240)->Unit(benchmark::kMillisecond);
using bench::CopyBytes;
BENCHMARK_CAPTURE(CopyBytes, vob_2k, &vob2k)->Unit(benchmark::kMillisecond);

// ---- against libavformat ----

struct Memory {
    const kit::Bytes* bytes;
    size_t at = 0;
};

int readMemory(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    const size_t n = std::min(static_cast<size_t>(size), m->bytes->size() - m->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, m->bytes->data() + m->at, n);
    m->at += n;
    return static_cast<int>(n);
}

// One pass of FFmpeg's program-stream demultiplexer over the bytes: packets of
// the video stream and their bytes.
size_t ffmpegPass(const kit::Bytes& s) {
    Memory m{&s};
    const int bufferSize = 10240;
    auto* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &m, readMemory, nullptr, nullptr);
    AVFormatContext* fmt = avformat_alloc_context();
    fmt->pb = io;
    size_t bytes = 0;
    if (avformat_open_input(&fmt, nullptr, av_find_input_format("mpeg"), nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            bytes += static_cast<size_t>(pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
    } else {
        avformat_free_context(fmt);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return bytes;
}

size_t oursPass(const kit::Bytes& s) {
    Demux d;
    size_t bytes = 0;
    for (size_t at = 0; at < s.size(); at += 10240) {
        ps::InputPsData(d.ctx.get(), s.data() + at, std::min<size_t>(10240, s.size() - at));
        while (FrameInfo* f = d.list.GetNextNote()) bytes += f->nLength;
    }
    return bytes;
}

template <class F>
double medianMBps(const kit::Bytes& s, F pass, size_t* out) {
    std::vector<double> rates;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        *out = pass(s);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rates.push_back(static_cast<double>(s.size()) / 1e6 / secs);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

void compareWithFfmpeg(const char* name, const kit::Bytes& s) {
    av_log_set_level(AV_LOG_QUIET);
    size_t ours = 0, theirs = 0;
    // Alternating runs, so both see the same machine.
    double a = 0, b = 0;
    for (int round = 0; round < 3; ++round) {
        a = std::max(a, medianMBps(s, oursPass, &ours));
        b = std::max(b, medianMBps(s, ffmpegPass, &theirs));
    }
    std::fprintf(stderr, "%-8s demultiplexer %8.1f MB/s, libavformat %8.1f MB/s, ratio %.2f (video bytes %zu / %zu)\n",
                 name, a, b, a / b, ours, theirs);
}

}  // namespace

int main(int argc, char** argv) {
    const int r = bench::Main(argc, argv);
    compareWithFfmpeg("vob 2k", vob2k());
    compareWithFfmpeg("vob 64k", vob64k());
    return r;
}
