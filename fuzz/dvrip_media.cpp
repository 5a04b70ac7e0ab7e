// The media connection: claim answer, sync, messages and units. The same units
// come out whether the stream arrives whole or in pieces (unless a framing error
// made chunk boundaries matter), and the class queues them as frames.
#include <memory>

#include "DvripFuzz.h"
#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"

namespace {

struct Recorder : dvrip::MediaSink {
    std::vector<uint16_t> answers;
    std::vector<std::pair<int, std::vector<uint8_t>>> units;
    void OnClaimAnswer(uint16_t id) override { answers.push_back(id); }
    void OnUnit(const dvrip::Unit& u, const uint8_t* p) override {
        VOR_FUZZ_CHECK(u.kind == dvrip::Unit::Audio || u.kind == dvrip::Unit::IFrame || u.kind == dvrip::Unit::PFrame ||
                       u.kind == dvrip::Unit::Other);
        units.emplace_back(u.kind, std::vector<uint8_t>(p, p + u.payloadLength));
    }
};

struct Run {
    Recorder seen;
    size_t framingErrors = 0;
};

Run feed(const uint8_t* data, const std::vector<size_t>& pieces) {
    Run r;
    // Reused: fresh 512 KiB buffers per input cost more than the cutting.
    static dvrip::MediaReader reader;
    reader.Reset();
    const size_t errorsBefore = reader.FramingErrors();
    size_t at = 0;
    for (size_t k : pieces) {
        reader.Input(data + at, k, r.seen);
        at += k;
        VOR_FUZZ_CHECK(reader.BufferedMessages() <= dvrip::kBufferSize);
        VOR_FUZZ_CHECK(reader.BufferedUnits() <= dvrip::kBufferSize);
    }
    r.framingErrors = reader.FramingErrors() - errorsBefore;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dvripfuzz::Quiet();
    if (size < 1) return 0;
    const uint32_t seed = data[0];
    ++data;
    --size;
    const Run whole = feed(data, size ? std::vector<size_t>{size} : std::vector<size_t>{});
    const Run split = feed(data, dvripfuzz::Pieces(size, seed, 1 + seed % 97));
    // An answer of impossible length drops the whole first chunk, and a framing
    // error the next one: there chunk boundaries decide.
    const bool answerCut = dvrip::CutMessage(data, size).kind != dvrip::Cut::Bad;
    if (answerCut && whole.framingErrors == 0 && split.framingErrors == 0) {
        VOR_FUZZ_CHECK(whole.seen.answers == split.seen.answers);
        VOR_FUZZ_CHECK(whole.seen.units == split.seen.units);
    }

    // The class behind its reader: frames and audio queued, then drained.
    static std::unique_ptr<HzxmParser> parser = std::make_unique<HzxmParser>();
    parser->ClearAllList();
    size_t at = 0;
    for (size_t k : dvripfuzz::Pieces(size, seed * 31 + 7, 3072)) {
        parser->InputFrameData(data + at, static_cast<int>(k));
        at += k;
    }
    size_t frames = 0;
    while (FrameInfo* f = parser->GetNextFrame()) {
        VOR_FUZZ_CHECK(f->nFrameType == dvrip::kFrameTypeI || f->nFrameType == dvrip::kFrameTypeP);
        ++frames;
    }
    while (parser->GetNextAudioFrame()) {
    }
    (void)frames;
    return 0;
}
