/*
 * Turns JSON values and session data into DVRIP request bytes and takes the device's byte stream
 * apart again. A request is written as text, then wrapped in a header with its length, in
 * little-endian order. On the way in, the cutters look at the front of a caller's buffer and
 * consume nothing, so the caller adds bytes and asks again on NeedMore, and removes what was used.
 * Reply text becomes a JSON tree whose members are picked by position and read by functions that
 * return a default instead of an error. No state is kept between calls.
 */
#include "Dvrip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// overflow when shifted by 24.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void writeString(std::string& out, const char* b, const char* e) {
    out += '"';
    for (const char* p = b; p != e; ++p) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be negative, pass the test below 0x20
        // and be escaped by mistake.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);  // other bytes, UTF-8 included, go out as they are
            }
        }
    }
    out += '"';
}

// Appends recursively to one string. An empty array comes out as "[  ]" and an empty object as "{
// }", with two spaces, since the opening and closing pieces each bring their own.
void writeValue(std::string& out, const Json::Value& v) {
    char num[64];
    switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue:
        std::snprintf(num, sizeof num, "%lld", static_cast<long long>(v.asLargestInt()));
        out += num;
        break;
    case Json::uintValue:
        std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(v.asLargestUInt()));
        out += num;
        break;
    case Json::realValue:
        // A whole number loses its fraction mark here: 2.0 is written as 2 and reads back as an
        // integer.
        std::snprintf(num, sizeof num, "%.16g", v.asDouble());
        out += num;
        break;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
        const char* b = nullptr;
        const char* e = nullptr;
        if (v.getString(&b, &e)) writeString(out, b, e);
        else out += "\"\"";
        break;
    }
    case Json::arrayValue: {
        out += "[ ";
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            writeValue(out, v[i]);
        }
        out += " ]";
        break;
    }
    case Json::objectValue: {
        std::vector<std::string> names = v.getMemberNames();
        // Byte order (char_traits compares as unsigned char), whatever the insertion order.
        std::sort(names.begin(), names.end());
        out += "{ ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            writeString(out, names[i].data(), names[i].data() + names[i].size());
            out += " : ";
            writeValue(out, v[names[i]]);
        }
        out += " }";
        break;
    }
    }
}

}  // namespace

std::string WriteDvripText(const Json::Value& value) {
    std::string out;
    writeValue(out, value);
    // ReadText and ReadName take this line feed off again with pop_back, so it must stay exactly
    // one character.
    out += '\n';
    return out;
}

void FormatDvripTime(const TimeInfo& t, char out[20]) {
    char buf[64];
    // Fields outside their usual range widen the text, so it is formatted in a roomier buffer
    // first. Month 100 gives 20 characters, of which 19 are copied, and the last byte of out stays
    // zero.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::memset(out, 0, 20);
    std::memcpy(out, buf, std::min<size_t>(std::strlen(buf), 19));
}

std::string FormatDvripTime(const TimeInfo& t) {
    char out[20];
    FormatDvripTime(t, out);
    return out;
}

namespace dvrip {

// Bytes not set here stay zero from the initialiser. The ids go in lowest byte first: message 1000
// (0x03E8) becomes E8 03 at offsets 14 and 15.
std::array<uint8_t, 16> BuildHeader(int32_t sessionId, uint16_t messageId) {
    std::array<uint8_t, 16> h{};
    h[0] = 0xFF;
    const uint32_t sid = static_cast<uint32_t>(sessionId);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(sid >> (8 * i));
    h[14] = static_cast<uint8_t>(messageId);
    h[15] = static_cast<uint8_t>(messageId >> 8);
    return h;
}

std::vector<uint8_t> BuildMessage(int32_t sessionId, uint16_t messageId, const std::string& text) {
    std::vector<uint8_t> m(kHeaderSize + text.size());
    const auto h = BuildHeader(sessionId, messageId);
    std::memcpy(m.data(), h.data(), h.size());
    // The length counts the text alone, without the 20 header bytes, and no zero byte is added
    // after the text.
    const uint32_t n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<uint8_t>(n >> (8 * i));
    std::memcpy(m.data() + kHeaderSize, text.data(), text.size());
    return m;
}

std::string SessionIdPlain(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(id));
    return b;
}

std::string SessionIdPadded(int32_t id) {
    // The leading zeros depend on the size of the id, which gives eight digits for 0 to 65535: 10
    // becomes 0x0000000a and 4096 becomes 0x00001000.
    const char* format = id <= 15 ? "0x0000000%x" : id <= 255 ? "0x000000%x" : id <= 4095 ? "0x00000%x" : "0x0000%x";
    char b[24];
    std::snprintf(b, sizeof b, format, static_cast<unsigned>(id));
    return b;
}

Cut CutMessage(const uint8_t* p, size_t n, size_t capacity) {
    Cut c;
    if (n < kHeaderSize) return c;
    c.payloadLength = le32(p + 16);
    c.messageId = le16(p + 14);
    // Added in 64 bits, because an announced length near 0xFFFFFFFF would wrap round in 32 bits
    // and look small.
    const uint64_t total = uint64_t(kHeaderSize) + c.payloadLength;
    // Tested before the wait for more bytes: a message larger than the buffer would otherwise keep
    // the caller at NeedMore for good. With the default capacity the largest payload is 524288 -
    // 20 = 524268 bytes.
    if (total > capacity) {
        c.kind = Cut::Bad;
        return c;
    }
    if (n < total) return c;
    c.kind = Cut::Message;
    c.total = static_cast<size_t>(total);
    return c;
}

Unit CutUnit(const uint8_t* p, size_t n) {
    Unit u;
    // The longer headers are read up to byte 15, so 16 bytes are asked for before the kind is
    // known, even though audio and P-frame headers have only 8.
    if (n < 16) return u;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        u.kind = Unit::Loss;
        return u;
    }
    // Kept apart from u.kind until the whole payload is there. An I-frame announcing 1000 bytes
    // stays NeedMore until 1016 are buffered.
    Unit::Kind kind;
    switch (p[3]) {
    case 0xFA:
        kind = Unit::Audio;
        u.headerSize = 8;
        u.payloadLength = le16(p + 6);
        break;
    case 0xFC:
        kind = Unit::IFrame;
        u.headerSize = 16;
        u.dateTime = le32(p + 8);
        u.payloadLength = le32(p + 12);
        break;
    case 0xFD:
        kind = Unit::PFrame;
        u.headerSize = 8;
        u.payloadLength = le32(p + 4);
        break;
    case 0xFE:
        kind = Unit::Other;
        u.headerSize = 16;
        u.payloadLength = le32(p + 12);
        break;
    default:
        u.kind = Unit::UnknownKind;
        return u;
    }
    if (n < u.headerSize + u.payloadLength) return u;  // NeedMore, lengths filled in
    u.kind = kind;
    return u;
}

// The fields take 6, 4, 5, 5, 6 and 6 bits from the top, so years run from 2000 to 2063.
// 0x60DEA51E unpacks to 2024-03-15 10:20:30. Values are not checked: a month of 15 passes through.
void UnpackFrameDateTime(uint32_t packed, TimeInfo* out) {
    out->year = static_cast<int16_t>(2000 + (packed >> 26));
    out->month = static_cast<int16_t>((packed >> 22) & 0x0F);
    out->day = static_cast<uint8_t>((packed >> 17) & 0x1F);
    out->hour = static_cast<uint8_t>((packed >> 12) & 0x1F);
    out->minute = static_cast<uint8_t>((packed >> 6) & 0x3F);
    out->second = static_cast<uint8_t>(packed & 0x3F);
}

bool ParseReply(const uint8_t* payload, size_t length, Json::Value* out) {
    // The text ends at its first zero byte and never runs past the payload.
    const void* z = std::memchr(payload, 0, length);
    const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - payload) : length;
    return ParseReply(std::string(reinterpret_cast<const char*>(payload), n), out);
}

// Go by the return value before using out: after an ordinary syntax error it is not cleared again,
// as it is after an exception.
bool ParseReply(const std::string& text, Json::Value* out) {
    *out = Json::Value();
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), out, &errors);
    } catch (const std::exception&) {  // nesting beyond the reader's limit
        *out = Json::Value();
        return false;
    }
}

size_t MemberCount(const Json::Value& object) { return object.isObject() ? object.size() : 0; }

// jsoncpp keeps members sorted by name, so the position ignores the order of arrival: in
// {"b":1,"a":2} position 0 is "a". The pointer leads into object and holds only while that lives
// unchanged.
const Json::Value* MemberAt(const Json::Value& object, size_t position) {
    if (!object.isObject() || position >= object.size()) return nullptr;
    const std::vector<std::string> names = object.getMemberNames();
    if (position >= names.size()) return nullptr;
    const std::string& name = names[position];
    return object.find(name.data(), name.data() + name.size());
}

// Numbers that do not fit read as 0 rather than being clamped, so 3000000000 gives 0. So do text,
// arrays and objects, even the text "12".
int ReadInt(const Json::Value* v) {
    if (v == nullptr) return 0;
    switch (v->type()) {
    case Json::intValue: {
        const Json::LargestInt i = v->asLargestInt();
        return (i >= INT32_MIN && i <= INT32_MAX) ? static_cast<int>(i) : 0;
    }
    case Json::uintValue: {
        const Json::LargestUInt u = v->asLargestUInt();
        return u < 2147483647u ? static_cast<int>(u) : 0;
    }
    case Json::realValue: {
        const double d = v->asDouble();
        // The bounds lie one beyond the int range because the cast drops the fraction:
        // 2147483647.5 still fits, and -3.9 gives -3. NaN fails both comparisons and reads as 0.
        return (d > -2147483649.0 && d < 2147483648.0) ? static_cast<int>(d) : 0;
    }
    case Json::booleanValue: return v->asBool() ? 1 : 0;
    default: return 0;
    }
}

std::string ReadText(const Json::Value* v) {
    if (v != nullptr && v->isString()) {
        const char* b = nullptr;
        const char* e = nullptr;
        return v->getString(&b, &e) ? std::string(b, e) : std::string();
    }
    std::string shown = v ? WriteDvripText(*v) : std::string("0\n");
    shown.pop_back();
    std::printf("Value::asCString:%s failed!\n", shown.c_str());
    return {};
}

std::string ReadName(const Json::Value* v) {
    // A missing member gives "0", while a member that is present but null gives an empty name.
    if (v == nullptr) return "0";
    switch (v->type()) {
    case Json::nullValue: return {};
    case Json::stringValue: return ReadText(v);
    case Json::booleanValue: return v->asBool() ? "true" : "false";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
        std::string s = WriteDvripText(*v);
        s.pop_back();
        return s;
    }
    default: return {};
    }
}

// Separators are not looked at, only positions, and a field ends at its first non-digit. "2024-05"
// gives year 2024, month 5 and zeros for the rest. The field widths cap values at 9999 and 99, so
// the narrowing casts lose nothing.
TimeInfo ParseTimeText(const std::string& text) {
    auto field = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len && i < text.size(); ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') break;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    TimeInfo t{};
    t.year = static_cast<int16_t>(field(0, 4));
    t.month = static_cast<int16_t>(field(5, 2));
    t.day = static_cast<uint8_t>(field(8, 2));
    t.hour = static_cast<uint8_t>(field(11, 2));
    t.minute = static_cast<uint8_t>(field(14, 2));
    t.second = static_cast<uint8_t>(field(17, 2));
    return t;
}

}  // namespace dvrip
