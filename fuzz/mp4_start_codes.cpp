// A device's H.264 frame through the recorder's conversion from start codes to
// lengths: the frame keeps its length, the parameter sets taken are units of the
// frame, and where the frame started with a start code the lengths chain through
// the converted units without running past the end. Then the movie box for such
// frames is built and must fit its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/MP4Chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> frame(data, data + size);
    H264ParameterSets sets;
    const bool idr = HasIdrPicture(frame.data(), frame.size());
    ConvertStartCodesToLengths(frame.data(), frame.size(), &sets);
    VOR_FUZZ_CHECK(frame.size() == size);
    VOR_FUZZ_CHECK(sets.sps.size() <= 0xFFFF && sets.pps.size() <= 0xFFFF);
    VOR_FUZZ_CHECK(!sets.spsTaken || (!sets.sps.empty() && (sets.sps[0] & 0x1F) == 7));
    VOR_FUZZ_CHECK(!sets.ppsTaken || (!sets.pps.empty() && (sets.pps[0] & 0x1F) == 8));
    (void)idr;

    // Units from the front: each length stays inside the frame.
    size_t p = 0;
    while (p + 4 < size && std::memcmp(data + p, "\0\0\0\1", 4) == 0) {
        const size_t n = size_t(frame[p]) << 24 | size_t(frame[p + 1]) << 16 | size_t(frame[p + 2]) << 8 | frame[p + 3];
        VOR_FUZZ_CHECK(n >= 1 && p + 4 + n <= size);
        VOR_FUZZ_CHECK(std::memcmp(frame.data() + p + 4, data + p + 4, n) == 0);
        p += 4 + n;
    }

    MP4Chunk chunk;
    // Room for 64 frames and two parameter sets of up to 64 KiB each.
    chunk.setUp(64, 3 * 65536);
    chunk.setVideo(25, 352, 288);
    const uint32_t frames = size % 64;
    for (uint32_t i = 0; i < frames; ++i) chunk.enterFrame(kMP4HeaderSize + i * uint32_t(size), uint32_t(size));
    chunk.clear();
    chunk._gopsize = int32_t(frames);
    chunk.setParameterSets(sets.sps.data(), int(sets.sps.size()), sets.pps.data(), int(sets.pps.size()));
    chunk.writeTail();
    VOR_FUZZ_CHECK(!chunk.overflowed);
    VOR_FUZZ_CHECK(chunk.length() <= 3 * 65536);
    return 0;
}
