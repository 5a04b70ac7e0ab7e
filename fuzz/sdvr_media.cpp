// SDVR media bytes from a device through the packet reader of the protocol class:
// the first input byte picks the receive sizes, the rest is the stream. Whatever
// arrives, each frame's whole payload is readable, frame types are 2-bit values,
// no audio is queued, and the held bytes stay within the receive buffer. The
// same pieces are searched for an answer's header as a stop reads them: a magic
// found lies whole within the piece.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "VORudero/AllStreamParser/sdvr/Sdvr.h"
#include "base/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    static HbParser* p = new HbParser;  // one 512 KiB buffer for every input
    p->ClearAllList();
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 37;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p->ParseMediaData(data + at, static_cast<int>(n));
        const size_t magic = sdvr::FindMagic({data + at, n});
        VOR_FUZZ_CHECK(magic == n || (magic + sdvr::kMagicSize <= n && sdvr::HasMagic({data + at + magic, n - magic})));
        while (FrameInfo* f = p->GetNextFrame()) {
            VOR_FUZZ_CHECK(f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength <= size);
            VOR_FUZZ_CHECK(f->nFrameType <= 3);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;
            (void)last;
        }
        VOR_FUZZ_CHECK(p->GetNextAudioFrame() == nullptr);
        VOR_FUZZ_CHECK(p->MediaFill() <= HbParser::kRecvBufferSize);
        VOR_FUZZ_CHECK(p->MediaFill() < size);
    }
    return 0;
}
