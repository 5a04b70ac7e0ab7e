#pragma once
// OWSP wire format: length-prefixed packets of TLV items, the requests we send,
// cutting a byte stream into packets and items, reading the items we use, and
// the two DDNS look-ups (an HTTP request and a small binary query). Pure
// functions over byte spans; sockets and threads stay in OwspParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace owsp {

constexpr size_t kStreamBufferSize = 512 * 1024;  // stream buffer of a session
constexpr size_t kRecvChunk = 10240;              // one poll-receive
constexpr size_t kPacketHeader = 8;               // length + packet word
constexpr size_t kItemHeader = 4;                 // type + value length

// Longest texts the login item holds with their terminating zero.
constexpr size_t kMaxUser = 31;
constexpr size_t kMaxPassword = 15;

enum ItemType : uint16_t {
    ITEM_VERSION = 40,
    ITEM_LOGIN = 41,
    ITEM_LOGIN_RESULT = 42,
    ITEM_PTZ = 51,
    ITEM_ALARM = 60,
    ITEM_CHANNEL_SWITCH = 64,
    ITEM_DEVICE_INFO = 70,
    ITEM_FRAME_INFO = 99,
    ITEM_KEY_FRAME = 100,
    ITEM_FRAME = 102,
    ITEM_FRAME_INFO_2 = 115,
    ITEM_KEY_FRAME_2 = 116,
    ITEM_FRAME_2 = 118,
};

// ---- requests ----

using LoginPacket = std::array<uint8_t, 76>;
using CommandPacket = std::array<uint8_t, 20>;

// Items 40 and 41 with packet word 1. False (nothing built) when the user or the
// password would not fit its field with a terminating zero.
bool BuildLogin(std::string_view user, std::string_view password, int channel, LoginPacket* out);
// Item 51: u32 1, channel, command (0 stops), u16 0.
CommandPacket BuildPtz(int channel, int command);
// Item 64: u32 0, previous channel, new channel, u16 0.
CommandPacket BuildChannelSwitch(int previous, int channel);

// ---- cutting ----

struct Cut {
    enum Kind { NeedMore, Packet, Bad } kind = NeedMore;
    size_t total = 0;  // length field + L, for Packet
};
// The packet at the front of n buffered bytes. Bad when its length is below 4
// (no packet word) or the whole packet could never fit `capacity` bytes.
Cut CutPacket(const uint8_t* p, size_t n, size_t capacity = kStreamBufferSize);

// Lost sync: the offset of the next plausible packet head (a length that fits
// `capacity`, then a first item of a type the client reads whose value fits the
// packet; the packet word is not looked at). When there is none, the bytes that
// can no longer begin one.
constexpr size_t kHeadLookahead = kPacketHeader + kItemHeader;
size_t FindPacketHead(const uint8_t* p, size_t n, size_t capacity = kStreamBufferSize);

struct Item {
    uint16_t type = 0;
    uint16_t length = 0;
    const uint8_t* value = nullptr;
};
enum class Next { Item, End, Overrun };
// The item at *at in the TLV area of n bytes; advances *at past it. End when no
// more than 4 bytes remain; Overrun when the value runs past the area (the rest
// of the area is then not read).
Next NextItem(const uint8_t* items, size_t n, size_t* at, Item* out);

// ---- items read (false when the value is too short to hold the fields) ----

bool ReadLoginResult(const Item& item, uint16_t* code);
struct Alarm {
    uint8_t channel = 0;
    uint8_t code = 0;
    uint8_t state = 0;
    uint16_t year = 0, month = 0;
    uint8_t day = 0, hour = 0, minute = 0, second = 0;
};
bool ReadAlarm(const Item& item, Alarm* out);
bool ReadDeviceChannels(const Item& item, uint8_t* channels);
bool ReadFrameTimeStamp(const Item& item, uint32_t* stamp);
inline bool IsFrameData(uint16_t type) {
    return type == ITEM_KEY_FRAME || type == ITEM_FRAME || type == ITEM_KEY_FRAME_2 || type == ITEM_FRAME_2;
}
inline bool IsKeyFrame(uint16_t type) { return type == ITEM_KEY_FRAME || type == ITEM_KEY_FRAME_2; }

// ---- DDNS look-ups ----

constexpr size_t kHttpBuffer = 1024;
constexpr size_t kQueryGreeting = 12;  // bytes of the greeting the query uses
constexpr size_t kQuerySize = 112;
constexpr size_t kQueryReply = 288;
constexpr size_t kQueryAddressMax = 63;
constexpr size_t kAddressMax = 255;    // resolved address text without its zero

// The request of the HTTP service; empty when the address cannot stand in a
// "Host:" line (CR, LF or another control character, or too long for the request).
std::string BuildHttpRequest(std::string_view address);
// The address in an HTTP reply: the text after the first "http://" up to the line
// break in front of the first "Content-Length". False when either is missing, the
// header does not come after the address, or the text is empty or over 255 characters.
bool ReadHttpReply(std::string_view reply, std::string* address);
// True once the reply holds everything ReadHttpReply looks for.
bool HttpReplyComplete(std::string_view reply);

// The query host: "ddns" and the address from its first '.' on.
std::string QueryHost(std::string_view address);

// How the query's answer word follows from greeting bytes 8..11 (read
// little-endian): steps "xor:N", "add:N" or "mul:N" (N decimal or 0x hex),
// separated by commas, applied in order; "copy" takes the word unchanged.
class AnswerRule {
public:
    // False for an empty or malformed rule.
    bool parse(std::string_view text);
    uint32_t apply(uint32_t word) const;

private:
    struct Step {
        char op;
        uint32_t value;
    };
    std::vector<Step> m_steps;
};

using QueryPacket = std::array<uint8_t, kQuerySize>;
// The binary query from the greeting (missing bytes read as 0) and the address.
// False when the address is over 63 characters.
bool BuildQuery(const uint8_t* greeting, size_t greetingLength, std::string_view address, const AnswerRule& rule,
                QueryPacket* out);
// "%d.%d.%d.%d" of reply bytes 12..15; missing bytes read as 0.
std::string ReadQueryReply(const uint8_t* reply, size_t length);

// Name look-up used for every OWSP connection. Tests install a resolver so their
// DDNS names reach loopback; it writes a dotted address and returns true for the
// names it knows. Null restores the system's resolver.
using HostResolver = std::function<bool(const std::string& name, std::string* dotted)>;
void SetHostResolver(HostResolver resolver);
// The host to connect to: the resolver's answer for a name it knows, else the name.
std::string MapHost(const std::string& host);

}  // namespace owsp
