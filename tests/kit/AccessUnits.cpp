/*
 * Cuts the stream in one pass over its units, with a flag that tells whether the current picture
 * has slices yet; only then can a unit begin the next one.
 */
#include "AccessUnits.h"

namespace kit {

bool OpensPicture(std::span<const uint8_t> bytes, const annexb::Nal& n) {
    if (annexb::BeginsAfterSlices(n.type)) return true;
    // first_mb_in_slice is Exp-Golomb coded, where 0 is a single 1 bit, hence the top bit after
    // the header byte.
    return annexb::IsVcl(n.type) && n.header + 1 < n.end && (bytes[n.header + 1] & 0x80) != 0;
}

void AccessUnitStarts(std::span<const uint8_t> bytes, std::vector<size_t>* starts) {
    starts->assign(1, 0);
    bool slices = false;
    annexb::ForEachNal(bytes, [&](const annexb::Nal& n) {
        const bool vcl = annexb::IsVcl(n.type);
        if (slices && n.begin > 0 && OpensPicture(bytes, n)) {
            starts->push_back(n.begin);
            // A unit before the slices begins a picture that has none yet.
            if (!vcl) slices = false;
        }
        if (vcl) slices = true;
    });
}

}  // namespace kit
