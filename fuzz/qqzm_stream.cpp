// QQZM bytes from a device into the assembly (the receive thread's path): the
// first input byte picks the chunk sizes, the rest is the stream. Whatever
// arrives, video frames stay within the frame buffer, audio frames are G.711
// with their own payload, the status is one the byte path may set, and nothing
// is read or written out of bounds (ASan) or leaked.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/qqzm/Qqzm.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 211;  // 1 .. 53806 bytes
    QqzmParser p;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p.FeedAssembly(data + at, n);
        while (p.GetVideoFrameLeft() > 0) {
            FrameInfo* f = p.GetNextFrame();
            VOR_FUZZ_CHECK(f != nullptr && f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength > 0 && f->nLength <= qqzm::kFrameBufferSize && f->nFrameType == 1);
            volatile char last = f->pContent[f->nLength - 1];
            (void)last;
        }
        while (FrameInfo* f = p.GetNextAudioFrame()) {
            VOR_FUZZ_CHECK(f->nCodecType == CODEC_G711A && f->nLength > 0 && f->nLength < 65536);
            volatile char last = f->pContent[f->nLength - 1];
            (void)last;
        }
        const int s = p.GetStatus();
        VOR_FUZZ_CHECK(s == Statue_READY || s == Statue_PLAYING || s == Statue_PASSWORD_ERROR || s == Statue_MAX_USER);
    }
    return 0;
}
