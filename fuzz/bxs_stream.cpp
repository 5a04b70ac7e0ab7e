// BXS bytes from the login server: the first input byte picks the reader (the
// login connection's packets into the cutter, or the login reply) and the chunk
// sizes; the rest is the stream. Whatever arrives, frames come
// out with their own payload within the media bound, the status is untouched
// or playing, and nothing is read or written out of bounds (ASan) or leaked.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/bxs/Bxs.h"
#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "base/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    if (data[0] % 4 == 3) {
        const bxs::LoginReply r = bxs::ReadLoginReply({data + 1, size - 1});
        if (size - 1 < 12) VOR_FUZZ_CHECK(size - 1 > 8 || r.streamMode == 0);
        return 0;
    }
    const size_t chunk = 1 + static_cast<size_t>(data[0] / 4) * 2053;  // 1 .. 130993 bytes
    BxsParser p;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        const int taken = p.InputData(data + at, n);
        VOR_FUZZ_CHECK(taken == 0);  // cutting always makes room
        while (p.GetVideoFrameLeft() > 0) {
            FrameInfo* f = p.GetNextFrame();
            VOR_FUZZ_CHECK(f != nullptr && f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength > 0 && f->nLength <= bxs::kMaxMediaData && f->nFrameType <= 1);
            volatile char last = f->pContent[f->nLength - 1];  // the whole payload is readable
            (void)last;
        }
        VOR_FUZZ_CHECK(p.GetAudioFrameLeft() == 0);
        const int s = p.GetStatus();
        VOR_FUZZ_CHECK(s == Statue_READY || s == Statue_PLAYING);
    }
    return 0;
}
