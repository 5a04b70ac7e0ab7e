// DVRIP messages as they arrive over the P2P links: the replies of link 1 read
// by the parser (login, record search, alarms) and the media payloads cut into
// frames. The first byte picks the piece size of the media split; when neither
// run lost bytes, both runs hand over the same frames.
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNet.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"

namespace {

using Frames = std::vector<std::pair<int, std::vector<uint8_t>>>;

Frames cut(hzxmnet::MediaCutter& c, const uint8_t* data, size_t n, size_t piece, size_t* losses) {
    Frames out;
    c.Clear();
    const size_t before = c.Losses();
    for (size_t at = 0; at < n; at += piece) {
        const size_t k = std::min(piece, n - at);
        c.Input(data + at, k, [&](const hzxmnet::MediaFrame& f) {
            VOR_FUZZ_CHECK(f.length <= hzxmnet::kMediaBufferSize);
            out.emplace_back(f.kind, std::vector<uint8_t>(f.payload, f.payload + f.length));
        });
        VOR_FUZZ_CHECK(c.Buffered() <= hzxmnet::kMediaBufferSize);
    }
    *losses = c.Losses() - before;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    // Replies through the parser, as the link-1 thread hands them over.
    static HzxmNetParser* parser = new HzxmNetParser();
    parser->HandleReplyMsg(data, size);
    while (parser->GetNextVideoFile()) {
    }
    while (parser->GetNextAlarm()) {
    }

    bool four = false;
    const hzxmnet::Payload body = hzxmnet::PayloadOf(data, size);
    VOR_FUZZ_CHECK(body.size <= size);
    for (const VideoFileInfo& f : hzxmnet::ReadFileList(body.data, body.size, &four)) {
        VOR_FUZZ_CHECK(f.nFileNameLength <= hzxmnet::kFileNameMax);
        VOR_FUZZ_CHECK(f.VideoFileName[hzxmnet::kFileNameMax] == 0);
    }
    AlarmInfo a{};
    if (hzxmnet::ReadAlarm(body.data, body.size, &a)) VOR_FUZZ_CHECK(a.nAlarmType >= 0);

    // The same bytes as a media payload stream, whole and in pieces.
    static hzxmnet::MediaCutter* whole = new hzxmnet::MediaCutter();
    static hzxmnet::MediaCutter* split = new hzxmnet::MediaCutter();
    size_t lostWhole = 0, lostSplit = 0;
    const Frames a1 = cut(*whole, data, size, size ? size : 1, &lostWhole);
    const Frames a2 = cut(*split, data, size, piece, &lostSplit);
    if (lostWhole == 0 && lostSplit == 0) VOR_FUZZ_CHECK(a1 == a2);
    return 0;
}
