/*
 * Builds OWSP requests into fixed arrays, cuts received bytes into packets and items, and handles
 * the texts and bytes of two address look-ups. On the receive path, CutPacket measures the packet
 * at the front of the buffer, NextItem steps through its items, and the Read functions copy fields
 * out of an item's value. After a Bad cut the caller drops a byte and uses FindPacketHead to get
 * back in step. Packet lengths are big-endian, while the packet word and the item fields wider
 * than a byte are little-endian. The one shared state is the installed host resolver, guarded by a
 * mutex.
 */
#include "VORudero/AllStreamParser/owsp/Owsp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace owsp {
namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Packet head: big-endian length of what follows, then the packet word.
void putHead(uint8_t* p, uint32_t length, uint32_t word) {
    putBe32(p, length);
    putLe32(p + 4, word);
}

// The length 16 counts the packet word (4), the item header (4) and the value (8), which with the
// length field makes the 20 bytes. Bytes 18 and 19 stay zero from the initialisation.
CommandPacket commandPacket(uint16_t type, uint32_t first, int a, int b) {
    CommandPacket out{};
    putHead(out.data(), 16, 0);
    putLe16(out.data() + 8, type);
    putLe16(out.data() + 10, 8);
    putLe32(out.data() + 12, first);
    out[16] = static_cast<uint8_t>(a);
    out[17] = static_cast<uint8_t>(b);
    return out;
}

std::mutex g_resolverMutex;
// Built on first use, so it does not depend on the order in which static objects are initialised.
// Callers hold g_resolverMutex while they touch it.
HostResolver& resolver() {
    static HostResolver r;
    return r;
}

bool parseNumber(std::string_view text, uint32_t* out) {
    if (text.empty() || text.size() > 16) return false;
    // strtoull needs a terminated text, which a string_view does not promise, hence the copy with
    // room for a zero.
    char buf[17] = {};
    std::memcpy(buf, text.data(), text.size());
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(buf, &end, 0);
    // The end pointer must reach the last character, so "12z" fails. A leading sign is refused
    // because strtoull would accept it and wrap a negative number.
    if (end != buf + text.size() || errno != 0 || v > 0xFFFFFFFFull || buf[0] == '-' || buf[0] == '+') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool BuildLogin(std::string_view user, std::string_view password, int channel, LoginPacket* out) {
    if (user.size() > kMaxUser || password.size() > kMaxPassword || out == nullptr) return false;
    LoginPacket& b = *out;
    b.fill(0);
    // 72 is the packet word (4), the version item (4 + 4) and the login item (4 + 56); with the
    // length field that fills the 76 bytes.
    putHead(b.data(), 72, 1);
    putLe16(b.data() + 8, ITEM_VERSION);
    putLe16(b.data() + 10, 4);
    putLe16(b.data() + 12, 4);
    putLe16(b.data() + 14, 4);
    putLe16(b.data() + 16, ITEM_LOGIN);
    putLe16(b.data() + 18, 56);
    uint8_t* v = b.data() + 20;
    std::memcpy(v, user.data(), user.size());            // 32-byte field
    std::memcpy(v + 32, password.data(), password.size()); // 16-byte field
    // v+48: u32 0, byte 0, then the channel and two zero bytes.
    v[53] = static_cast<uint8_t>(channel);
    return true;
}

CommandPacket BuildPtz(int channel, int command) { return commandPacket(ITEM_PTZ, 1, channel, command); }

CommandPacket BuildChannelSwitch(int previous, int channel) {
    return commandPacket(ITEM_CHANNEL_SWITCH, 0, previous, channel);
}

// The length is held in 64 bits so that adding 4 cannot wrap: a length of 16 gives a total of 20.
// A Packet's total is at least 8, so a caller may subtract kPacketHeader from it.
Cut CutPacket(const uint8_t* p, size_t n, size_t capacity) {
    Cut c;
    if (p == nullptr || n < 4) return c;
    const uint64_t length = be32(p);
    // Tested before the wait for more bytes, since a packet larger than the buffer would be waited
    // for without end.
    if (length < 4 || length + 4 > capacity) {
        c.kind = Cut::Bad;
        return c;
    }
    if (n < length + 4) return c;
    c.kind = Cut::Packet;
    c.total = static_cast<size_t>(length + 4);
    return c;
}

size_t FindPacketHead(const uint8_t* p, size_t n, size_t capacity) {
    if (p == nullptr) return 0;
    for (size_t i = 0; i + kHeadLookahead <= n; ++i) {
        const uint64_t length = be32(p + i);
        // Here the 8 stands for the packet word and the first item's header, both counted by the
        // length. What is left bounds the item's value: a length of 16 allows 8 bytes.
        if (length < kPacketHeader || length + 4 > capacity) continue;
        const uint16_t type = le16(p + i + kPacketHeader);
        const bool known = type == ITEM_LOGIN_RESULT || type == ITEM_ALARM || type == ITEM_DEVICE_INFO ||
                           type == ITEM_FRAME_INFO || type == ITEM_FRAME_INFO_2 || IsFrameData(type);
        if (known && le16(p + i + kPacketHeader + 2) <= length - kPacketHeader) return i;
    }
    // The last 11 bytes may be the start of a head not fully received, so they are kept. With 20
    // bytes and no match the result is 9, and 9 + 12 > 20 tells the caller that nothing was found.
    return n >= kHeadLookahead ? n - (kHeadLookahead - 1) : 0;
}

// The item's value points into the caller's buffer, so it must be used before those bytes are
// consumed. On End and Overrun both *at and *out are left as they were.
Next NextItem(const uint8_t* items, size_t n, size_t* at, Item* out) {
    if (items == nullptr || *at >= n || n - *at <= kItemHeader) return Next::End;
    const uint8_t* p = items + *at;
    const uint16_t length = le16(p + 2);
    if (length > n - *at - kItemHeader) return Next::Overrun;
    out->type = le16(p);
    out->length = length;
    out->value = p + kItemHeader;
    *at += kItemHeader + length;
    return Next::Item;
}

bool ReadLoginResult(const Item& item, uint16_t* code) {
    if (item.length < 2) return false;
    *code = le16(item.value);
    return true;
}

bool ReadAlarm(const Item& item, Alarm* out) {
    // The highest byte read is v[15], hence 16; a longer value is accepted and its tail ignored.
    if (item.length < 16) return false;
    const uint8_t* v = item.value;
    out->channel = v[4];
    out->code = v[5];
    out->state = v[7];
    out->year = le16(v + 8);
    out->month = le16(v + 10);
    out->day = v[12];
    out->hour = v[13];
    out->minute = v[14];
    out->second = v[15];
    return true;
}

bool ReadDeviceChannels(const Item& item, uint8_t* channels) {
    if (item.length < 69) return false;
    *channels = item.value[68];
    return true;
}

bool ReadFrameTimeStamp(const Item& item, uint32_t* stamp) {
    // A short item leaves *stamp alone, so the parser goes on using the previous time stamp for
    // its frames.
    if (item.length < 12) return false;
    *stamp = le32(item.value + 8);
    return true;
}

// ---- DDNS ----

std::string BuildHttpRequest(std::string_view address) {
    if (address.empty() || address.size() > kAddressMax) return {};
    for (char ch : address) {
        const auto c = static_cast<unsigned char>(ch);
        // A CR or LF would end the Host line and let the address add header lines of its own.
        if (c < 0x20 || c == 0x7F) return {};
    }
    std::string r = "GET / HTTP/1.1\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\n"
                    "User-Agent: DDNS-dvr-v2.0\r\nHost: ";
    r.append(address);
    r += "\r\nConnection: Keep-Alive\r\n\r\n\r\n";
    return r.size() < kHttpBuffer ? r : std::string();
}

bool ReadHttpReply(std::string_view reply, std::string* address) {
    // The reply is a text: what follows a zero byte is not part of it.
    const size_t zero = reply.find('\0');
    if (zero != std::string_view::npos) reply = reply.substr(0, zero);
    const size_t http = reply.find("http://");
    const size_t length = reply.find("Content-Length");
    if (http == std::string_view::npos || length == std::string_view::npos) return false;
    const size_t from = http + 7;
    // This also keeps the unsigned subtractions below from wrapping.
    if (length < from + 2) return false;  // the header must end the address's text, not precede it
    const size_t cut = length - 2;
    if (cut == from || cut - from > kAddressMax) return false;
    address->assign(reply.substr(from, cut - from));
    return true;
}

bool HttpReplyComplete(std::string_view reply) {
    return reply.find("http://") != std::string_view::npos && reply.find("Content-Length") != std::string_view::npos;
}

// For example "a.b.c" gives "ddns.b.c", and a name without a dot gives just "ddns".
std::string QueryHost(std::string_view address) {
    const size_t dot = address.find('.');
    std::string host = "ddns";
    if (dot != std::string_view::npos) host.append(address.substr(dot));
    return host;
}

bool AnswerRule::parse(std::string_view text) {
    // No steps means the word passes unchanged, which is how "copy" is stored. A failed parse
    // clears the steps too, so the caller must heed the result.
    m_steps.clear();
    if (text == "copy") return true;
    if (text.empty()) return false;
    size_t at = 0;
    // With <=, a trailing comma yields one more, empty step, which the colon test refuses.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string_view step = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        const size_t colon = step.find(':');
        if (colon != 3) {
            m_steps.clear();
            return false;
        }
        const std::string_view op = step.substr(0, 3);
        uint32_t value = 0;
        if ((op != "xor" && op != "add" && op != "mul") || !parseNumber(step.substr(4), &value)) {
            m_steps.clear();
            return false;
        }
        m_steps.push_back({op[0], value});
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return true;
}

// Arithmetic is modulo 2^32 and the order matters: "add:1,mul:2" turns 5 into 12, "mul:2,add:1"
// into 11.
uint32_t AnswerRule::apply(uint32_t word) const {
    for (const Step& s : m_steps) {
        switch (s.op) {
        case 'x': word ^= s.value; break;
        case 'a': word += s.value; break;
        case 'm': word *= s.value; break;
        default: break;
        }
    }
    return word;
}

bool BuildQuery(const uint8_t* greeting, size_t greetingLength, std::string_view address, const AnswerRule& rule,
                QueryPacket* out) {
    if (address.size() > kQueryAddressMax || out == nullptr) return false;
    uint8_t g[kQueryGreeting] = {};
    if (greeting != nullptr) std::memcpy(g, greeting, greetingLength < sizeof g ? greetingLength : sizeof g);
    QueryPacket& q = *out;
    q.fill(0);
    std::memcpy(q.data(), g, 4);
    putLe32(q.data() + 4, 3);
    std::memcpy(q.data() + 12, g + 4, 4);
    // The address field runs from 32 to 95; at most 63 characters leave a zero before the answer
    // word at 96.
    std::memcpy(q.data() + 32, address.data(), address.size());
    putLe32(q.data() + 96, rule.apply(le32(g + 8)));
    return true;
}

std::string ReadQueryReply(const uint8_t* reply, size_t length) {
    uint8_t b[4] = {};
    for (size_t i = 0; i < 4; ++i)
        if (reply != nullptr && 12 + i < length) b[i] = reply[12 + i];
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

void SetHostResolver(HostResolver r) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    resolver() = std::move(r);
}

std::string MapHost(const std::string& host) {
    HostResolver r;
    {
        std::lock_guard<std::mutex> lock(g_resolverMutex);
        // The resolver is copied under the lock and called outside it, so a slow look-up holds up
        // nobody and a resolver may itself call SetHostResolver.
        r = resolver();
    }
    std::string dotted;
    if (r && r(host, &dotted)) return dotted;
    return host;
}

}  // namespace owsp
