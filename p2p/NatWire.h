#pragma once
// Rendezvous, peer and relay datagrams (magic 0x2012), built and read field by
// field at their offsets, little-endian. Builders append one whole datagram to a
// bounded byte buffer (or nothing when it does not fit); readers check the
// datagram's length before any field is read and never copy beyond a field.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteBuffer.h"

namespace p2p {

constexpr uint16_t kNatMagic = 0x2012;
constexpr size_t kHeaderSize = 4;
constexpr size_t kRecvBufferSize = 2048;  // receivers read datagrams into this much
constexpr size_t kIdSize = 100;           // own and peer ids
constexpr size_t kIpTextSize = 16;
constexpr size_t kLanTextSize = 100;

enum NatMsgId : uint16_t {
    NAT_MSG_QUERY_ADDR = 1000,
    NAT_MSG_ADDR_REPLY = 1001,
    NAT_MSG_HEARTBEAT = 1002,
    NAT_MSG_HEARTBEAT_REPLY = 1003,
    NAT_MSG_CONNECT = 1004,
    NAT_MSG_CONNECT_RESULT = 1005,
    NAT_MSG_QUERY_UUID = 1006,
    NAT_MSG_UUID = 1007,
    NAT_MSG_ATTACH_PARAM = 1008,
    NAT_MSG_ATTACH_PARAM_ACK = 1009,
    NAT_MSG_QUERY_ATTACH = 1010,
    NAT_MSG_ATTACH_REPLY = 1011,
    NAT_MSG_HANDSHAKE = 2000,
    NAT_MSG_HANDSHAKE_REPLY = 2001,
    NAT_MSG_PEER_HEARTBEAT = 2002,
    NAT_MSG_DATA = 2003,
    NAT_MSG_CLOSE = 2004,
    NAT_MSG_PIECE = 2005,
    NAT_MSG_PIECE_ACK = 2006,
    NAT_MSG_LOGIN = 2007,
    NAT_MSG_LOGIN_RESULT = 2008,
    NAT_MSG_PROXY_REGISTER = 3001,
    NAT_MSG_PROXY_REGISTERED = 3002,
};

// Sizes of the fixed datagrams and the least a variable one must hold.
constexpr size_t kAddrReplyMin = 22;
constexpr size_t kHeartbeatSize = 104;
constexpr size_t kHeartbeatReplyMin = 8;
constexpr size_t kConnectSize = 352;
constexpr size_t kConnectResultMin = 12;
constexpr size_t kUuidMin = 5;
constexpr size_t kAttachHeader = 108;
constexpr size_t kAttachMax = 1024;
constexpr size_t kQueryAttachSize = 104;
constexpr size_t kAttachReplyHeader = 148;
constexpr size_t kHandshakeSize = 108;
constexpr size_t kDataHeader = 12;
constexpr size_t kDataMax = 1400;
constexpr size_t kPieceHeader = 20;
constexpr size_t kPieceData = 1300;
constexpr size_t kPieceMaxCount = 16;
constexpr size_t kFragmentMax = kPieceMaxCount * kPieceData;  // 20800
constexpr size_t kPieceAckSize = 24;
constexpr size_t kLoginSize = 72;
constexpr size_t kLoginUserSize = 32;
constexpr size_t kLoginPasswdSize = 36;
constexpr size_t kLoginResultSize = 8;
constexpr size_t kProxyRegisterSize = 212;
constexpr size_t kAttachTextSize = 36;

// The message id of a datagram that starts with the magic; false otherwise.
bool PeekId(std::span<const uint8_t> d, uint16_t* id);

// Copies the zero-terminated text of a fixed field of `width` bytes into out
// (cap bytes, always terminated, at most cap - 1 characters).
void ReadText(const uint8_t* field, size_t width, char* out, size_t cap);

// ---- client and rendezvous server ----

struct AddrReply {  // 1001
    char ip[kIpTextSize];
    uint16_t port;
};

struct ConnectMsg {  // 1004
    uint32_t msgid = 0;
    char src[kIdSize] = {};
    char dest[kIdSize] = {};
    char ip[kIpTextSize] = {};
    uint16_t port = 0;
    uint16_t localPort = 0;
    char local[kLanTextSize] = {};
    uint32_t destMsgid = 0;
    char proxy[kIpTextSize] = {};
    uint16_t proxyPort = 0;  // the relay text is written only when this is > 0
};

struct ConnectResult {  // 1005
    uint32_t msgid;
    int32_t ret;
};

struct AttachReply {  // 1011
    int32_t found;
    char text[kAttachTextSize];
    int32_t n;                       // as sent
    std::span<const uint8_t> data;   // the bytes present, at most n
};

bool BuildHeaderOnly(uint16_t id, vor::ByteBuffer& out);  // 1000, 1006, 2002, 2004
bool BuildHeartbeat(const char* ownId, vor::ByteBuffer& out);
bool BuildConnect(const ConnectMsg& m, vor::ByteBuffer& out);
bool BuildAttachParam(const char* ownId, const uint8_t* data, size_t n, vor::ByteBuffer& out);  // n 1..1024
bool BuildQueryAttach(const char* id, vor::ByteBuffer& out);

bool ReadAddrReply(std::span<const uint8_t> d, AddrReply* out);
bool ReadHeartbeatReply(std::span<const uint8_t> d, int32_t* period);
bool ReadConnect(std::span<const uint8_t> d, ConnectMsg* out);
bool ReadConnectResult(std::span<const uint8_t> d, ConnectResult* out);
bool ReadUuid(std::span<const uint8_t> d, char* out, size_t cap);
bool ReadAttachReply(std::span<const uint8_t> d, AttachReply* out);

// ---- peers and relay ----

struct Handshake {  // 2000, 2001
    uint32_t msgid;
    char srcUuid[kIdSize];
};

struct DataMsg {  // 2003
    uint16_t dtype;
    std::span<const uint8_t> data;
};

struct PieceMsg {  // 2005
    uint16_t setId;
    uint8_t count;
    uint8_t index;
    uint16_t dtype;
    uint16_t ext;
    uint32_t total;
    std::span<const uint8_t> data;  // everything after the 20-byte header
};

struct PieceAck {  // 2006
    uint16_t setId;
    uint16_t count;
    uint8_t flags[kPieceMaxCount];
};

struct LoginMsg {  // 2007
    char user[kLoginUserSize];
    char passwd[kLoginPasswdSize];
};

struct ProxyRegister {  // 3001
    char ownId[kIdSize];
    uint32_t ownMsgid;
    char peerId[kIdSize];
    uint32_t peerMsgid;
};

bool BuildHandshake(uint16_t id, uint32_t msgid, const char* srcUuid, vor::ByteBuffer& out);
// 2001 in answer to a 2000: the handshake as it came, with its length (cut to what
// out can hold), rewritten with the replier's msgid and id.
bool BuildHandshakeReply(std::span<const uint8_t> handshake, uint32_t msgid, const char* srcUuid,
                         vor::ByteBuffer& out);
bool BuildData(uint16_t dtype, const uint8_t* data, size_t n, vor::ByteBuffer& out);  // n <= 1400
// A piece (data of n bytes) or, with index == count and no data, a query.
bool BuildPiece(uint16_t setId, uint8_t count, uint8_t index, uint16_t dtype, uint16_t ext, uint32_t total,
                const uint8_t* data, size_t n, vor::ByteBuffer& out);
bool BuildPieceAck(const PieceAck& a, vor::ByteBuffer& out);
// User at most 31 and password at most 35 characters.
bool BuildLogin(const char* user, const char* passwd, vor::ByteBuffer& out);
bool BuildLoginResult(int32_t ret, vor::ByteBuffer& out);
bool BuildProxyRegister(const ProxyRegister& r, vor::ByteBuffer& out);

bool ReadHandshake(std::span<const uint8_t> d, Handshake* out);
bool ReadData(std::span<const uint8_t> d, DataMsg* out);
bool ReadPiece(std::span<const uint8_t> d, PieceMsg* out);
bool ReadPieceAck(std::span<const uint8_t> d, PieceAck* out);
bool ReadLogin(std::span<const uint8_t> d, LoginMsg* out);
bool ReadLoginResult(std::span<const uint8_t> d, int32_t* ret);
bool ReadProxyRegister(std::span<const uint8_t> d, ProxyRegister* out);

}  // namespace p2p
