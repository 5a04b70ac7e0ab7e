// Qhkj bytes from a device: the first input byte picks the reader (the greeting
// block, or the receive thread's frame path: frames, messages, media, audio
// blocks, alarms, search replies and PACK parts) and the receive sizes; the rest
// is the stream. Whatever arrives, frames come out with their own readable
// payload within the buffers' bounds, audio in whole 160-byte blocks, alarms of
// the three types, the buffers stay within their capacity, and nothing is read
// or written out of bounds (ASan) or leaked.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/qhkj/Qhkj.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    if (data[0] == 0xFF) {
        const qhkj::Greeting g = qhkj::ReadGreeting({data + 1, size - 1});
        VOR_FUZZ_CHECK(!g.accepted || (size - 1 >= qhkj::kGreetingMin && g.version == qhkj::kVersion));
        return 0;
    }
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 121;  // 1 .. 30735 bytes
    QhkjParser p;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p.AssembleFrames(data + at, n);
        VOR_FUZZ_CHECK(p.AssemblyFill() <= qhkj::kAssemblySize);
        VOR_FUZZ_CHECK(p.PlaybackFill() <= qhkj::kPlaybackSize);
        while (FrameInfo* f = p.GetNextFrame()) {
            VOR_FUZZ_CHECK(f->pContent != nullptr && f->nCodecType == CODEC_H264 && f->nFrameType <= 1);
            VOR_FUZZ_CHECK(f->nLength <= qhkj::kAssemblySize && f->nLength <= size);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;  // the whole payload is readable
            (void)last;
        }
        while (FrameInfo* f = p.GetNextAudioFrame()) {
            VOR_FUZZ_CHECK(f->nCodecType == CODEC_IMA_ADPCM && f->nLength > 0 && f->nLength % qhkj::kAudioBlockData == 0);
            volatile char last = f->pContent[f->nLength - 1];
            (void)last;
        }
        while (AlarmInfo* a = p.GetNextAlarm()) {
            const int t = a->nAlarmType;
            VOR_FUZZ_CHECK(t == ALARM_VIDEO_LOSS || t == ALARM_MOTION || t == ALARM_IO_INPUT);
            VOR_FUZZ_CHECK(a->nParam1 == 0 && a->nParam2 == 0 && a->AlarmTime.year == 0);
        }
        while (VideoFileInfo* v = p.GetNextVideoFile()) VOR_FUZZ_CHECK(v->pFileName == nullptr && v->Channel == 0);
        const int s = p.GetStatus();
        VOR_FUZZ_CHECK(s == Statue_READY || s == Statue_PLAYING || s == Statue_BUFFER_OVERFLOW || s == -1 || s == -5 ||
                       s == -6 || s == Statue_CHANNEL_ERROR);
        VOR_FUZZ_CHECK(p.GetChannelNum() >= 0 && p.GetChannelNum() <= 63);
    }
    return 0;
}
