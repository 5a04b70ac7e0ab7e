// ZSLB binary replies from a device: the alarm channel's arrivals (sizes picked
// by the first input byte) through the record accumulator and the state rules,
// and the login, channel-count and reply-head readers. Alarms carry a known type
// and a channel within the state's 16 slots.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/zslb/Zslb.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vor::SetLogLevel(vor::LogLevel::Error);
    static ZslbParser* p = new ZslbParser;
    const std::span<const uint8_t> all(data + 1, size - 1);
    zslb::LoginReply login;
    if (zslb::ReadLoginReply(all, &login)) VOR_FUZZ_CHECK(zslb::PrivilegeFor(login.error) <= 3);
    zslb::ChannelReply ch;
    if (zslb::ReadChannelReply(all, &ch)) {
        const int n = zslb::ChannelsForModel(ch.model);
        VOR_FUZZ_CHECK(n == 0 || n == 4 || n == 8 || n == 16);
    }
    zslb::ReplyHead head;
    (void)zslb::ReadReplyHead(all, &head);
    const size_t chunk = 1 + data[0] % 200;
    for (size_t at = 0; at < all.size(); at += chunk) {
        const size_t n = all.size() - at < chunk ? all.size() - at : chunk;
        p->PushAlarmData(all.data() + at, static_cast<int>(n));
        while (AlarmInfo* a = p->GetNextAlarm()) {
            VOR_FUZZ_CHECK(a->nAlarmType == 2 || a->nAlarmType == 3 || a->nAlarmType == 4 || a->nAlarmType == 20);
            VOR_FUZZ_CHECK(a->Channel >= 0 && a->Channel < 16);
        }
    }
    return 0;
}
