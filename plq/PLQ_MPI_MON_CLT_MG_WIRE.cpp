// Wire codec of the platform management calls: pure functions over bodies.
#include "plq/PLQ_MPI_MON_CLT_MG.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace plq::mg {
namespace {

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. The
// position is not checked, so at + 4 must lie within the body.
void PutU32(Body& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Same order as PutU32: port 8000, 0x1F40, becomes 40 1F.
void PutU16(Body& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// At most field - 1 characters; the record is zero-filled, so the text stays
// terminated. Texts the layout calls whole are kept to their field the same way,
// so an overlong one cannot run into the next field.
void PutText(Body& b, size_t at, size_t field, const char* text) {
    // A null text leaves the field all zero, the same bytes as an empty text.
    if (!text) return;
    const size_t n = strnlen(text, field - 1);
    std::memcpy(b.data() + at, text, n);
}

// A reply copied into a zero-filled record of its layout size: fields the body
// does not reach read as 0.
template <size_t N>
struct Record {
    // A body longer than N is cut, so the accessors work on a fixed size and need no length tests
    // of their own.
    explicit Record(Bytes body) {
        const size_t n = std::min(body.size(), N);
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(bytes.data(), body.data(), n);
    }
    // Put together byte by byte, so neither alignment nor host byte order matters. The offset is
    // unchecked; at + 4 must not exceed N.
    uint32_t u32(size_t at) const {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
    template <size_t M>
    void text(size_t at, size_t field, char (&out)[M]) const {
        // One byte is kept back for the terminator, and the smaller of field and target sets the
        // bound. A 32-byte field without a zero byte thus yields 31 characters. Field and target
        // must each be at least 1.
        const size_t limit = std::min(field, M) - 1;
        const char* src = reinterpret_cast<const char*>(bytes.data() + at);
        const size_t n = strnlen(src, limit);
        std::memcpy(out, src, n);
        out[n] = '\0';
    }
    // The zero-fill happens before the constructor's copy; a short body relies on it for every
    // field it does not reach.
    std::array<uint8_t, N> bytes{};
};

// For list entries, which lie behind the fixed record and are read from the body directly. The
// caller must have made sure that four bytes are there.
uint32_t LeU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Count cut to the rights list's capacity and to the values the body holds.
uint32_t PopedomCount(uint32_t count, size_t bodySize, size_t valuesAt) {
    // The comparison keeps the unsigned subtraction from wrapping on a short body. With values at
    // 44, a body of 60 bytes holds 4 and one of 47 holds none, as a partial value is dropped.
    const size_t held = bodySize > valuesAt ? (bodySize - valuesAt) / 4 : 0;
    return static_cast<uint32_t>(std::min<size_t>({count, kMaxPopedom, held}));
}

}  // namespace

// The fields fill the record exactly: 64 + 128 = 192.
Body BuildRegister(const char* user, const char* pwd, const char* third) {
    Body b(kSizeRegister, 0);
    PutText(b, 0, 32, user);
    PutText(b, 32, 32, pwd);
    PutText(b, 64, 128, third);
    return b;
}

Body BuildUnregister(const char* user, const char* pwd) {
    Body b(kSizeUnregister, 0);
    PutText(b, 0, 32, user);
    PutText(b, 32, 32, pwd);
    return b;
}

Body BuildModifyUserPwd(const char* text1, const char* text2, const char* text3) {
    Body b(kSizeModifyUserPwd, 0);
    PutText(b, 0, 32, text1);
    PutText(b, 32, 32, text2);
    PutText(b, 64, 32, text3);
    return b;
}

// The text groups start at 136 and 304 in steps of 32: five end at 296, where the second value
// begins, and four end at 432. The last text then fills up to 944.
Body BuildUpdateClientInfo(uint32_t userId, const char* devFlag, const ClientInfo& info) {
    Body b(kSizeUpdateClientInfo, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 128, devFlag);
    PutU32(b, 132, info.value1);
    for (size_t i = 0; i < 5; ++i) PutText(b, 136 + 32 * i, 32, info.text1to5[i]);
    PutU32(b, 296, info.value2);
    PutU32(b, 300, info.value3);
    for (size_t i = 0; i < 4; ++i) PutText(b, 304 + 32 * i, 32, info.text6to9[i]);
    PutText(b, 432, 512, info.text10);
    return b;
}

// The first four bytes stay zero. The record has the size of the reply, whose value, count and
// list take the space from 36 on, also left zero.
Body BuildQueryUserGlobalPopedom(const char* user) {
    Body b(kSizeQueryUserGlobalPopedom, 0);
    PutText(b, 4, 32, user);
    return b;
}

Body BuildQueryUserDevPopedom(const char* user, const char* dev) {
    Body b(kSizeQueryUserDevPopedom, 0);
    PutText(b, 4, 32, user);
    PutText(b, 36, 32, dev);
    return b;
}

// The last four bytes, from 76, stay zero in the request; the reply carries the new node id there.
Body BuildAddNode(uint32_t userId, int32_t nodeType, uint32_t parentId, const char* name, const char* devId) {
    Body b(kSizeAddNode, 0);
    PutU32(b, 0, userId);
    PutU32(b, 4, static_cast<uint32_t>(nodeType));
    PutU32(b, 8, parentId);
    PutText(b, 12, 32, name);
    PutText(b, 44, 32, devId);
    return b;
}

Body BuildDelNode(uint32_t userId, uint32_t nodeId) {
    Body b(kSizeDelNode, 0);
    PutU32(b, 0, userId);
    PutU32(b, 4, nodeId);
    return b;
}

Body BuildQueryNodeInfo(uint32_t userId, uint32_t nodeId) {
    Body b(kSizeQueryNodeInfo, 0);
    PutU32(b, 0, userId);
    PutU32(b, 4, nodeId);
    return b;
}

// The connection text ends at 1036, where the second value follows. The 32 bytes from 1040 stay
// zero and hold the device id in the reply.
Body BuildAddDev(uint32_t userId, uint32_t cameraFlag, uint32_t first, const char* connParam, uint32_t second) {
    Body b(kSizeAddDev, 0);
    PutU32(b, 0, userId);
    PutU32(b, 4, cameraFlag);
    PutU32(b, 8, first);
    PutText(b, 12, 1024, connParam);
    PutU32(b, 1036, second);
    return b;
}

Body BuildDelDev(uint32_t userId, const char* devId) {
    Body b(kSizeDelDev, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 32, devId);
    return b;
}

Body BuildModifyNodeName(uint32_t userId, uint32_t nodeId, const char* name) {
    Body b(kSizeModifyNodeName, 0);
    PutU32(b, 0, userId);
    PutU32(b, 4, nodeId);
    PutText(b, 8, 32, name);
    return b;
}

// The text's 1024 bytes from 36 end exactly at the record size, 1060.
Body BuildModifyDevConnParam(uint32_t userId, const char* devId, const char* connParam) {
    Body b(kSizeModifyDevConnParam, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 32, devId);
    PutText(b, 36, 1024, connParam);
    return b;
}

Body BuildQueryDevState(uint32_t userId, const char* devId) {
    Body b(kSizeQueryDevState, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 32, devId);
    return b;
}

// Three values sit between the two texts, at 36, 40 and 44, and the name ends the record at 80.
Body BuildSetPtzName(uint32_t userId, const char* devId, uint32_t v1, uint32_t v2, uint32_t v3, const char* name) {
    Body b(kSizeSetPtzName, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 32, devId);
    PutU32(b, 36, v1);
    PutU32(b, 40, v2);
    PutU32(b, 44, v3);
    PutText(b, 48, 32, name);
    return b;
}

Body BuildPtzNameListQuery(uint32_t userId, const char* devId) {
    Body b(kSizePtzNameListQuery, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 32, devId);
    return b;
}

// Fills the front of the record up to 166; the rest stays zero, and the reply's own fields start
// at 168.
Body BuildQueryDevConnParam(uint32_t userId, const char* devId, const char* serverText, uint16_t serverPort) {
    Body b(kSizeQueryDevConnParam, 0);
    PutU32(b, 0, userId);
    PutText(b, 4, 32, devId);
    PutText(b, 36, 128, serverText);
    PutU16(b, 164, serverPort);
    return b;
}

GlobalPopedomReply ReadGlobalPopedomReply(Bytes body) {
    const Record<kSizeQueryUserGlobalPopedom> r(body);
    GlobalPopedomReply out;
    out.value = r.u32(36);
    // The size passed is that of the received body, not of the padded record; otherwise padding
    // zeros would count as values.
    out.count = PopedomCount(r.u32(40), body.size(), 44);
    for (uint32_t i = 0; i < out.count; ++i) out.values[i] = r.u32(44 + 4 * i);
    return out;
}

DevPopedomReply ReadDevPopedomReply(Bytes body) {
    const Record<kSizeQueryUserDevPopedom> r(body);
    DevPopedomReply out;
    // The device text moves the count to 68 and the list to 72, so 128 values end at 584, the
    // record size.
    out.count = PopedomCount(r.u32(68), body.size(), 72);
    for (uint32_t i = 0; i < out.count; ++i) out.values[i] = r.u32(72 + 4 * i);
    return out;
}

uint32_t ReadAddNodeReply(Bytes body) {
    return Record<kSizeAddNode>(body).u32(76);
}

NodeInfoReply ReadNodeInfoReply(Bytes body) {
    const Record<kSizeQueryNodeInfo> r(body);
    NodeInfoReply out;
    out.value1 = r.u32(8);
    out.value2 = r.u32(12);
    r.text(16, 32, out.text1);
    r.text(48, 32, out.text2);
    return out;
}

void ReadAddDevReply(Bytes body, char (&devId)[32]) {
    Record<kSizeAddDev>(body).text(1040, 32, devId);
}

uint32_t ReadDevStateReply(Bytes body) {
    return Record<kSizeQueryDevState>(body).u32(36);
}

std::vector<PLQ_S_MPI_MON_PTZ_NAME> ReadPtzNameListReply(Bytes body) {
    std::vector<PLQ_S_MPI_MON_PTZ_NAME> out;
    // Read as signed, so 0xFFFFFFFF becomes -1 and gives an empty list instead of a huge one.
    const int32_t count = static_cast<int32_t>(Record<kSizePtzNameListQuery>(body).u32(36));
    // Entries start at 40. Leaving here on a shorter body also keeps the next subtraction from
    // wrapping.
    if (count <= 0 || body.size() <= 40) return out;
    const size_t held = (body.size() - 40) / sizeof(PLQ_S_MPI_MON_PTZ_NAME);
    // With a count of 5 and a body of 130 bytes, 90 / 40 gives 2 whole entries, and 2 are
    // returned. The reserve below is thereby bound to the bytes received, not to the stated count.
    const size_t n = std::min(static_cast<size_t>(count), held);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = body.data() + 40 + i * sizeof(PLQ_S_MPI_MON_PTZ_NAME);
        // The zeroed record supplies the name's terminator, since at most 31 characters are
        // copied.
        PLQ_S_MPI_MON_PTZ_NAME rec{};
        rec.dwValue1 = LeU32(p);
        rec.dwValue2 = LeU32(p + 4);
        const char* name = reinterpret_cast<const char*>(p + 8);
        std::memcpy(rec.szName, name, strnlen(name, sizeof(rec.szName) - 1));
        out.push_back(rec);
    }
    return out;
}

DevConnParamReply ReadDevConnParamReply(Bytes body) {
    const Record<kSizeQueryDevConnParam> r(body);
    DevConnParamReply out;
    out.devType = static_cast<int32_t>(r.u32(168));
    out.cameraKind = static_cast<int32_t>(r.u32(172));
    out.vendorId = r.u32(176);
    r.text(180, 1024, out.connParam);
    r.text(1204, 128, out.addr1);
    out.port1 = r.u16(1332);
    // Decoded into a local first, so that the output takes over the second address and port
    // together or stays at its defaults. An address with port 0 is dropped.
    char addr2[128] = {};
    r.text(1334, 128, addr2);
    // The address at 1334 ends at 1462, and this port closes the record at 1464.
    const uint16_t port2 = r.u16(1462);
    if (addr2[0] != '\0' && port2 != 0) {
        std::memcpy(out.addr2, addr2, sizeof(addr2));
        out.port2 = port2;
    }
    return out;
}

}  // namespace plq::mg
