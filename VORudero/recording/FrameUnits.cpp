#include "FrameUnits.h"

#include <span>

#include "VORudero/AllStreamParser/common/AnnexB.h"

bool BeginsWithStartCode(const uint8_t* data, std::size_t length) {
    if (!data) return false;
    std::size_t i = 0;
    while (i < length && data[i] == 0) ++i;
    return i >= 2 && i < length && data[i] == 1;
}

bool ConvertStartCodesToLengths(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out, FrameUnits* units) {
    out.clear();
    if (units) {
        units->idr = false;
        units->firstSlice = FrameUnits::kNoSlice;
        units->firstSliceType = 0;
        units->sets.clear();
    }
    if (!data) return false;
    const bool convert = BeginsWithStartCode(data, length);
    if (!convert && !units) return false;
    annexb::ForEachNal(std::span<const uint8_t>(data, length), [&](const annexb::Nal& nal) {
        // Zeros before the next start code are padding between units (a unit never
        // ends in a zero byte); the last unit is the rest of the frame.
        std::size_t end = nal.end;
        if (end < length)
            while (end > nal.header && data[end - 1] == 0) --end;
        if (end == nal.header) return;
        if (units) {
            if (nal.type == annexb::kNalIdr) units->idr = true;
            if (annexb::IsVcl(nal.type) && !units->picture()) {
                units->firstSlice = nal.header;
                units->firstSliceType = nal.type;
            }
            if (nal.type == annexb::kNalSps || nal.type == annexb::kNalPps) {
                // A set ends in its stop bit: zeros after it, also at the end of the frame, are not its own.
                std::size_t setEnd = end;
                while (setEnd > nal.header && data[setEnd - 1] == 0) --setEnd;
                units->sets.emplace_back(nal.header, setEnd - nal.header);
            }
        }
        if (!convert) return;
        const auto n = static_cast<uint32_t>(end - nal.header);
        const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), data + nal.header, data + end);
    });
    return !out.empty();
}
