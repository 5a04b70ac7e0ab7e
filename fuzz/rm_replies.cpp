// The fixed RM replies a device sends on one-shot connections: the first input
// byte picks the reader (search head and records, configuration head and block
// fields, device-model reply, login, media-login and play-control replies), the
// rest is the reply. No reader goes past the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/rm/Rm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // An exact-size copy, so a read past the reply shows under the address sanitizer.
    const std::vector<uint8_t> reply(data + 1, data + size);
    const std::span<const uint8_t> r(reply.data(), reply.size());
    switch (data[0] % 5) {
        case 0: {
            rm::SearchHead h;
            if (rm::ReadSearchHead(r, 204800, &h)) {
                VOR_FUZZ_CHECK(h.total >= 8 && h.total - 8 <= 204800 && h.status == 0);
                const size_t records = (r.size() - 8) / rm::kSearchRecordSize;
                for (size_t k = 0; k < records; ++k) {
                    rm::SearchRecord rec;
                    VOR_FUZZ_CHECK(rm::ReadSearchRecord(r.subspan(8 + k * rm::kSearchRecordSize), &rec));
                    const int ch = rm::HighestChannel(rec.channelMask, 0);
                    VOR_FUZZ_CHECK(ch >= 0 && ch <= 31);
                }
            }
            break;
        }
        case 1: {
            rm::ConfigHead h;
            if (rm::ReadConfigHead(r, &h)) {
                const auto block = r.subspan(rm::kConfigHeadSize);
                for (int ch = 0; ch < 16; ++ch) {
                    const _ChannelInfoSetting s = rm::ReadChannelSetting(block, ch);
                    VOR_FUZZ_CHECK(s.stMain.nFrameRate >= 0 && s.stMain.nFrameRate <= 25);
                    VOR_FUZZ_CHECK(s.stSub.nFrameRate >= 1 && s.stSub.nFrameRate <= 25);
                    VOR_FUZZ_CHECK(s.szName[20] == 0);
                }
            }
            break;
        }
        case 2: {
            const rm::Block q = rm::BuildModelQuery(25);
            const int model = rm::ReadModel(r, q);
            VOR_FUZZ_CHECK(model >= -1 && model <= 0xffff);
            if (model >= 0) VOR_FUZZ_CHECK(rm::ChannelsForModel(model) <= 16);
            break;
        }
        case 3: {
            std::vector<uint8_t> block(reply);
            _ChannelInfoSetting s{};
            for (size_t i = 0; i < sizeof s && i < reply.size(); ++i) reinterpret_cast<uint8_t*>(&s)[i] = reply[i];
            for (int ch = 0; ch < 16; ++ch) rm::WriteChannelSetting(block, s, ch);
            rm::WriteChannelName(block, s, 15);
            rm::WriteDeviceAlarm(block, s);
            VOR_FUZZ_CHECK(block.size() == reply.size());
            break;
        }
        default:
            (void)rm::LoginAccepted(r);
            (void)rm::MediaLoginAccepted(r);
            (void)rm::PlayControlAccepted(r);
            (void)rm::StatusOk(r);
            break;
    }
    return 0;
}
