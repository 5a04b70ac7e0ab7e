// SDVR control-connection bytes as the alarm thread takes them: the first byte
// gives the device's channel count and the receive sizes, the rest is the
// stream of device messages. Alarm statuses are assembled whatever the pieces;
// every alarm raised is one of the five kinds, on a disk below 16 or a channel
// below both 128 and the channel count.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "base/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    static HbParser* parser = new HbParser;  // its buffers and pools made once
    HbParser& p = *parser;
    p.ResetControl();
    p.ClearAllList();
    const int channels = data[0] & 0x80 ? 255 : data[0] & 0x7f;
    p.SetChannelCount(channels);
    const size_t chunk = 1 + static_cast<size_t>(data[0] & 0x1f) * 53;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        p.PushControlData(data + at, static_cast<int>(n));
        while (AlarmInfo* a = p.GetNextAlarm()) {
            const int t = a->nAlarmType;
            VOR_FUZZ_CHECK(t == 2 || t == 3 || t == 5 || t == 7 || t == 20);
            VOR_FUZZ_CHECK(a->Channel >= 0);
            if (t == 7) VOR_FUZZ_CHECK(a->Channel < 16);
            else VOR_FUZZ_CHECK(a->Channel < 128 && a->Channel < channels);
        }
    }
    return 0;
}
