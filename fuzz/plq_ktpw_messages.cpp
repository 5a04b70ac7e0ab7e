// KTPW camera readers on arbitrary bytes: the first byte picks the reader
// (pushed message, search reply, login or back-play reply), the rest is the
// message. Every result must stay inside the bytes it came from.
#include "FuzzCheck.h"
#include "plq/PLQ_VPI_KTPW_MSG.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ktpw = plq::ktpw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0];
    // Own copy, so reads past the message show up under the address sanitizer.
    std::vector<uint8_t> msg(data + 1, data + size);
    const ktpw::Bytes bytes(msg.data(), msg.size());
    switch (which % 3) {
        case 0: {
            const ktpw::Pushed p = ktpw::ReadPushed(bytes);
            if (p.kind == ktpw::Pushed::kMedia) {
                VOR_FUZZ_CHECK(msg.size() >= ktpw::kMediaPayloadAt);
                VOR_FUZZ_CHECK(p.payload == msg.data() + ktpw::kMediaPayloadAt);
                VOR_FUZZ_CHECK(p.payloadLen == msg.size() - ktpw::kMediaPayloadAt);
            } else if (p.kind == ktpw::Pushed::kAlarm) {
                VOR_FUZZ_CHECK(msg.size() >= ktpw::kAlarmTextAt);
                VOR_FUZZ_CHECK(p.text.size() <= msg.size() - ktpw::kAlarmTextAt);
                VOR_FUZZ_CHECK(std::strlen(p.text.c_str()) == p.text.size());
            } else {
                VOR_FUZZ_CHECK(p.payload == nullptr && p.text.empty());
            }
            break;
        }
        case 1: {
            const auto recs = ktpw::ReadSearchReply(bytes);
            const size_t whole =
                msg.size() < ktpw::kSearchEntriesAt ? 0 : (msg.size() - ktpw::kSearchEntriesAt) / ktpw::kSearchEntrySize;
            VOR_FUZZ_CHECK(recs.size() <= whole);
            for (const auto& r : recs) VOR_FUZZ_CHECK(strnlen(r.szFileName, sizeof r.szFileName) < sizeof r.szFileName);
            break;
        }
        default: {
            uint32_t v = 0;
            VOR_FUZZ_CHECK(ktpw::ReadLoginHandle(bytes, &v) == (msg.size() >= ktpw::kLoginHandleAt + 4));
            VOR_FUZZ_CHECK(ktpw::ReadPlaybackId(bytes, &v) == (msg.size() >= ktpw::kPlaybackIdAt + 4));
            break;
        }
    }
    return 0;
}
