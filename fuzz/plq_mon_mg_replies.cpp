// Every reply reader of the platform management calls on arbitrary bodies: the
// first byte picks the reader, the rest is the reply body. Counts stay within
// the rights list and the body, texts stay terminated within their fields.
#include "FuzzCheck.h"
#include "plq/PLQ_MPI_MON_CLT_MG.h"

#include <cstdint>
#include <cstring>

namespace {

// N is deduced from the array itself, so the search cannot leave the field, and passing a plain
// pointer does not compile.
template <size_t N>
bool Terminated(const char (&text)[N]) {
    return std::memchr(text, 0, N) != nullptr;
}

// Counts the whole records of each bytes that fit after offset at. With at = 44 and each = 4, a
// size of 50 holds one. The comparison keeps the unsigned subtraction from wrapping on short
// bodies.
size_t Held(size_t size, size_t at, size_t each) { return size > at ? (size - at) / each : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    namespace mg = plq::mg;
    const uint8_t pick = data[0];
    // A one-byte input gives an empty body, which still goes to the chosen reader.
    const mg::Bytes body(data + 1, size - 1);
    switch (pick % 8) {
        case 0: {
            const auto r = mg::ReadGlobalPopedomReply(body);
            VOR_FUZZ_CHECK(r.count <= mg::kMaxPopedom && r.count <= Held(body.size(), 44, 4));
            break;
        }
        case 1: {
            const auto r = mg::ReadDevPopedomReply(body);
            VOR_FUZZ_CHECK(r.count <= mg::kMaxPopedom && r.count <= Held(body.size(), 72, 4));
            break;
        }
        case 2: {
            const uint32_t id = mg::ReadAddNodeReply(body);
            // A body of 76 bytes or fewer must give id 0; for longer ones any id is accepted.
            VOR_FUZZ_CHECK(body.size() > 76 || id == 0);
            break;
        }
        case 3: {
            const auto r = mg::ReadNodeInfoReply(body);
            VOR_FUZZ_CHECK(Terminated(r.text1) && Terminated(r.text2));
            break;
        }
        case 4: {
            char devId[32];
            // Filled with non-zero bytes, so a terminator found afterwards must have been written
            // by the reader, even for a body too short to hold an id.
            std::memset(devId, 0x55, sizeof devId);
            mg::ReadAddDevReply(body, devId);
            VOR_FUZZ_CHECK(Terminated(devId));
            break;
        }
        // No property of the result is checked; the call runs only to exercise its reads.
        case 5:
            (void)mg::ReadDevStateReply(body);
            break;
        case 6: {
            const auto list = mg::ReadPtzNameListReply(body);
            VOR_FUZZ_CHECK(list.size() <= Held(body.size(), 40, sizeof(PLQ_S_MPI_MON_PTZ_NAME)));
            for (const auto& rec : list) VOR_FUZZ_CHECK(Terminated(rec.szName));
            break;
        }
        default: {
            const auto r = mg::ReadDevConnParamReply(body);
            VOR_FUZZ_CHECK(Terminated(r.connParam) && Terminated(r.addr1) && Terminated(r.addr2));
            // The second address and its port go together: either both are set or both are empty.
            VOR_FUZZ_CHECK((r.addr2[0] == 0) == (r.port2 == 0));
            break;
        }
    }
    return 0;
}
