// A device's H.264 frame through the recorder's conversion from start codes to
// lengths: the result is a chain of non-empty units that exactly fills it, each
// unit the bytes between two start codes of the frame (found here by a plain scan)
// without the zeros before the next code, the last one the rest of the frame; and
// what the same pass tells of the frame (an IDR slice, the first slice, the
// parameter sets without the zeros after them) agrees with that scan, also for a
// frame it cannot convert. Every unit goes to the recorder's
// parameter sets, which keep only SPS and PPS units of a length avcC can state.
// Then the movie box for such frames, some of them sync samples, described by
// those sets, is built and must fit its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/MP4Chunk.h"
#include "VORudero/recording/ParameterSets.h"

namespace {

bool codeAt(const uint8_t* d, size_t size, size_t i) { return i + 3 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    FrameUnits units;
    const bool ok = ConvertStartCodesToLengths(data, size, out, &units);
    VOR_FUZZ_CHECK(ok == !out.empty());
    VOR_FUZZ_CHECK(!ok || BeginsWithStartCode(data, size));
    VOR_FUZZ_CHECK(out.size() <= size + size / 4);

    // The units of the frame by a plain scan, compared with the chain of lengths
    // and with what the pass told.
    size_t at = 0;  // in out
    bool idr = false;
    size_t firstSlice = FrameUnits::kNoSlice, setUnits = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!codeAt(data, size, i)) continue;
        size_t next = i + 3;
        while (next < size && !codeAt(data, size, next)) ++next;
        size_t end = next;
        while (next < size && end > i + 3 && data[end - 1] == 0) --end;
        const size_t n = end - (i + 3);
        if (n > 0) {
            const uint8_t type = data[i + 3] & 0x1F;
            idr = idr || type == 5;
            if ((type == 1 || type == 2 || type == 5) && firstSlice == FrameUnits::kNoSlice) firstSlice = i + 3;
            if (type == 7 || type == 8) {
                size_t setEnd = end;
                while (setEnd > i + 3 && data[setEnd - 1] == 0) --setEnd;
                VOR_FUZZ_CHECK(setUnits < units.sets.size() &&
                               units.sets[setUnits] == std::make_pair(i + 3, setEnd - (i + 3)));
                ++setUnits;
            }
        }
        if (ok && n > 0) {
            VOR_FUZZ_CHECK(at + 4 + n <= out.size());
            const size_t len = size_t(out[at]) << 24 | size_t(out[at + 1]) << 16 | size_t(out[at + 2]) << 8 | out[at + 3];
            VOR_FUZZ_CHECK(len == n);
            VOR_FUZZ_CHECK(std::memcmp(out.data() + at + 4, data + i + 3, n) == 0);
            at += 4 + n;
        }
        i = next - 1;
    }
    VOR_FUZZ_CHECK(at == out.size());
    VOR_FUZZ_CHECK(units.idr == idr && units.firstSlice == firstSlice && units.sets.size() == setUnits);
    VOR_FUZZ_CHECK(!units.picture() || units.firstSliceType == (data[firstSlice] & 0x1F));

    ParameterSets kept;
    for (size_t unit = 0; unit + 4 <= out.size();) {
        const size_t n = size_t(out[unit]) << 24 | size_t(out[unit + 1]) << 16 | size_t(out[unit + 2]) << 8 | out[unit + 3];
        kept.keep(out.data() + unit + 4, n);
        unit += 4 + n;
    }
    const H264ParameterSets sets = kept.description();
    VOR_FUZZ_CHECK(sets.sps.size() <= ParameterSets::kMaxSpsId + 1 && sets.pps.size() <= ParameterSets::kMaxPpsId + 1);
    VOR_FUZZ_CHECK(kept.complete() == (!sets.sps.empty() && !sets.pps.empty()));
    for (const auto& u : sets.sps) VOR_FUZZ_CHECK(!u.empty() && u.size() <= 4096 && (u[0] & 0x1F) == 7);
    for (const auto& u : sets.pps) VOR_FUZZ_CHECK(!u.empty() && u.size() <= 4096 && (u[0] & 0x1F) == 8);

    MP4Chunk chunk;
    // Room for 64 frames and the parameter sets (a frame holds at most a few dozen of 4 KiB).
    chunk.setUp(64, 3 * 65536);
    chunk.setVideo(25, 352, 288);
    const uint32_t frames = size % 64;
    for (uint32_t i = 0; i < frames; ++i)
        chunk.enterFrame(kMP4HeaderSize + i * uint32_t(size), uint32_t(size), i < size && (data[i] & 1));
    chunk.clear();
    chunk._gopsize = int32_t(frames);
    chunk.setParameterSets(&sets);
    chunk.writeTail();
    VOR_FUZZ_CHECK(!chunk.overflowed);
    VOR_FUZZ_CHECK(chunk.length() <= 3 * 65536);
    return 0;
}
