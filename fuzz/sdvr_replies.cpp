// SDVR replies the commands read: the input is cut into control messages as
// the request paths cut them, and each body is read as a record-search page and
// as a channel's settings. Messages never exceed the bytes held or the buffer; a
// page holds no more entries than asked for or than whole 16-byte entries
// arrived; settings read come from the value tables.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/sdvr/Sdvr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t capacity = 64 + static_cast<size_t>(data[0]) * 16;
    std::span<const uint8_t> held(data + 1, size - 1);
    while (!held.empty()) {
        const sdvr::MessageCut c = sdvr::CutMessage(held, capacity);
        if (c.kind == sdvr::MessageCut::Kind::NeedMore) break;
        VOR_FUZZ_CHECK(c.size > 0 && c.size <= held.size());
        if (c.kind == sdvr::MessageCut::Kind::Message) {
            VOR_FUZZ_CHECK(c.size <= capacity);
            const auto body = held.subspan(sdvr::kHeaderSize, c.size - sdvr::kHeaderSize);
            const int wanted = c.header.reserved % 120;
            const sdvr::SearchPage page = sdvr::ReadSearchPage(body, wanted);
            VOR_FUZZ_CHECK(page.entries.size() <= static_cast<size_t>(wanted));
            VOR_FUZZ_CHECK(page.entries.size() * 16 + 4 <= (body.size() < 4 ? 4 : body.size()));
            for (const auto& e : page.entries) {
                VOR_FUZZ_CHECK(e.start.year >= 2000 && e.start.year < 2064);
                VOR_FUZZ_CHECK(e.end.month < 16 && e.end.day < 32 && e.end.hour < 32 && e.end.minute < 64);
            }
            VOR_FUZZ_CHECK(sdvr::SearchPageCount(page.total) >= 0);
            // As the settings read takes a reply: the bytes that came over the last body.
            sdvr::SettingsBody settings = sdvr::UnreadSettings();
            std::copy_n(body.begin(), std::min(body.size(), settings.size()), settings.begin());
            const _ChannelInfoSetting r = sdvr::ReadStreamSettings(settings);
            VOR_FUZZ_CHECK(r.stMain.nLevel >= 1 && r.stMain.nLevel <= 6 && r.stSub.nLevel >= 1 && r.stSub.nLevel <= 6);
            VOR_FUZZ_CHECK(r.stMain.nFormat >= 0 && r.stMain.nFormat <= 7 && r.stSub.nFormat >= 0 && r.stSub.nFormat <= 7);
        }
        held = held.subspan(c.size);
    }
    return 0;
}
