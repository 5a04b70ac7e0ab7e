// ZSLB media bytes from a device through the chunk cutter of the protocol class:
// the first input byte picks the receive sizes, the rest is the stream. Whatever
// arrives, each frame's whole payload is readable, frame types are 0 or 1, no
// audio is queued, and the held bytes stay within the stream buffer.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    static ZslbParser* p = new ZslbParser;  // one 10 MiB buffer for every input
    p->ClearAllList();
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 41;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p->ParseStreamData(data + at, static_cast<int>(n));
        while (FrameInfo* f = p->GetNextFrame()) {
            VOR_FUZZ_CHECK(f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength <= size);
            VOR_FUZZ_CHECK(f->nFrameType <= 1);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;
            (void)last;
        }
        VOR_FUZZ_CHECK(p->GetNextAudioFrame() == nullptr);
        VOR_FUZZ_CHECK(p->StreamFill() <= size);
    }
    return 0;
}
