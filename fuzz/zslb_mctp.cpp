// MCTP reply text from a device through the three reply readers, whole and cut
// at the first input byte. A finished record always lies within the bytes
// given; a reader that needs more never claims a record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/zslb/Mctp.h"

namespace {
void check(std::span<const uint8_t> b) {
    for (const mctp::Record r : {mctp::CutRecordReply(b), mctp::CutBodyReply(b)}) {
        if (r.state != mctp::State::Done) continue;
        VOR_FUZZ_CHECK(r.offset <= b.size());
        VOR_FUZZ_CHECK(r.length <= b.size() - r.offset);
        VOR_FUZZ_CHECK(r.length <= mctp::kMaxDataLength);
        volatile uint8_t last = r.length ? b[r.offset + r.length - 1] : 0;
        (void)last;
    }
    (void)mctp::CutAck(b, "Segment-Num:");
    (void)mctp::CutAck(b, "Segment");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> all(data + 1, size - 1);
    check(all);
    const size_t cut = static_cast<size_t>(data[0]) * all.size() / 256;
    check(all.first(cut));
    return 0;
}
