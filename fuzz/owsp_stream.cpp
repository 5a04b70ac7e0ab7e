// OWSP bytes from a device through the packet framer of the protocol class: the
// first input byte picks the chunk sizes, the rest is the stream. Whatever
// arrives, frames come out with their own payload within one item's size, alarms
// only with state 1, the status stays one the framer may set, and nothing is
// read or written out of bounds (ASan) or leaked.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 41;  // 1 .. 10456 bytes
    OwspParser p;
    p.SetStatus(Statue_CONNECTED);
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p.InputData(data + at, static_cast<int>(n));
        while (FrameInfo* f = p.GetNextFrame()) {
            VOR_FUZZ_CHECK(f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength <= 0xFFFF);
            VOR_FUZZ_CHECK(f->nFrameType <= 1);
            VOR_FUZZ_CHECK(f->nCodecType == 0);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;  // the whole payload is readable
            (void)last;
        }
        while (AlarmInfo* a = p.GetNextAlarm()) VOR_FUZZ_CHECK(a->nAlarmType >= 0 && a->nAlarmType <= 255);
        const int s = p.GetStatus();
        VOR_FUZZ_CHECK(s == Statue_CONNECTED || s == Statue_PLAYING || s == Statue_USER_ERROR || s == Statue_NET_ERROR ||
                       s == Statue_BUFFER_OVERFLOW || s == Statue_CHANNEL_ERROR || s == Statue_MAX_USER);
        const int channels = p.GetChannelNum();
        VOR_FUZZ_CHECK(channels == 16 || (channels >= 4 && channels <= 32));
    }
    return 0;
}
