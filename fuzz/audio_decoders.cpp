// Device audio through the decoders: the first byte picks the codec and the
// frame length, the rest is the payload cut into frames. A-law must give one
// sample per byte; IMA ADPCM two per byte with its state carried and its index
// kept inside the step table; and an ADPCM stream cut into frames must decode
// exactly as in one piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/G711.h"
#include "VORudero/ImaAdpcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool ima = data[0] & 0x80;
    const size_t frame = size_t(data[0] & 0x7F) * 37 + 1;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;

    if (!ima) {
        std::vector<int16_t> out(frame);
        for (size_t at = 0; at < n; at += frame) {
            const size_t len = std::min(frame, n - at);
            VOR_FUZZ_CHECK(G711ADecode(p + at, len, out.data()) == len);
        }
        return 0;
    }
    ImaAdpcmState framed;
    std::vector<int16_t> pieces;
    std::vector<int16_t> out(2 * frame);
    for (size_t at = 0; at < n; at += frame) {
        const size_t len = std::min(frame, n - at);
        VOR_FUZZ_CHECK(ImaAdpcmDecode(p + at, len, out.data(), &framed) == 2 * len);
        VOR_FUZZ_CHECK(framed.index >= 0 && framed.index <= 88);
        pieces.insert(pieces.end(), out.begin(), out.begin() + std::ptrdiff_t(2 * len));
    }
    ImaAdpcmState whole;
    std::vector<int16_t> all(2 * n);
    VOR_FUZZ_CHECK(ImaAdpcmDecode(p, n, all.data(), &whole) == 2 * n);
    VOR_FUZZ_CHECK(all == pieces);
    VOR_FUZZ_CHECK(whole.predictor == framed.predictor && whole.index == framed.index);
    return 0;
}
