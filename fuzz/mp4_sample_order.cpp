// A device's H.264 stream through the recorder's reading of it and the sample
// order made of it. Byte 0 chooses, bit by bit, which pictures reach a file (a 0
// bit) and which are decoded before the file begins (a 1 bit, in turn); the rest
// is the stream, cut into pictures as the protocols cut it, each read in start-code
// form (libavcodec's parser for order counts and field pairs, the ids of the
// parameter sets) and converted to lengths for its size.
//
// A sample is counted for each picture that went into the file and did not join
// the sample before it. Composition offsets, when there are any, give every sample
// its own place in display order, none shown before it is decoded, the earliest
// one without delay; and the movie box with them fits its buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/MP4Chunk.h"
#include "VORudero/recording/MP4SampleOrder.h"
#include "tests/kit/AccessUnits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t outside = data[0];
    const std::span<const uint8_t> stream(data + 1, size - 1);
    std::vector<size_t> starts;
    kit::AccessUnitStarts(stream, &starts);
    starts.push_back(stream.size());

    MP4SampleOrder order;
    order.startFile();
    std::vector<uint8_t> units;
    FrameUnits found;
    std::vector<uint32_t> sizes;
    size_t samples = 0;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::span<const uint8_t> picture = stream.subspan(starts[k], starts[k + 1] - starts[k]);
        if (!ConvertStartCodesToLengths(picture.data(), picture.size(), units, &found)) continue;
        const FrameReading r = order.read(picture.data(), picture.size(), found);
        VOR_FUZZ_CHECK(!r.secondField || (r.picture && r.known && !r.idr));
        VOR_FUZZ_CHECK(!r.known || r.picture);
        const bool inFile = samples > 0 || !((outside >> (k % 8)) & 1);
        const bool joins = order.joinsLastSample(r);
        VOR_FUZZ_CHECK(!joins || samples > 0);
        order.commit(r, inFile);
        if (!inFile || !r.picture) continue;
        if (joins) {
            sizes.back() += static_cast<uint32_t>(units.size());
        } else {
            sizes.push_back(static_cast<uint32_t>(units.size()));
            ++samples;
        }
    }
    VOR_FUZZ_CHECK(order.samples() == samples);

    std::vector<uint32_t> offsets;
    uint32_t shift = 0;
    const bool reordered = order.compositionOffsets(offsets, shift);
    if (reordered) {
        VOR_FUZZ_CHECK(offsets.size() == samples);
        VOR_FUZZ_CHECK(shift < samples);
        std::vector<bool> taken(samples, false);
        bool undelayed = false;
        for (size_t i = 0; i < samples; ++i) {
            // Presentation at decoding time + offset, less the edit's shift: a place in display order.
            VOR_FUZZ_CHECK(uint64_t{offsets[i]} + i >= shift);
            const uint64_t shown = uint64_t{offsets[i]} + i - shift;
            VOR_FUZZ_CHECK(shown < samples && !taken[shown]);
            taken[shown] = true;
            undelayed = undelayed || offsets[i] == 0;
        }
        VOR_FUZZ_CHECK(undelayed);
    } else {
        VOR_FUZZ_CHECK(offsets.empty() && shift == 0);
    }

    MP4Chunk chunk;
    chunk.setUp(samples + 1, 64 + 32 * samples + 4096);
    chunk.setVideo(25, 352, 288);
    uint32_t at = kMP4HeaderSize;
    for (size_t i = 0; i < samples; ++i) {
        chunk.enterFrame(at, sizes[i], i == 0);
        at += sizes[i];
    }
    chunk.clear();
    chunk._frmIndex = static_cast<int32_t>(samples);
    chunk._gopsize = static_cast<int32_t>(samples);
    chunk.setComposition(reordered ? &offsets : nullptr, shift);
    chunk.writeTail();
    VOR_FUZZ_CHECK(!chunk.overflowed);
    return 0;
}
