/*
 * Builds packets from the inside out: a fixed-layout value is wrapped by Item(), and Packet()
 * joins items behind a length and a word. CutPackets() goes the other way on a growing receive
 * buffer, taking whole packets off the front and leaving a partial one for the next call. Nothing
 * is kept here between calls, so the caller's buffer carries that state.
 */
#include "OwspWire.h"

#include <cstddef>

namespace fakes::owsp {

kit::Bytes Item(uint16_t type, const kit::Bytes& value) {
    return kit::ByteWriter().le16(type).le16(static_cast<uint16_t>(value.size())).bytes(value);
}

kit::Bytes Packet(const std::vector<kit::Bytes>& items, uint32_t word) {
    // The length counts the word but not itself: a single 8-byte login result item gives 12, in a
    // packet of 16 bytes.
    size_t n = 4;
    for (const kit::Bytes& i : items) n += i.size();
    kit::ByteWriter w;
    w.be32(static_cast<uint32_t>(n)).le32(word);
    for (const kit::Bytes& i : items) w.bytes(i);
    return w;
}

kit::Bytes LoginResultItem(uint16_t code) { return Item(42, kit::ByteWriter().le16(code).le16(0)); }

kit::Bytes DeviceInfoItem(uint8_t channels) {
    kit::ByteWriter v;
    // 59 zeros bring the 9-letter text to 68 bytes, so the channel count lands at offset 68.
    v.text("OWSP-FAKE").zeros(68 - 9).u8(channels).zeros(3);
    return Item(70, v);
}

kit::Bytes AlarmItem(const AlarmFields& a) {
    kit::ByteWriter v;
    v.le32(0x11223344).u8(a.channel).u8(a.code).u8(0).u8(a.state);
    v.le16(a.year).le16(a.month).u8(a.day).u8(a.hour).u8(a.minute).u8(a.second);
    v.fill(8, 0xEE);  // bytes the client does not read
    return Item(60, v);
}

kit::Bytes FrameInfoItem(uint32_t stamp, uint16_t type) {
    return Item(type, kit::ByteWriter().le32(0).le32(0).le32(stamp).le32(0));
}

kit::Bytes FrameItem(uint16_t type, const uint8_t* p, size_t n) { return Item(type, kit::Bytes(p, p + n)); }

bool CutPackets(kit::Bytes& buf, std::vector<WirePacket>* out) {
    size_t at = 0;
    bool ok = true;
    while (buf.size() - at >= 4) {
        kit::ByteReader r(buf.data() + at, buf.size() - at);
        const uint32_t length = r.be32(0);
        if (length < 4 || length > (1u << 20)) {
            ok = false;
            break;
        }
        if (buf.size() - at < 4ull + length) break;
        WirePacket p;
        p.length = length;
        p.word = r.le32(4);
        size_t i = 8;
        const size_t end = 4 + length;
        while (i < end) {
            if (end - i < 4) {
                ok = false;
                break;
            }
            WireItem item;
            item.type = r.le16(i);
            const uint16_t n = r.le16(i + 2);
            // The check above guarantees four header bytes, so this subtraction cannot wrap.
            if (n > end - i - 4) {
                ok = false;
                break;
            }
            item.value = r.slice(i + 4, n);
            p.items.push_back(std::move(item));
            i += 4 + n;
        }
        // A broken packet is not handed out and stays at the front of buf, while those cut before
        // it are still delivered and removed.
        if (!ok) break;
        out->push_back(std::move(p));
        at += end;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

}  // namespace fakes::owsp
