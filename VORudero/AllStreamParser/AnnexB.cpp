#include "AnnexB.h"

#include <cstring>

namespace annexb {

StartCode FindStartCode(std::span<const uint8_t> bytes, size_t from) {
    const uint8_t* b = bytes.data();
    const size_t n = bytes.size();
    size_t i = from;
    while (i + 3 <= n) {
        // The 01 of a start code stands two bytes on.
        const void* one = std::memchr(b + i + 2, 1, n - i - 2);
        if (one == nullptr) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - b);
        if (b[at - 1] == 0 && b[at - 2] == 0) {
            StartCode s;
            s.position = at - 2;
            s.length = 3;
            // A fourth leading zero makes it the four-byte form, unless that zero
            // lies before where the search began.
            if (s.position > from && b[s.position - 1] == 0) {
                --s.position;
                s.length = 4;
            }
            return s;
        }
        i = at - 1;
    }
    return {};
}

void AccessUnitStarts(std::span<const uint8_t> bytes, std::vector<size_t>* starts) {
    starts->clear();
    starts->push_back(0);
    bool slices = false;  // the current picture has slices
    ForEachNal(bytes, [&](const Nal& n) {
        bool begins = false;
        if (IsVcl(n.type)) {
            // first_mb_in_slice is the first field, as ue(v): a leading 1 bit is 0.
            const bool firstMb = n.header + 1 < n.end && (bytes[n.header + 1] & 0x80) != 0;
            begins = slices && firstMb;
            slices = true;
        } else if (n.type == kNalSei || n.type == kNalSps || n.type == kNalPps || n.type == kNalDelimiter ||
                   (n.type >= 14 && n.type <= 18)) {
            begins = slices;
            if (begins) slices = false;
        }
        if (begins && n.begin > 0) starts->push_back(n.begin);
    });
}

}  // namespace annexb
