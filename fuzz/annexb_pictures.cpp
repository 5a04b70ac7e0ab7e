// An H.264 elementary stream through the picture assembler in chunks cut at
// arbitrary points. Byte 0 sets the picture bound (16 to 8176 bytes), byte 1 how
// many plan bytes follow; the plan cuts the rest, the stream, chunk by chunk: a
// plan byte below F0 is a chunk of 1 to 240 bytes; F0 to FE a chunk up to the next
// start code and 0 to 14 bytes on (a delimiter, SPS or PPS alone; a chunk ending
// inside or just after a start code); FF a chunk above the bound. Every other
// chunk carries a time.
//
// What comes out must be exactly the stream's pictures as the kit's reference cut
// of the whole stream gives them (AccessUnitStarts), from the first unit that may
// open a picture, less those beyond the bound and the last one (never known to be
// whole): each a contiguous piece of the input at the offset it names, in order;
// the first to begin in a timed chunk has that chunk's time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "tests/kit/AccessUnits.h"

namespace {

struct Out {
    uint64_t offset;
    size_t length;
    uint64_t timeUs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t bound = 16 + size_t(data[0]) * 32;
    const size_t planLength = 1 + data[1] % 16;
    if (size < 2 + planLength) return 0;
    const uint8_t* plan = data + 2;
    const std::span<const uint8_t> stream(data + 2 + planLength, size - 2 - planLength);

    // The chunks: where each begins, and whether it is timed.
    std::vector<size_t> chunkAt;
    for (size_t at = 0, i = 0; at < stream.size(); ++i) {
        chunkAt.push_back(at);
        const uint8_t p = plan[i % planLength];
        size_t n;
        if (p < 0xF0) {
            n = 1 + p;
        } else if (p == 0xFF) {
            n = bound + 17 + i;
        } else {
            const annexb::StartCode c = annexb::FindStartCode(stream, at + 1);
            n = (c.found() ? c.position : stream.size()) + (p - 0xF0) - at;
        }
        at += std::max<size_t>(n, 1);
    }
    auto timed = [](size_t chunk) { return chunk % 2 == 0; };
    auto timeOf = [](size_t chunk) { return 1000 * uint64_t(chunk + 1); };

    annexb::PictureAssembler a(bound, 40000);
    std::vector<Out> out;
    for (size_t i = 0; i < chunkAt.size(); ++i) {
        const size_t end = i + 1 < chunkAt.size() ? chunkAt[i + 1] : stream.size();
        a.Feed(stream.subspan(chunkAt[i], end - chunkAt[i]), timed(i), timeOf(i), 40000,
               [&](const annexb::PictureAssembler::Picture& p) {
                   VOR_FUZZ_CHECK(p.streamOffset + p.bytes.size() <= stream.size());
                   VOR_FUZZ_CHECK(std::memcmp(p.bytes.data(), stream.data() + p.streamOffset, p.bytes.size()) == 0);
                   out.push_back({p.streamOffset, p.bytes.size(), p.timeUs});
               });
        VOR_FUZZ_CHECK(a.Held() <= bound + 16);
    }

    // The plain cut: from the first unit that may open a picture, each boundary
    // after it.
    size_t first = stream.size();
    annexb::ForEachNal(stream, [&](const annexb::Nal& n) {
        if (first == stream.size() && kit::OpensPicture(stream, n)) first = n.begin;
    });
    std::vector<size_t> starts;
    kit::AccessUnitStarts(stream, &starts);
    std::vector<size_t> bounds;
    if (first < stream.size()) bounds.push_back(first);
    for (size_t s : starts)
        if (s > first && s < stream.size()) bounds.push_back(s);
    std::vector<Out> expected;
    for (size_t k = 0; k + 1 < bounds.size(); ++k)
        if (bounds[k + 1] - bounds[k] <= bound) expected.push_back({bounds[k], bounds[k + 1] - bounds[k], 0});
    VOR_FUZZ_CHECK(out.size() == expected.size());
    for (size_t k = 0; k < out.size(); ++k) {
        VOR_FUZZ_CHECK(out[k].offset == expected[k].offset && out[k].length == expected[k].length);
        // The first picture to begin in a timed chunk takes its time.
        const size_t chunk = size_t(std::upper_bound(chunkAt.begin(), chunkAt.end(), out[k].offset) - chunkAt.begin()) - 1;
        const auto at = std::lower_bound(bounds.begin(), bounds.end(), out[k].offset);
        const bool firstInChunk = at == bounds.begin() || *(at - 1) < chunkAt[chunk];
        if (timed(chunk) && firstInChunk) VOR_FUZZ_CHECK(out[k].timeUs == timeOf(chunk));
    }
    return 0;
}
