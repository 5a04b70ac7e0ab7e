// Channel records from a device's MCTP replies (video per stream, PTZ, motion,
// alarm input and output) through the translation to channel settings and back.
// The first six input bytes size the six areas, the rest fills them in turn.
// Whatever the sizes, no record is read or written past its area, a read gives
// a setting per channel only when the counts agree, and writing a setting read
// from the records back leaves the PTZ and sub-stream records as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/zslb/MctpChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    mctp::ChannelAttr a;
    std::vector<uint8_t>* areas[] = {&a.main, &a.sub, &a.ptz, &a.motion, &a.alarmIn, &a.alarmOut};
    const size_t unit[] = {mctp::kVideoAttrSize, mctp::kVideoAttrSize, mctp::kPtzAttrSize, mctp::kMotionSize, 1, 1};
    size_t at = 6;
    for (size_t i = 0; i < 6; ++i) {
        // Whole records, a byte short or over, and the largest areas the caches keep.
        size_t want = unit[i] == 1 ? static_cast<size_t>(data[i]) * 2 : (data[i] % 20) * unit[i] + (data[i] >> 6) - 1;
        if (data[i] % 20 == 0) want = data[i] >> 6;
        const size_t n = std::min(want, size - at);
        areas[i]->assign(data + at, data + at + n);
        areas[i]->resize(want, static_cast<uint8_t>(data[i]));
        at += n;
    }
    a.videoSystem = data[0];
    const std::vector<_ChannelInfoSetting> settings = mctp::SettingsFromDevice(a);
    VOR_FUZZ_CHECK(settings.size() <= static_cast<size_t>(mctp::kMaxChannels));
    if (!settings.empty()) VOR_FUZZ_CHECK(static_cast<int>(settings.size()) == mctp::RecordCount(a.main, mctp::kVideoAttrSize));
    for (size_t i = 0; i < settings.size(); ++i) {
        mctp::ChannelAttr w = a;
        const bool applied = mctp::ApplySetting(settings[i], &w);
        if (!applied) continue;
        VOR_FUZZ_CHECK(w.alarmIn.size() == mctp::kAlarmInSize && w.alarmOut.size() == mctp::kAlarmOutSize);
        const size_t n = settings.size();
        VOR_FUZZ_CHECK(w.ptz.size() == n * mctp::kPtzAttrSize && w.sub.size() == n * mctp::kVideoAttrSize);
        VOR_FUZZ_CHECK(std::equal(w.ptz.begin(), w.ptz.end(), a.ptz.begin()));
        VOR_FUZZ_CHECK(std::equal(w.sub.begin(), w.sub.end(), a.sub.begin()));
    }
    _ChannelInfoSetting all{};
    all.nChannel = 255;
    all.stPtz.nProtocol = data[1];
    mctp::ChannelAttr w = a;
    mctp::ApplySetting(all, &w);
    return 0;
}
