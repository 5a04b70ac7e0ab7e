// Kest bytes from a device: the first input byte picks the reader (media
// packets into the cutter, command-connection bytes into the alarm walker, or
// reply heads and search records read field by field and the command connection
// cut as a request awaiting its answer cuts it) and the chunk sizes; the
// rest is the stream. Whatever arrives, frames come out with their own payload
// and bounded lengths, audio only as IMA ADPCM, alarms of known types or none,
// records with a terminated name, and nothing is read or written out of bounds
// (ASan) or leaked.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/kest/Kest.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "base/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    const int mode = data[0] % 3;
    const size_t chunk = 1 + static_cast<size_t>(data[0] / 3) * 131;  // 1 .. 11135 bytes
    if (mode == 2) {
        // Fixed-size reads: greeting, control replies, command replies, device records.
        const std::span<const uint8_t> all(data + 1, size - 1);
        if (all.size() >= kest::kGreetingSize) (void)kest::ReadGreeting(all.data());
        if (all.size() >= kest::kControlSize) (void)kest::ReadControl(all.data());
        (void)kest::ReplyResult(all);
        (void)kest::ReadStartLiveReply(all);
        if (const auto open = kest::ReadOpenPlaybackReply(all)) VOR_FUZZ_CHECK(!open->accepted || open->result == 1);
        // The command connection cut as a request awaiting the answer of the command
        // data[0] / 3 cuts it: every message within its bytes.
        const uint8_t awaited = static_cast<uint8_t>(data[0] / 3);
        const size_t body = awaited == kest::CONFIG ? kest::kDeviceInfoHeadBody
                            : awaited == kest::SEARCH ? kest::kSearchAnswerBody
                                                      : kest::kByLength;
        for (size_t at = 0; at + kest::kHeaderSize <= all.size();) {
            const kest::Header h = kest::ReadHeader(all.data() + at);
            const size_t n = kest::CommandLength(h, awaited, body);
            VOR_FUZZ_CHECK(n >= kest::kHeaderSize && n <= kest::kHeaderSize + 0xFFFF);
            if (n > all.size() - at) break;
            if (const auto open = kest::ReadOpenPlaybackReply(all.subspan(at, n))) VOR_FUZZ_CHECK(h.cmd == kest::PLAYBACK);
            at += n;
        }
        kest::Alarm a;
        (void)kest::ReadAlarm(all, &a);
        for (size_t at = 0; at + kest::kDeviceRecordSize <= all.size(); at += kest::kDeviceRecordSize) {
            VideoFileInfo f{};
            kest::ReadDeviceRecord(all.data() + at, 1, &f);
            VOR_FUZZ_CHECK(f.nFileNameLength >= 1 && f.nFileNameLength <= kVideoFileNameSize);
            VOR_FUZZ_CHECK(std::memchr(f.VideoFileName, 0, kVideoFileNameSize) != nullptr);
        }
        return 0;
    }
    KestParser p;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (mode == 0) p.InputMedia(data + at, n);
        else p.InputCommand(data + at, n);
        while (p.GetVideoFrameLeft() > 0) {
            FrameInfo* f = p.GetNextFrame();
            VOR_FUZZ_CHECK(f != nullptr && f->pContent != nullptr);
            VOR_FUZZ_CHECK(f->nLength + kest::kPacketHeader <= kest::kMediaBufferSize);
            VOR_FUZZ_CHECK(f->nFrameType <= 1 && f->nCodecType == 0);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;  // the whole payload is readable
            (void)last;
        }
        while (FrameInfo* f = p.GetNextAudioFrame()) {
            VOR_FUZZ_CHECK(f->nCodecType == CODEC_IMA_ADPCM && f->nLength + kest::kPacketHeader + 4 <= kest::kMediaBufferSize);
            volatile char last = f->nLength ? f->pContent[f->nLength - 1] : 0;
            (void)last;
        }
        while (AlarmInfo* a = p.GetNextAlarm()) {
            const int t = a->nAlarmType;
            VOR_FUZZ_CHECK(t == 0 || t == ALARM_IO_INPUT || t == ALARM_MOTION || t == ALARM_VIDEO_BLIND || t == ALARM_VIDEO_LOSS);
        }
        const int s = p.GetStatus();
        VOR_FUZZ_CHECK(s == Statue_READY || s == Statue_PLAYING);
    }
    return 0;
}
