// ZSXW media parsing throughput: the 720p bench stream as an MPEG program stream
// (made by the ffmpeg command line, -f vob, 2 KiB packets; and 64 KiB packets,
// whose pictures continue over several packets) through the demultiplexer into
// the frame list, fed in 1-byte and 10 KiB (the media thread's read size)
// chunks. Beside it, in the same run, the same video through the DVRIP media
// path and a plain copy; then, repeated, the demultiplexer against FFmpeg's own
// program-stream demultiplexer (libavformat, reading the same bytes from
// memory), printed as a ratio. Last, latency at the camera's pace: from the last
// byte of a picture arriving to its record in the list (p50, p99), for one
// picture a packet and for pictures over packets of 4000 bytes, beside the same
// stream's records of the packets of a frame (the kit's reference, which does not
// wait for the next picture) in the same run.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "LiveMeasure.h"
#include "ParserBench.h"
#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"
#include "tests/kit/ProgramStream.h"
#include "tests/kit/PsPacketsReference.h"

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
    // Our video bytes lack the last picture, which waits for a next to begin.
    std::fprintf(stderr, "%-8s demultiplexer %8.1f MB/s, libavformat %8.1f MB/s, ratio %.2f (video bytes %zu / %zu)\n",
                 name, a, b, a / b, ours, theirs);
}

// ---- latency at the camera's pace ----

using Clock = std::chrono::steady_clock;

// The bench video at 25 pictures a second over a socket pair, each picture muxed
// in the layout and written in one send; the receiving side reads as the media
// thread does (up to 10240 bytes once readable) into the demultiplexer. A
// picture's latency runs from the return of the send of its last byte to the
// moment the record holding that byte is in the list.
// records: the class's demultiplexer (one picture each) or the reference (the
// packets of a frame), fed by its input(bytes, count).
template <class Records>
std::vector<double> latenciesMs(const kit::PsLayout& layout) {
    const kit::Bytes es = bench::readFile(bench::benchFixture());
    std::vector<kit::Bytes> pictures;
    std::vector<uint64_t> esEnd;  // where each picture ends in the elementary stream
    for (const auto& u : fakes::dvrip::CutAccessUnits(es)) {
        pictures.push_back(kit::PsMux({{kit::Bytes(es.begin() + long(u.offset), es.begin() + long(u.offset + u.length)),
                                        3600 * pictures.size(), 3600 * pictures.size()}},
                                      layout));
        esEnd.push_back(u.offset + u.length);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::exit(2);
    std::vector<Clock::time_point> sent(pictures.size());
    std::thread sender([&] {
        const auto start = Clock::now();
        for (size_t i = 0; i < pictures.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
            for (size_t at = 0; at < pictures[i].size();) {
                const ssize_t n = ::send(fds[0], pictures[i].data() + at, pictures[i].size() - at, MSG_NOSIGNAL);
                if (n <= 0) std::exit(2);
                at += static_cast<size_t>(n);
            }
            sent[i] = Clock::now();
        }
        ::shutdown(fds[0], SHUT_WR);
    });
    CFrameList list(1000);
    Records records(&list);
    std::vector<std::pair<uint64_t, Clock::time_point>> out;  // bytes out so far, when
    uint64_t bytesOut = 0;
    std::vector<uint8_t> buf(10240);
    for (;;) {
        pollfd p{fds[1], POLLIN, 0};
        ::poll(&p, 1, -1);
        const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        records.input(buf.data(), static_cast<size_t>(n));
        const auto now = Clock::now();
        while (FrameInfo* f = list.GetNextNote()) out.push_back({bytesOut += f->nLength, now});
    }
    sender.join();
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<double> ms;
    size_t k = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        while (k < out.size() && out[k].first < esEnd[i]) ++k;
        if (k == out.size()) break;  // the last picture waits for a next one
        ms.push_back(std::chrono::duration<double, std::milli>(out[k].second - sent[i]).count());
    }
    return ms;
}

struct Pictures {
    explicit Pictures(CFrameList* list) : ctx(ps::CreatePsDemux(list)) {}
    void input(const uint8_t* p, size_t n) { ps::InputPsData(ctx.get(), p, n); }
    std::unique_ptr<ps::PsDemuxContext> ctx;
};
struct Packets {
    explicit Packets(CFrameList* list) : reference(list) {}
    void input(const uint8_t* p, size_t n) { reference.Input(p, n); }
    kit::PsPacketsReference reference;
};

void latency(const char* name, const kit::PsLayout& layout) {
    const std::vector<double> pictures = latenciesMs<Pictures>(layout);
    const std::vector<double> packets = latenciesMs<Packets>(layout);
    std::fprintf(stderr,
                 "%-28s latency, records of one picture: p50 %6.2f ms p99 %6.2f ms (%zu pictures); "
                 "records of a frame's packets: p50 %6.2f ms p99 %6.2f ms; picture interval 40 ms\n",
                 name, bench::percentile(pictures, 0.5), bench::percentile(pictures, 0.99), pictures.size(),
                 bench::percentile(packets, 0.5), bench::percentile(packets, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int r = bench::Main(argc, argv);
    compareWithFfmpeg("vob 2k", vob2k());
    compareWithFfmpeg("vob 64k", vob64k());
    latency("one picture a packet", {65535, false, false});
    latency("over packets of 4000 bytes", {4000, false, false});
    return r;
}
