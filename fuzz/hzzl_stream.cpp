// HzZl bytes from a device: the first input byte picks the reader (command
// connection, bound connection, the search reply handler, or media bodies
// straight into the frame assembler) and the chunk sizes; the rest is the
// stream. Whatever arrives, frames come out with their own payload, audio only
// as G.711, alarms of known types on channels 0-31, file records with their
// fields in range, a status the byte paths may set, and nothing is read or
// written out of bounds (ASan) or leaked.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/hzzl/HzZl.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "base/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    const int mode = data[0] & 3;
    const size_t chunk = 1 + static_cast<size_t>(data[0] >> 2) * 167;  // 1 .. 10522 bytes
    HzZlParser p;
    vor::ByteBuffer messages(hzzl::kBufferSize);  // the search handler's messages, cut here
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        switch (mode) {
        case 0:
        case 1: p.InputConnectionData(mode, data + at, n); break;
        case 2: {
            messages.appendSome(data + at, n);
            for (;;) {
                const hzzl::Cut c = hzzl::CutMessage(messages.view());
                if (c.kind == hzzl::Cut::Bad) messages.clear();
                if (c.kind != hzzl::Cut::Message) break;
                p.ParseSearchReply(messages.view().first(c.total));
                messages.consume(c.total);
            }
            break;
        }
        default: p.InputMediaBody(1, data + at, n); break;
        }
        while (p.GetVideoFrameLeft() > 0) {
            FrameInfo* f = p.GetNextFrame();
            VOR_FUZZ_CHECK(f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength <= hzzl::kBufferSize);
            VOR_FUZZ_CHECK(f->nFrameType <= 1 && f->nCodecType == 0);
            VOR_FUZZ_CHECK(f->nTimeStamp <= (31u * 3600 + 63 * 60 + 63) * 1000);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;  // the whole payload is readable
            (void)last;
        }
        while (FrameInfo* f = p.GetNextAudioFrame()) {
            VOR_FUZZ_CHECK(f->nCodecType == 11 && f->nLength <= hzzl::kBufferSize);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;
            (void)last;
        }
        while (AlarmInfo* a = p.GetNextAlarm()) {
            const int t = a->nAlarmType;
            VOR_FUZZ_CHECK(t == ALARM_IO_INPUT || t == ALARM_MOTION || t == ALARM_VIDEO_BLIND || t == ALARM_DISK_FULL ||
                           t == ALARM_SD_CARD_ERROR);
            VOR_FUZZ_CHECK(a->Channel >= 0 && a->Channel <= 31);
        }
        while (VideoFileInfo* v = p.GetNextVideoFile()) {
            VOR_FUZZ_CHECK(v->nFileType == 1 || v->nFileType == 2);
            VOR_FUZZ_CHECK(v->nParam1 <= 255 && v->nParam2 <= 255 && v->pFileName == nullptr);
            VOR_FUZZ_CHECK(v->StartTime.year >= 2000 && v->StartTime.year <= 2063);
        }
        const int s = p.GetStatus();
        VOR_FUZZ_CHECK(s == Statue_READY || s == Statue_PLAYING || s == Statue_CONNECT_FAIL || s == Statue_CHANNEL_ERROR ||
                       (s <= -2 && s >= -6) || s == Statue_NO_RIGHT || s == Statue_NODATA_ERROR);
    }
    return 0;
}
