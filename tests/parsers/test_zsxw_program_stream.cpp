// The program-stream demultiplexer's records, one picture each, for the layouts
// cameras and muxers use: every record equal to the access unit of the ffmpeg
// command line's own demultiplexing of the same bytes, each decoded as a packet of
// its own without a decoder message, and its time the PTS of the packet it begins
// in. The streams come from the ffmpeg command line (tests/fixtures/make-fixtures.sh
// --layouts), laid out by the kit's muxer or by ffmpeg's own.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/ProgramStream.h"
#include "tests/kit/Split.h"

namespace {

using kit::Bytes;

std::string generated(const std::string& name) {
    std::string path = VOR_FIXTURE_DIR "/generated/";
    return path + name;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool layoutStreamsMade() {
    static const bool made = [] {
        if (!readFile(generated("layout-large-ipb-ac3-64k.vob")).empty()) return true;
        const std::string cmd = "'" + std::string(VOR_FIXTURE_DIR) + "/make-fixtures.sh' --layouts";
        return std::system(cmd.c_str()) == 0;
    }();
    return made;
}

// A stream's packets as ffmpeg's framecrc lists them: sizes, and times in 90 kHz.
struct Packets {
    std::vector<size_t> sizes;
    std::vector<int64_t> pts, dts;
};

Packets readFramecrc(const std::string& path) {
    Packets p;
    std::ifstream in(path);
    int64_t num = 1, den = 90000;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#tb 0:", 0) == 0) {
            std::sscanf(line.c_str(), "#tb 0: %ld/%ld", &num, &den);
            continue;
        }
        int stream;
        long long dts, pts, duration, size;
        if (line.empty() || line[0] == '#' ||
            std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld", &stream, &dts, &pts, &duration, &size) != 5 || stream != 0)
            continue;
        // A packet without a time reads as the least 64-bit value.
        auto to90k = [&](long long t) { return t == INT64_MIN ? t : t * 90000 * num / den; };
        p.sizes.push_back(static_cast<size_t>(size));
        p.pts.push_back(to90k(pts));
        p.dts.push_back(to90k(dts));
    }
    return p;
}

std::vector<Bytes> cut(const Bytes& es, const std::vector<size_t>& sizes) {
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t n : sizes) {
        if (at + n > es.size()) break;
        out.emplace_back(es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(at + n));
        at += n;
    }
    EXPECT_EQ(at, es.size()) << "the packet sizes do not add up to the stream";
    return out;
}

// The access units of the ffmpeg command line's demultiplexing of a program stream.
std::vector<Bytes> ffmpegAccessUnits(const Bytes& ps) {
    const std::string base = std::string(::testing::TempDir()) + "zsxw-ps-" + std::to_string(::getpid());
    {
        std::ofstream out(base + ".vob", std::ios::binary);
        out.write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
    }
    const std::string cmd = "ffmpeg -hide_banner -loglevel fatal -y -i '" + base + ".vob' -map 0:v -c copy -f h264 '" +
                            base + ".h264' -map 0:v -c copy -f framecrc '" + base + ".crc'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<Bytes> units = cut(readFile(base + ".h264"), readFramecrc(base + ".crc").sizes);
    for (const char* ext : {".vob", ".h264", ".crc"}) std::remove((base + ext).c_str());
    return units;
}

// Decodes each record as one packet of its own: the decoder's warnings and
// errors, and the pictures it gave.
std::vector<std::string>* g_messages = nullptr;

void collect(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING || g_messages == nullptr) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    g_messages->push_back(line);
}

size_t decode(const std::vector<Bytes>& records, std::vector<std::string>* messages) {
    g_messages = messages;
    av_log_set_callback(collect);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    size_t pictures = 0;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
        };
        for (const Bytes& r : records) {
            av_new_packet(pkt, static_cast<int>(r.size()));
            std::copy(r.begin(), r.end(), pkt->data);
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            drain();
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    av_log_set_callback(av_log_default_callback);
    g_messages = nullptr;
    return pictures;
}

struct Records {
    std::vector<Bytes> pictures;
    std::vector<uint32_t> stamps;
};

Records demultiplex(const Bytes& ps, const kit::SplitPolicy& split) {
    CFrameList list(1000);
    auto ctx = ps::CreatePsDemux(&list);
    size_t at = 0;
    for (size_t n : split.lengths(ps.size())) {
        ps::InputPsData(ctx.get(), ps.data() + at, n);
        at += n;
    }
    Records r;
    while (FrameInfo* f = list.GetNextNote()) {
        r.pictures.emplace_back(f->pContent, f->pContent + f->nLength);
        r.stamps.push_back(f->nTimeStamp);
    }
    return r;
}

struct Layout {
    std::string name;
    bool bFrames;
    std::string stream;                // small-ip, small-ipb, large-ip, large-ipb
    std::optional<kit::PsLayout> mux;  // the kit's muxer, else ffmpeg's file of this suffix
    std::string vob;
};

std::vector<Layout> layouts() {
    std::vector<Layout> rows;
    for (const std::string frames : {"ip", "ipb"}) {
        const struct {
            const char* name;
            const char* size;
            kit::PsLayout mux;
        } kit[] = {
            {"one picture a packet", "small", {65535, false, false}},
            {"pictures over packets of 1400 bytes", "large", {1400, false, false}},
            {"pictures over packets of 4000 bytes", "large", {4000, false, false}},
            {"pictures over packets of 65535 bytes", "large", {65535, false, false}},
            {"one unit a packet", "small", {65535, true, false}},
        };
        for (const auto& k : kit)
            for (bool audio : {false, true}) {
                kit::PsLayout mux = k.mux;
                mux.audio = audio;
                rows.push_back({std::string(k.name) + (audio ? " with audio" : ""), frames == "ipb", std::string(k.size) + "-" + frames, mux, ""});
            }
        const std::pair<const char*, const char*> vobs[] = {
            {"several pictures a packet (ffmpeg, 2 KiB)", "small-%s-2k"},
            {"several pictures a packet (ffmpeg, 2 KiB) with audio", "small-%s-2k-mp2"},
            {"pictures over packets (ffmpeg, 2 KiB) with audio", "large-%s-2k-mp2"},
            {"private-stream audio in 64 KiB packets (ffmpeg)", "large-%s-ac3-64k"},
            {"private-stream audio in 64 KiB packets, small pictures (ffmpeg)", "small-%s-ac3-64k"},
        };
        for (const auto& [name, file] : vobs) {
            char f[64];
            std::snprintf(f, sizeof f, file, frames.c_str());
            rows.push_back({name, frames == "ipb", "", std::nullopt, f});
        }
    }
    return rows;
}

// One layout: its bytes fed in random pieces (of up to 64 bytes, and up to the
// media thread's read of 10240), every record compared with ffmpeg's access unit.
void expectWholePictures(const Layout& l) {
    Bytes ps;
    std::vector<int64_t> pts;
    if (l.mux) {
        const Packets packets = readFramecrc(generated("layout-" + l.stream + ".framecrc"));
        const std::vector<Bytes> units = cut(readFile(generated("layout-" + l.stream + ".h264")), packets.sizes);
        ASSERT_GE(units.size(), 30u);
        std::vector<kit::PsAccessUnit> in;
        // A second on, so that the first decode times are not below zero.
        for (size_t i = 0; i < units.size(); ++i) {
            in.push_back({units[i], uint64_t(packets.pts[i] + 90000), uint64_t(packets.dts[i] + 90000)});
            pts.push_back(packets.pts[i] + 90000);
        }
        ps = kit::PsMux(in, *l.mux);
    } else {
        ps = readFile(generated("layout-" + l.vob + ".vob"));
    }
    ASSERT_FALSE(ps.empty());
    const std::vector<Bytes> reference = ffmpegAccessUnits(ps);
    ASSERT_GE(reference.size(), 30u);

    for (const kit::SplitPolicy& split : {kit::SplitPolicy::Random(7, 64), kit::SplitPolicy::Random(11, 10240)}) {
        const Records r = demultiplex(ps, split);
        for (size_t i = 0; i < std::min(r.pictures.size(), reference.size()); ++i) {
            ASSERT_TRUE(r.pictures[i] == reference[i])
                << split.name() << ": picture " << i << " has " << r.pictures[i].size() << " bytes of " << reference[i].size();
            // The kit's muxer begins every picture with a packet that carries its PTS.
            if (!pts.empty()) {
                ASSERT_EQ(r.stamps[i], static_cast<uint32_t>(pts[i] * 100 / 9)) << split.name() << ": picture " << i;
            }
        }
        // The last picture waits for a next one to begin.
        ASSERT_EQ(r.pictures.size(), reference.size() - 1) << split.name();
        if (split.maxPiece == 64) {
            std::vector<std::string> messages;
            EXPECT_EQ(decode(r.pictures, &messages), r.pictures.size());
            EXPECT_TRUE(messages.empty()) << messages.size() << " decoder messages, the first: " << messages.front();
        }
    }
}

TEST(ProgramStreamLayouts, EveryRecordIsOneWholePictureAsFfmpegCutsIt) {
    ASSERT_TRUE(layoutStreamsMade());
    for (const Layout& l : layouts()) {
        SCOPED_TRACE(l.name + (l.bFrames ? ", B-frames" : ", no B-frames"));
        expectWholePictures(l);
    }
}

}  // namespace
