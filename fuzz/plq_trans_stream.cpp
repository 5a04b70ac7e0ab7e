// Transaction client reader: arbitrary bytes, cut at arbitrary points, go
// through reassembly and packet dispatch (no sockets). The input is a program
// of raw stream pieces, packets built with chosen fields, calls opened and
// closed, and replies to those calls with their real ids.
#include "FuzzCheck.h"
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SMP_COM_TRANS.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace tr = plq::trans;

struct Seen {
    int messages = 0;
};

int OnRecv(void* user, const char* head, int len) {
    // A message reaches the callback whole: at least its header, never a
    // heartbeat, never a reply that carries a call's id.
    VOR_FUZZ_CHECK(len >= static_cast<int>(tr::kMsgHeadSize));
    VOR_FUZZ_CHECK(static_cast<size_t>(len) <= tr::kMaxPacket - tr::kNetHeadSize);
    uint8_t h[24];
    std::memcpy(h, head, sizeof h);
    volatile uint8_t last = static_cast<uint8_t>(head[len - 1]);  // the whole message is readable
    (void)last;
    const uint32_t msgId = h[4] | h[5] << 8 | h[6] << 16 | uint32_t(h[7]) << 24;
    const uint16_t reply = static_cast<uint16_t>(h[2] | h[3] << 8);
    const uint32_t tid = h[8] | h[9] << 8 | h[10] << 16 | uint32_t(h[11]) << 24;
    VOR_FUZZ_CHECK(msgId != tr::kHeartbeatMsgId);
    VOR_FUZZ_CHECK(!(reply == 1 && (tid & 0x80000000u)));
    static_cast<Seen*>(user)->messages++;
    return 0;
}

void Le32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> Packet(uint32_t total, uint16_t reply, uint32_t msgId, uint32_t tid, uint32_t seq,
                            uint32_t result, const uint8_t* body, size_t n) {
    std::vector<uint8_t> p;
    Le32(p, 0xFFFFFFFF);
    Le32(p, total);
    Le32(p, 1);
    Le32(p, 0);
    Le16(p, 0x0100);
    Le16(p, reply);
    Le32(p, msgId);
    Le32(p, tid);
    Le32(p, seq);
    Le32(p, result);
    Le32(p, static_cast<uint32_t>(n));
    p.insert(p.end(), body, body + n);
    return p;
}

struct Reader {
    const uint8_t* d;
    size_t n;
    size_t pos = 0;
    bool more() const { return pos < n; }
    uint8_t u8() { return pos < n ? d[pos++] : 0; }
    uint32_t u32() { return u8() | u8() << 8 | u8() << 16 | uint32_t(u8()) << 24; }
    const uint8_t* take(size_t want, size_t* got) {
        *got = want < n - pos ? want : n - pos;
        const uint8_t* p = d + pos;
        pos += *got;
        return p;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        PLQ_F_LOG_SetConsolePrint(0);
        PLQ_F_LOG_SetFileLog(0);
        PLQ_F_LOG_SetLogDir("/tmp/plq-trans-fuzz-log");
        return true;
    }();
    (void)quiet;
    Seen seen;
    PLQ_H_SMP_COM_TRANS_CLIENT c = tr::MakeDetached(&OnRecv, &seen);
    VOR_FUZZ_CHECK(c != nullptr);
    struct Open {
        int slot;
        uint32_t tid, seq;
        bool replied;
        bool unknown;  // a reply went in while the stream was out of step
        uint32_t result;
        size_t len;
    };
    std::vector<Open> open;
    bool inSync = true;  // no raw bytes fed since the last framing error
    Reader r{data, size};
    while (r.more()) {
        const uint8_t op = r.u8();
        switch (op % 6) {
            case 0: {  // raw stream bytes
                size_t got = 0;
                const uint8_t* p = r.take(r.u8() * 4u, &got);
                // A failure empties the buffer; raw bytes may leave part of a packet.
                inSync = !tr::FeedDetached(c, p, got);
                break;
            }
            case 1: {  // a call is opened
                uint32_t tid = 0, seq = 0;
                const int slot = tr::OpenSlotDetached(c, &tid, &seq);
                VOR_FUZZ_CHECK(slot >= 0 || open.size() >= static_cast<size_t>(tr::kSlots));
                if (slot >= 0) {
                    VOR_FUZZ_CHECK(tid & 0x80000000u);
                    open.push_back({slot, tid, seq, false, false, 0, 0});
                }
                break;
            }
            case 2: {  // the reply to an open call, maybe with a wrong sequence
                if (open.empty()) break;
                Open& o = open[r.u8() % open.size()];
                const bool wrongSeq = (op & 0x80) != 0;
                const uint32_t result = r.u32();
                size_t got = 0;
                const uint8_t* body = r.take(r.u8(), &got);
                const auto p = Packet(static_cast<uint32_t>(40 + got), 1, 0x30103, o.tid, o.seq + (wrongSeq ? 1 : 0),
                                      result, body, got);
                const int ok = tr::FeedDetached(c, p.data(), p.size());
                if (!inSync) o.unknown = true;
                if (ok && inSync && !wrongSeq) {
                    o.replied = true;
                    o.result = result;
                    o.len = got;
                }
                if (!ok) inSync = true;
                break;
            }
            case 3: {  // a call ends
                if (open.empty()) break;
                const size_t i = r.u8() % open.size();
                int result = 0;
                size_t len = 0;
                const int got = tr::CloseSlotDetached(c, open[i].slot, &result, &len);
                if (open[i].replied && !open[i].unknown) {
                    VOR_FUZZ_CHECK(got == 1);
                    VOR_FUZZ_CHECK(static_cast<uint32_t>(result) == open[i].result);
                    VOR_FUZZ_CHECK(len == open[i].len);
                }
                open.erase(open.begin() + static_cast<long>(i));
                break;
            }
            case 4: {  // a packet with chosen fields and a total length off by a little
                const uint16_t reply = r.u8() & 1;
                const uint32_t msgId = r.u8() % 4;
                const uint32_t tid = r.u32();
                const int8_t delta = static_cast<int8_t>(r.u8());
                size_t got = 0;
                const uint8_t* body = r.take(r.u8(), &got);
                const uint32_t total = static_cast<uint32_t>(40 + got + (delta % 8 == 0 ? 0 : delta));
                const auto p = Packet(total, reply, msgId, tid, r.u32(), 0, body, got);
                if (!tr::FeedDetached(c, p.data(), p.size())) inSync = true;
                else inSync = inSync && total == p.size();
                break;
            }
            default: {  // a packet's bytes one at a time
                const auto p = Packet(44, 0, 0x40000 + r.u8(), 0, 0, 0, reinterpret_cast<const uint8_t*>("abcd"), 4);
                bool anyFail = false, lastOk = true;
                for (uint8_t b : p) {
                    lastOk = tr::FeedDetached(c, &b, 1) != 0;
                    anyFail = anyFail || !lastOk;
                }
                // A failure empties the buffer; bytes fed after it leave it unknown.
                if (!lastOk) inSync = true;
                else if (anyFail) inSync = false;
                break;
            }
        }
    }
    PLQ_F_SMP_COM_TRANS_StopClient(c);
    return 0;
}
