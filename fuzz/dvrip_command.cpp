// The command connection's message cutter: the same messages whether the bytes
// come whole or in pieces, and the class's reply dispatch (file lists, alarms,
// results) behind it.
#include <cstring>
#include <memory>

#include "DvripFuzz.h"
#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"

namespace {

struct Seen {
    uint16_t id;
    std::vector<uint8_t> payload;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> cut(const uint8_t* data, const std::vector<size_t>& pieces) {
    // Reused: a fresh 512 KiB buffer per input costs more than the cutting.
    static dvrip::CommandReader reader;
    reader.Clear();
    std::vector<Seen> seen;
    const dvrip::CommandReader::MessageFn onMessage = [&](const dvrip::Cut& c, const uint8_t* payload) {
        VOR_FUZZ_CHECK(c.total == dvrip::kHeaderSize + c.payloadLength);
        seen.push_back({c.messageId, std::vector<uint8_t>(payload, payload + c.payloadLength)});
    };
    size_t at = 0;
    for (size_t k : pieces) {
        reader.Input(data + at, k, onMessage);
        at += k;
        VOR_FUZZ_CHECK(reader.Buffered() <= dvrip::kBufferSize);
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dvripfuzz::Quiet();
    if (size < 1) return 0;
    const uint32_t seed = data[0];
    ++data;
    --size;
    const std::vector<Seen> whole = cut(data, size ? std::vector<size_t>{size} : std::vector<size_t>{});
    const std::vector<Seen> pieces = cut(data, dvripfuzz::Pieces(size, seed, 1 + seed % 64));
    VOR_FUZZ_CHECK(whole == pieces);

    // The class's own path: dispatch into the file list, the alarm list and the status.
    static std::unique_ptr<HzxmParser> parser = std::make_unique<HzxmParser>();
    parser->ClearAllList();
    size_t at = 0;
    for (size_t k : dvripfuzz::Pieces(size, seed * 7 + 1, 200)) {
        parser->InputCommandData(data + at, static_cast<int>(k));
        at += k;
    }
    while (VideoFileInfo* f = parser->GetNextVideoFile()) VOR_FUZZ_CHECK(f->VideoFileName[127] == 0);
    return 0;
}
