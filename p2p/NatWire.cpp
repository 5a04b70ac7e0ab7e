/*
 * Turns message structs into datagrams and back, at fixed byte offsets. Each builder gets its room
 * in the output buffer, writes its fields and commits the length last, so a failed build adds
 * nothing. Each reader checks magic, id and minimum length before it reads a field, and leaves its
 * output untouched when it returns false. Data, piece and attach replies are returned as spans
 * into the received datagram, so they are valid only while that buffer is unchanged.
 */
#include "NatWire.h"

#include <cstring>

namespace p2p {
namespace {

// Writing byte by byte gives the same order on any host and needs no alignment: 0x2012 goes out as
// 12 20.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened to unsigned before the shift, so a set top bit never lands in a signed
// int.
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }

// A text in a field of `width` bytes: at most width - 1 characters, the rest zero.
void putText(uint8_t* field, size_t width, const char* s) {
    // Clearing the whole field first gives the terminator and the padding, and a null text becomes
    // an empty one.
    std::memset(field, 0, width);
    if (!s) return;
    // A 16-byte address field holds 15 characters, just enough for 255.255.255.255.
    const size_t n = strnlen(s, width - 1);
    std::memcpy(field, s, n);
}

// Zeroed room for a datagram of n bytes with its header, or null when the buffer
// cannot take it. The caller fills it and commits n.
uint8_t* reserve(vor::ByteBuffer& out, size_t n, uint16_t id) {
    if (out.space() < n) return nullptr;
    std::span<uint8_t> w = out.writable();
    // Offsets that no builder writes, such as 8 to 11 of a data message or 12 to 15 of a piece, go
    // out as zero instead of old buffer contents.
    std::memset(w.data(), 0, n);
    put16(w.data(), kNatMagic);
    put16(w.data() + 2, id);
    return w.data();
}

bool has(std::span<const uint8_t> d, size_t n, uint16_t id) {
    // The size tests must come first, since get16 reads four bytes of the datagram. A longer
    // datagram passes; readers ignore the extra bytes or bound them themselves.
    return d.size() >= n && d.size() >= kHeaderSize && get16(d.data()) == kNatMagic && get16(d.data() + 2) == id;
}

}  // namespace

bool PeekId(std::span<const uint8_t> d, uint16_t* id) {
    if (d.size() < kHeaderSize || get16(d.data()) != kNatMagic) return false;
    *id = get16(d.data() + 2);
    return true;
}

void ReadText(const uint8_t* field, size_t width, char* out, size_t cap) {
    if (cap == 0) return;
    // The field may arrive without a terminator, so the search stops at its width. A full 100-byte
    // field read into 100 bytes keeps 99 characters.
    size_t n = strnlen(reinterpret_cast<const char*>(field), width);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(out, field, n);
    out[n] = 0;
}

bool BuildHeaderOnly(uint16_t id, vor::ByteBuffer& out) {
    if (!reserve(out, kHeaderSize, id)) return false;
    out.commit(kHeaderSize);
    return true;
}

bool BuildHeartbeat(const char* ownId, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kHeartbeatSize, NAT_MSG_HEARTBEAT);
    if (!p) return false;
    putText(p + 4, kIdSize, ownId);
    out.commit(kHeartbeatSize);
    return true;
}

bool BuildConnect(const ConnectMsg& m, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kConnectSize, NAT_MSG_CONNECT);
    if (!p) return false;
    put32(p + 4, m.msgid);
    putText(p + 8, kIdSize, m.src);
    putText(p + 108, kIdSize, m.dest);
    putText(p + 208, kIpTextSize, m.ip);
    put16(p + 224, m.port);
    put16(p + 226, m.localPort);
    putText(p + 228, kLanTextSize, m.local);
    put32(p + 328, m.destMsgid);
    if (m.proxyPort > 0) putText(p + 332, kIpTextSize, m.proxy);
    // The last field ends at 350, and the two bytes up to kConnectSize stay zero. ReadConnect
    // still requires all 352.
    put16(p + 348, m.proxyPort);
    out.commit(kConnectSize);
    return true;
}

bool BuildAttachParam(const char* ownId, const uint8_t* data, size_t n, vor::ByteBuffer& out) {
    // Checked before any room is taken: an empty parameter is refused here, unlike in BuildData,
    // where zero bytes are allowed.
    if (n < 1 || n > kAttachMax || !data) return false;
    uint8_t* p = reserve(out, kAttachHeader + n, NAT_MSG_ATTACH_PARAM);
    if (!p) return false;
    putText(p + 4, kIdSize, ownId);
    put32(p + 104, static_cast<uint32_t>(n));
    std::memcpy(p + 108, data, n);
    out.commit(kAttachHeader + n);
    return true;
}

bool BuildQueryAttach(const char* id, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kQueryAttachSize, NAT_MSG_QUERY_ATTACH);
    if (!p) return false;
    putText(p + 4, kIdSize, id);
    out.commit(kQueryAttachSize);
    return true;
}

bool ReadAddrReply(std::span<const uint8_t> d, AddrReply* out) {
    if (!has(d, kAddrReplyMin, NAT_MSG_ADDR_REPLY)) return false;
    ReadText(d.data() + 4, kIpTextSize, out->ip, sizeof out->ip);
    out->port = get16(d.data() + 20);
    return true;
}

bool ReadHeartbeatReply(std::span<const uint8_t> d, int32_t* period) {
    if (!has(d, kHeartbeatReplyMin, NAT_MSG_HEARTBEAT_REPLY)) return false;
    *period = static_cast<int32_t>(get32(d.data() + 4));
    return true;
}

bool ReadConnect(std::span<const uint8_t> d, ConnectMsg* out) {
    if (!has(d, kConnectSize, NAT_MSG_CONNECT)) return false;
    const uint8_t* p = d.data();
    out->msgid = get32(p + 4);
    ReadText(p + 8, kIdSize, out->src, sizeof out->src);
    ReadText(p + 108, kIdSize, out->dest, sizeof out->dest);
    ReadText(p + 208, kIpTextSize, out->ip, sizeof out->ip);
    out->port = get16(p + 224);
    out->localPort = get16(p + 226);
    ReadText(p + 228, kLanTextSize, out->local, sizeof out->local);
    out->destMsgid = get32(p + 328);
    // Read whatever the port says; a message from BuildConnect with port 0 has an empty text here.
    ReadText(p + 332, kIpTextSize, out->proxy, sizeof out->proxy);
    out->proxyPort = get16(p + 348);
    return true;
}

bool ReadConnectResult(std::span<const uint8_t> d, ConnectResult* out) {
    if (!has(d, kConnectResultMin, NAT_MSG_CONNECT_RESULT)) return false;
    out->msgid = get32(d.data() + 4);
    // The cast restores the sign: -1 travels as four FF bytes.
    out->ret = static_cast<int32_t>(get32(d.data() + 8));
    return true;
}

bool ReadUuid(std::span<const uint8_t> d, char* out, size_t cap) {
    if (!has(d, kUuidMin, NAT_MSG_UUID)) return false;
    // The text runs to its terminator or the datagram's end; at most 99 characters kept.
    const size_t width = d.size() - 4 < kIdSize ? d.size() - 4 : kIdSize;
    // A 24-byte datagram gives a width of 20, so the search for the terminator ends with the
    // datagram. kUuidMin ensures at least one text byte.
    ReadText(d.data() + 4, width, out, cap < kIdSize ? cap : kIdSize);
    return true;
}

bool ReadAttachReply(std::span<const uint8_t> d, AttachReply* out) {
    if (!has(d, kAttachReplyHeader, NAT_MSG_ATTACH_REPLY)) return false;
    const uint8_t* p = d.data();
    out->found = static_cast<int32_t>(get32(p + 104));
    ReadText(p + 108, kAttachTextSize, out->text, sizeof out->text);
    out->n = static_cast<int32_t>(get32(p + 144));
    const size_t present = d.size() - kAttachReplyHeader;
    // The sign is tested before the cast, as a negative n would turn into a huge size and take
    // every byte present. With n 50 and 20 bytes present, data has 20 bytes while out->n stays 50.
    const size_t n = out->n <= 0 ? 0 : (static_cast<size_t>(out->n) < present ? static_cast<size_t>(out->n) : present);
    out->data = d.subspan(kAttachReplyHeader, n);
    return true;
}

bool BuildHandshake(uint16_t id, uint32_t msgid, const char* srcUuid, vor::ByteBuffer& out) {
    if (id != NAT_MSG_HANDSHAKE && id != NAT_MSG_HANDSHAKE_REPLY) return false;
    uint8_t* p = reserve(out, kHandshakeSize, id);
    if (!p) return false;
    put32(p + 4, msgid);
    putText(p + 8, kIdSize, srcUuid);
    out.commit(kHandshakeSize);
    return true;
}

bool BuildHandshakeReply(std::span<const uint8_t> handshake, uint32_t msgid, const char* srcUuid,
                         vor::ByteBuffer& out) {
    // Bytes after the first 108 are echoed unchanged, as far as they fit; less than 108 builds
    // nothing.
    const size_t n = handshake.size() < out.space() ? handshake.size() : out.space();
    if (n < kHandshakeSize) return false;
    std::span<uint8_t> w = out.writable();
    // The magic is kept from the incoming bytes and not written again, so the caller must pass a
    // datagram already recognised as a handshake. It must not overlap the free part of out,
    // because memcpy forbids that.
    std::memcpy(w.data(), handshake.data(), n);
    put16(w.data() + 2, NAT_MSG_HANDSHAKE_REPLY);
    put32(w.data() + 4, msgid);
    putText(w.data() + 8, kIdSize, srcUuid);
    out.commit(n);
    return true;
}

bool BuildData(uint16_t dtype, const uint8_t* data, size_t n, vor::ByteBuffer& out) {
    if (n > kDataMax || (n && !data)) return false;
    uint8_t* p = reserve(out, kDataHeader + n, NAT_MSG_DATA);
    if (!p) return false;
    put16(p + 4, dtype);
    put16(p + 6, static_cast<uint16_t>(n));
    // The data pointer may be null when n is 0, so the copy is skipped.
    if (n) std::memcpy(p + 12, data, n);
    out.commit(kDataHeader + n);
    return true;
}

bool BuildPiece(uint16_t setId, uint8_t count, uint8_t index, uint16_t dtype, uint16_t ext, uint32_t total,
                const uint8_t* data, size_t n, vor::ByteBuffer& out) {
    if (n > kPieceData || (n && !data)) return false;
    uint8_t* p = reserve(out, kPieceHeader + n, NAT_MSG_PIECE);
    if (!p) return false;
    put16(p + 4, setId);
    // Count and index have one byte each, enough for a query of a full set, where both are 16.
    p[6] = count;
    p[7] = index;
    put16(p + 8, dtype);
    put16(p + 10, ext);
    put32(p + 16, total);
    if (n) std::memcpy(p + 20, data, n);
    out.commit(kPieceHeader + n);
    return true;
}

bool BuildPieceAck(const PieceAck& a, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kPieceAckSize, NAT_MSG_PIECE_ACK);
    if (!p) return false;
    put16(p + 4, a.setId);
    put16(p + 6, a.count);
    // All 16 flags are written whatever the count, which keeps the datagram at 24 bytes.
    for (size_t i = 0; i < kPieceMaxCount; ++i) p[8 + i] = i < a.count ? a.flags[i] : 0;
    out.commit(kPieceAckSize);
    return true;
}

bool BuildLogin(const char* user, const char* passwd, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kLoginSize, NAT_MSG_LOGIN);
    if (!p) return false;
    putText(p + 4, kLoginUserSize, user);
    putText(p + 36, kLoginPasswdSize, passwd);
    out.commit(kLoginSize);
    return true;
}

bool BuildLoginResult(int32_t ret, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kLoginResultSize, NAT_MSG_LOGIN_RESULT);
    if (!p) return false;
    put32(p + 4, static_cast<uint32_t>(ret));
    out.commit(kLoginResultSize);
    return true;
}

bool BuildProxyRegister(const ProxyRegister& r, vor::ByteBuffer& out) {
    uint8_t* p = reserve(out, kProxyRegisterSize, NAT_MSG_PROXY_REGISTER);
    if (!p) return false;
    putText(p + 4, kIdSize, r.ownId);
    put32(p + 104, r.ownMsgid);
    putText(p + 108, kIdSize, r.peerId);
    put32(p + 208, r.peerMsgid);
    out.commit(kProxyRegisterSize);
    return true;
}

bool ReadHandshake(std::span<const uint8_t> d, Handshake* out) {
    uint16_t id = 0;
    // Two ids are accepted here, so PeekId is used in place of has(), and the length is tested
    // separately.
    if (!PeekId(d, &id) || (id != NAT_MSG_HANDSHAKE && id != NAT_MSG_HANDSHAKE_REPLY) || d.size() < kHandshakeSize)
        return false;
    out->msgid = get32(d.data() + 4);
    ReadText(d.data() + 8, kIdSize, out->srcUuid, sizeof out->srcUuid);
    return true;
}

bool ReadData(std::span<const uint8_t> d, DataMsg* out) {
    if (!has(d, kDataHeader, NAT_MSG_DATA)) return false;
    // has() has ensured 12 bytes, so the subtraction below cannot wrap. With 5 bytes after the
    // header, a length of 6 is refused, while 3 gives the first 3 bytes.
    const size_t n = get16(d.data() + 6);
    // The length field must lie within the datagram and the data limit.
    if (n > kDataMax || n > d.size() - kDataHeader) return false;
    out->dtype = get16(d.data() + 4);
    out->data = d.subspan(kDataHeader, n);
    return true;
}

bool ReadPiece(std::span<const uint8_t> d, PieceMsg* out) {
    if (!has(d, kPieceHeader, NAT_MSG_PIECE)) return false;
    const uint8_t* p = d.data();
    out->setId = get16(p + 4);
    out->count = p[6];
    out->index = p[7];
    out->dtype = get16(p + 8);
    out->ext = get16(p + 10);
    out->total = get32(p + 16);
    // Count, index and total are passed on as received; FragAssembler::Accept checks their ranges.
    // Stray bytes at the end stay in data, so Accept refuses such a piece for its size.
    out->data = d.subspan(kPieceHeader);
    return true;
}

bool ReadPieceAck(std::span<const uint8_t> d, PieceAck* out) {
    if (!has(d, kPieceAckSize, NAT_MSG_PIECE_ACK)) return false;
    out->setId = get16(d.data() + 4);
    out->count = get16(d.data() + 6);
    // All 16 flags are copied without regard to the count; FragSendState::OnAck looks only at
    // those of its own pieces.
    std::memcpy(out->flags, d.data() + 8, kPieceMaxCount);
    return true;
}

bool ReadLogin(std::span<const uint8_t> d, LoginMsg* out) {
    if (!has(d, kLoginSize, NAT_MSG_LOGIN)) return false;
    ReadText(d.data() + 4, kLoginUserSize, out->user, sizeof out->user);
    ReadText(d.data() + 36, kLoginPasswdSize, out->passwd, sizeof out->passwd);
    return true;
}

bool ReadLoginResult(std::span<const uint8_t> d, int32_t* ret) {
    if (!has(d, kLoginResultSize, NAT_MSG_LOGIN_RESULT)) return false;
    *ret = static_cast<int32_t>(get32(d.data() + 4));
    return true;
}

bool ReadProxyRegister(std::span<const uint8_t> d, ProxyRegister* out) {
    // The last field ends at 208 + 4 = 212, so this one length test covers every read below.
    if (!has(d, kProxyRegisterSize, NAT_MSG_PROXY_REGISTER)) return false;
    ReadText(d.data() + 4, kIdSize, out->ownId, sizeof out->ownId);
    out->ownMsgid = get32(d.data() + 104);
    ReadText(d.data() + 108, kIdSize, out->peerId, sizeof out->peerId);
    out->peerMsgid = get32(d.data() + 208);
    return true;
}

}  // namespace p2p
