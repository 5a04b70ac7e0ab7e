/*
 * Cuts the byte streams of a DVRIP device into messages, media units and parsed replies, and
 * builds the packets and texts sent to it. CommandReader hands each whole message to a callback.
 * MediaReader takes the claim's answer, searches for media sync, then joins message payloads in a
 * second buffer and cuts units from that for its sink. The cutting functions hold no state and
 * report when more bytes are needed, so a reader consumes just what was cut or skipped and keeps
 * the rest for its next call. Members of JSON replies are picked by position, and a missing one
 * reads as a default instead of an error.
 */
#include "VORudero/AllStreamParser/dvrip/Dvrip.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Log.h"
#include "VORudero/AllStreamParser/StatusCodes.h"

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Relaxed order is enough because only the flag itself is read; a stop seen late costs some more
// turns of the loop.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// A whole decimal number, blanks allowed around it.
bool parseDecimal(const char* text, long* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // No digits at all leave end at text. strtol sets errno on overflow but does not clear it on
    // success, hence the reset above.
    if (end == text || errno != 0) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // Trailing text refuses the number: "80 " gives 80, while "80a" fails and leaves *out
    // untouched.
    if (*end != 0) return false;
    *out = v;
    return true;
}

void writeString(std::string& out, const char* b, const char* e) {
    out += '"';
    for (const char* p = b; p != e; ++p) {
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

// Recurses through arrays and objects, appending to one string. The blanks belong to the layout:
// an empty array comes out as brackets with two blanks between them.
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
        // A whole number loses its decimal point here: 2.0 is written as 2 and reads back as an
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
    // ReadText() and ReadName() take exactly one character off the end for this newline, so the
    // three must change together.
    out += '\n';
    return out;
}

void FormatDvripTime(const TimeInfo& t, char out[20]) {
    char buf[64];
    // Printed into a larger buffer first, because a field may be wider than its format: year 12024
    // makes 20 characters, and the copy below drops the last digit of the seconds to keep the
    // closing zero.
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

// The length field is left 0, which announces an empty payload; BuildMessage() fills it in.
// Numbers go low byte first, so message id 1000 (0x03E8) is stored as E8 03.
std::array<uint8_t, 16> BuildHeader(int32_t sessionId, uint16_t messageId) {
    std::array<uint8_t, 16> h{};
    h[kMarkOffset] = kHeaderMark;
    h[kVersionOffset] = kClientVersion;
    const uint32_t sid = static_cast<uint32_t>(sessionId);
    for (int i = 0; i < 4; ++i) h[kSessionIdOffset + i] = static_cast<uint8_t>(sid >> (8 * i));
    h[kMessageIdOffset] = static_cast<uint8_t>(messageId);
    h[kMessageIdOffset + 1] = static_cast<uint8_t>(messageId >> 8);
    return h;
}

std::vector<uint8_t> BuildMessage(int32_t sessionId, uint16_t messageId, const std::string& text) {
    std::vector<uint8_t> m(kHeaderSize + text.size());
    const auto h = BuildHeader(sessionId, messageId);
    std::memcpy(m.data(), h.data(), h.size());
    // The length counts the text alone, without the header, which is how CutMessage() reads it
    // back; no terminating zero is sent.
    const uint32_t n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) m[kLengthOffset + i] = static_cast<uint8_t>(n >> (8 * i));
    std::memcpy(m.data() + kHeaderSize, text.data(), text.size());
    return m;
}

std::string SessionIdPlain(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(id));
    return b;
}

std::string SessionIdPadded(int32_t id) {
    // The zeros are picked by the size of the id: 10 gives 0x0000000a, 255 gives 0x000000ff and
    // 4096 gives 0x00001000, eight digits for ids from 0 to 65535.
    const char* format = id <= 15 ? "0x0000000%x" : id <= 255 ? "0x000000%x" : id <= 4095 ? "0x00000%x" : "0x0000%x";
    char b[24];
    std::snprintf(b, sizeof b, format, static_cast<unsigned>(id));
    return b;
}

Header ReadHeader(const uint8_t* p) {
    Header h;
    h.mark = p[kMarkOffset];
    h.version = p[kVersionOffset];
    h.sessionId = static_cast<int32_t>(le32(p + kSessionIdOffset));
    h.messageId = le16(p + kMessageIdOffset);
    h.payloadLength = le32(p + kLengthOffset);
    return h;
}

Cut CutMessage(const uint8_t* p, size_t n, size_t capacity) {
    Cut c;
    if (n < kHeaderSize) return c;
    c.header = ReadHeader(p);
    c.payloadLength = c.header.payloadLength;
    c.messageId = c.header.messageId;
    // Added in 64 bits: a length near 0xFFFFFFFF would wrap to a small total in 32 bits and pass
    // the capacity test.
    const uint64_t total = uint64_t(kHeaderSize) + c.payloadLength;
    // Tested before the wait for more bytes, since a message larger than the buffer could never
    // become complete and the reader would wait for ever.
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
    // The fields read below reach up to byte 15, so the lookahead must not be less than 16 bytes.
    if (n < kUnitLookahead) return u;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        u.kind = Unit::Loss;
        return u;
    }
    // Held apart from u.kind until the whole unit is there. The lengths are filled in even while
    // bytes are missing, so that InputPayload() can refuse a unit its buffer can never hold.
    Unit::Kind kind;
    switch (p[3]) {
    case kUnitAudio:
        kind = Unit::Audio;
        u.headerSize = kAudioHeaderSize;
        u.payloadLength = le16(p + 6);
        break;
    case kUnitIFrame:
        kind = Unit::IFrame;
        u.headerSize = kIFrameHeaderSize;
        u.dateTime = le32(p + 8);
        u.payloadLength = le32(p + 12);
        break;
    case kUnitPFrame:
        kind = Unit::PFrame;
        u.headerSize = kPFrameHeaderSize;
        u.payloadLength = le32(p + 4);
        break;
    case kUnitOther:
        kind = Unit::Other;
        u.headerSize = kOtherHeaderSize;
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

size_t SkipToHeaderMark(const uint8_t* p, size_t n) {
    // Without a match the result is n - 1, not n: the last byte may be a mark whose version byte
    // has yet to come. A match leaves at least two bytes, which is how CommandReader tells the
    // cases apart.
    size_t i = 0;
    while (i + 1 < n && !(p[i] == kHeaderMark && p[i + 1] == kDeviceVersion)) ++i;
    return i;
}

size_t FindMediaSync(const uint8_t* p, size_t n, bool* found) {
    *found = false;
    for (size_t i = 0; i + kSyncLength <= n; ++i) {
        const uint8_t* q = p + i;
        // Mark and version are only two bytes and may turn up inside a payload by chance; asking
        // for a start code as well makes a false sync less likely.
        if (q[kMarkOffset] == kHeaderMark && q[kVersionOffset] == kDeviceVersion && q[kSyncStartCodeOffset] == 0 &&
            q[kSyncStartCodeOffset + 1] == 0 && q[kSyncStartCodeOffset + 2] == 1) {
            *found = true;
            return i;
        }
    }
    // Keep the tail that might still begin one once more bytes come.
    return n >= kSyncLength ? n - (kSyncLength - 1) : 0;
}

size_t FindUnitMark(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const uint8_t k = p[i + 3];
        if (k == kUnitAudio || k == kUnitIFrame || k == kUnitPFrame || k == kUnitOther) return i;
    }
    // The last three bytes may be the start of a mark and stay held. The caller sees that nothing
    // was found because fewer than four bytes remain from this position.
    return n >= 3 ? n - 3 : 0;
}

// ---- command connection ----

void CommandReader::Input(const uint8_t* bytes, size_t n, const MessageFn& onMessage, const std::atomic<bool>* stop) {
    if (bytes == nullptr || n == 0) return;
    size_t off = 0;
    while (off < n && !stopped(stop)) {
        // The buffer may take only part of the input; the outer loop cuts what is held to make
        // room and then comes back for the rest.
        const size_t k = m_buf.appendSome(bytes + off, n - off);
        off += k;
        const uint8_t* b = m_buf.data();
        const size_t size = m_buf.size();
        size_t at = 0;
        while (size - at >= kHeaderSize && !stopped(stop)) {
            if (m_resync) {
                at += SkipToHeaderMark(b + at, size - at);
                // Nothing found yet: m_resync stays set, so the next bytes continue the search
                // from the one byte kept.
                if (size - at < 2) break;
                m_resync = false;
                continue;
            }
            const Cut c = CutMessage(b + at, size - at, m_buf.capacity());
            if (c.kind == Cut::Bad) {
                // No buffer holds that: not a real header. Look for the next one.
                at += 1;
                // The step of one byte above matters: without it the search would stop at the same
                // header again.
                m_resync = true;
                continue;
            }
            if (c.kind == Cut::NeedMore) break;
            // The payload pointer looks into m_buf and is good only during the callback. Calling
            // Input() or Clear() on this reader from there would leave b and size stale.
            onMessage(c, b + at + kHeaderSize);
            at += c.total;
        }
        m_buf.consume(at);
        if (k == 0 && at == 0) m_buf.clear();  // cannot happen with bounded lengths; never spin
    }
}

void CommandReader::Clear() {
    m_buf.clear();
    // Left set, this would make the next stream begin with a search instead of a header at its
    // first byte.
    m_resync = false;
}

// ---- media connection ----

void MediaReader::Reset() {
    // Back to the start of a connection, where the claim's answer comes first and is cut by its
    // own length. The counts of framing errors and lost syncs run on.
    m_messages.clear();
    m_units.clear();
    m_claimAnswered = false;
    m_inSync = false;
    m_answerIsNextChunk = false;
    m_unitLost = false;
}

void MediaReader::framingError() {
    VOR_LOG_WARN("data parser error,reset and restart\t数据解析出现异常，重置后重新开始");
    m_messages.clear();
    // A unit begun before the break would swallow the first unit after it.
    m_units.clear();
    m_unitLost = false;
    m_claimAnswered = false;
    m_inSync = false;
    // The next bytes start anywhere in the stream: the next chunk is taken as the
    // answer and dropped whole, not cut by a length read from the middle of a message.
    m_answerIsNextChunk = true;
    ++m_framingErrors;
}

void MediaReader::Input(const uint8_t* chunk, size_t n, MediaSink& sink, const std::atomic<bool>* stop) {
    // Asked once per chunk: the chatter lines below cost more than the cutting
    // when nobody reads them.
    m_chatter = vor::LogEnabled(vor::LogLevel::Debug);
    if (m_chatter) VOR_LOG_DEBUG("InputFrameData");
    if (chunk == nullptr || n == 0) return;
    size_t off = 0;
    while (off < n && !stopped(stop)) {
        const size_t k = m_messages.appendSome(chunk + off, n - off);
        off += k;
        const size_t before = m_messages.size();
        cutMessages(sink, stop);
        if (k == 0 && m_messages.size() == before) m_messages.clear();  // never spin
    }
}

// The claim's answer first, then sync, then media messages.
void MediaReader::cutMessages(MediaSink& sink, const std::atomic<bool>* stop) {
    const uint8_t* b = m_messages.data();
    const size_t size = m_messages.size();
    if (!m_claimAnswered && m_answerIsNextChunk) {
        // Only the message id is taken from this chunk; its announced length is ignored. A chunk
        // too short to hold an id is dropped without telling the sink.
        if (size >= kMessageIdOffset + 2) sink.OnClaimAnswer(le16(b + kMessageIdOffset));
        m_answerIsNextChunk = false;
        m_claimAnswered = true;
        m_messages.clear();
        return;
    }
    size_t at = 0;
    if (!m_claimAnswered) {
        if (size < kHeaderSize) return;
        const Cut c = CutMessage(b, size, m_messages.capacity());
        if (c.kind == Cut::NeedMore) return;
        m_claimAnswered = true;
        sink.OnClaimAnswer(c.messageId);
        // An answer with an impossible length gives no place to continue from, so everything held
        // is dropped and the sync search starts with the next bytes.
        at = c.kind == Cut::Message ? c.total : size;
    }
    while (!stopped(stop)) {
        if (!m_inSync) {
            bool found = false;
            at += FindMediaSync(b + at, size - at, &found);
            m_inSync = found;
            if (!found) break;
        }
        if (size - at < kHeaderSize) break;
        const uint8_t* p = b + at;
        // In sync, each message starts exactly where the last one ended, so other bytes here mean
        // that the position in the stream has slipped.
        if (p[kMarkOffset] != kHeaderMark || p[kVersionOffset] != kDeviceVersion) {
            // This empties m_messages, so b, p and at no longer describe it; the return must skip
            // the consume() at the end.
            framingError();
            return;
        }
        const Cut c = CutMessage(p, size - at, m_messages.capacity());
        if (c.kind == Cut::Bad) {
            // A length no buffer holds is no message's: sync is lost. Go on at the
            // next media header instead of waiting for or skipping that many bytes.
            VOR_LOG_WARN("DVRIP: media message of %u bytes announced, on to the next header", c.payloadLength);
            ++m_lostSync;
            m_inSync = false;
            // Otherwise a half-gathered unit would be joined to payload from after the gap.
            m_units.clear();
            m_unitLost = false;
            at += 1;
            continue;
        }
        if (c.kind == Cut::NeedMore) break;
        InputPayload(p + kHeaderSize, c.payloadLength, sink, stop);
        at += c.total;
    }
    m_messages.consume(at);
}

// Units need not line up with messages: one may span several payloads, and one payload may hold
// several. The bytes therefore collect in m_units across calls, and an empty payload still makes
// one pass over what is held.
void MediaReader::InputPayload(const uint8_t* payload, size_t n, MediaSink& sink, const std::atomic<bool>* stop) {
    if (payload == nullptr && n > 0) return;
    m_chatter = vor::LogEnabled(vor::LogLevel::Debug);
    size_t off = 0;
    do {
        const size_t k = m_units.appendSome(payload + off, n - off);
        off += k;
        if (m_chatter) VOR_LOG_DEBUG("cur_unhandled_frame_data的长度是:%d", static_cast<int>(m_messages.size()));

        const size_t size = m_units.size();
        size_t at = 0;
        while (!stopped(stop)) {
            if (m_unitLost) {
                // Lost: on to the next unit mark in what is held, keeping a tail
                // that may begin one.
                const size_t skip = FindUnitMark(m_units.data() + at, size - at);
                const bool found = skip + 4 <= size - at;
                at += skip;
                if (!found) break;
                m_unitLost = false;
            }
            if (size - at < kUnitLookahead) break;
            const uint8_t* p = m_units.data() + at;
            const Unit u = CutUnit(p, size - at);
            // A unit larger than the buffer could never be completed, so it is given up like a
            // damaged one; only this case adds to m_lostSync.
            if (u.kind == Unit::Loss || u.kind == Unit::UnknownKind || u.headerSize + u.payloadLength > m_units.capacity()) {
                if (u.kind == Unit::UnknownKind) VOR_LOG_WARN("出现丢包的情况，重置帧数据数组");
                else VOR_LOG_WARN("paket loss,reset frame data \t出现丢包的情况，重置帧数据数组");
                if (u.kind != Unit::Loss && u.kind != Unit::UnknownKind) ++m_lostSync;
                // Being a member, the flag carries the search over into the next payload when no
                // further mark is held yet. The step of one byte keeps the same mark from being
                // found again.
                m_unitLost = true;
                at += 1;
                continue;
            }
            if (u.kind == Unit::NeedMore) break;
            // The payload lies in m_units and is given up by the consume() below, so a sink must
            // copy what it wants to keep.
            sink.OnUnit(u, p + u.headerSize);
            at += u.headerSize + static_cast<size_t>(u.payloadLength);
        }
        m_units.consume(at);
        if (k == 0 && at == 0) m_units.clear();  // never spin
        if (m_chatter) VOR_LOG_DEBUG("本次处理后的帧数据长度为:%d", static_cast<int>(m_units.size()));
    } while (off < n && !stopped(stop));
}

// From the top: 6 bits of year since 2000, 4 of month, 5 of day, 5 of hour, 6 of minute, 6 of
// second. 0x60CA7209 gives 2024-03-05 07:08:09. Nothing is checked, so a month of 0 or 15 passes
// through.
void UnpackFrameDateTime(uint32_t packed, TimeInfo* out) {
    out->year = static_cast<int16_t>(2000 + (packed >> 26));
    out->month = static_cast<int16_t>((packed >> 22) & 0x0F);
    out->day = static_cast<uint8_t>((packed >> 17) & 0x1F);
    out->hour = static_cast<uint8_t>((packed >> 12) & 0x1F);
    out->minute = static_cast<uint8_t>((packed >> 6) & 0x3F);
    out->second = static_cast<uint8_t>(packed & 0x3F);
}

bool ParseReply(const uint8_t* payload, size_t length, Json::Value* out) {
    // The text ends at its first zero byte and never runs past the payload; an
    // empty payload may come as a null pointer, which memchr must not see.
    if (payload == nullptr || length == 0) return ParseReply(std::string(), out);
    const void* z = std::memchr(payload, 0, length);
    const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - payload) : length;
    return ParseReply(std::string(reinterpret_cast<const char*>(payload), n), out);
}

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

// An array has a size too but counts as 0 here, in step with MemberAt(), which finds nothing in
// one.
size_t MemberCount(const Json::Value& object) { return object.isObject() ? object.size() : 0; }

const Json::Value* MemberAt(const Json::Value& object, size_t position) {
    if (!object.isObject() || position >= object.size()) return nullptr;
    // jsoncpp keeps members sorted by name, so positions follow name order, not the order sent: in
    // {"b":1,"a":2} position 0 is "a". A member added to a reply can therefore shift the others.
    const std::vector<std::string> names = object.getMemberNames();
    if (position >= names.size()) return nullptr;
    const std::string& name = names[position];
    // The pointer leads into object itself and is good only while that lives unchanged.
    return object.find(name.data(), name.data() + name.size());
}

// A number too large for int gives 0, not the nearest limit, and text gives 0 even when it holds
// digits: 3000000000 and "12" both read as 0.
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
        // The cast drops the fraction, so the open bounds lie one beyond int: 2147483647.9 still
        // gives 2147483647. A NaN fails both comparisons and gives 0.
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
    // Both texts end in a newline, so there is a character to remove even for a missing value.
    shown.pop_back();
    VOR_LOG_WARN("Value::asCString:%s failed!", shown.c_str());
    return {};
}

// Numbers and booleans give their written form, where ReadText() would log and return nothing. A
// missing member gives "0", as the number 0 does, while a JSON null, an array or an object gives
// empty text.
std::string ReadName(const Json::Value* v) {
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

TimeInfo ParseTimeText(const std::string& text) {
    // Reads digits at a fixed place and stops at the first other character or the end of the text.
    // Separators are not looked at, so "2024/03/05T07:08:09" reads like the usual form, and a date
    // alone gives the time 00:00:00.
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

LoginReply ReadLoginReply(const uint8_t* payload, size_t length) {
    Json::Value root;
    // The result can go unchecked: if root is no object, MemberAt() returns null and ReadInt()
    // makes each field 0.
    ParseReply(payload, length, &root);
    LoginReply r;
    r.aliveSeconds = ReadInt(MemberAt(root, kLoginAlivePosition));
    r.channels = ReadInt(MemberAt(root, kLoginChannelsPosition));
    r.result = ReadInt(MemberAt(root, kLoginResultPosition));
    return r;
}

int KeepAliveMs(int aliveSeconds) {
    // An interval missing from the login reply arrives as 0 and takes the default, as does one
    // above the limit; 20 gives 20000.
    if (aliveSeconds <= 0 || aliveSeconds > kKeepAliveMaxSeconds) return kKeepAliveDefaultMs;
    return aliveSeconds * 1000;
}

int LoginStatus(int result) {
    switch (result) {
    case kResultOk: return Statue_CONNECTED;
    case 104:
    case 207:
    case 212: return kStatusLoginRefused;
    case 106:
    case 205: return Statue_USER_ERROR;
    case 107:
    case 204:
    case 206: return Statue_NO_RIGHT;
    case 203:
    case 214:
    case 215: return Statue_PASSWORD_ERROR;
    // Any code without a case of its own is reported as a failed connect.
    default: return Statue_CONNECT_FAIL;
    }
}

SerialReply ReadSerialReply(const uint8_t* reply, size_t n) {
    SerialReply r;
    if (reply == nullptr || n < kLookupHeaderSize || be32(reply + kLookupAnswerOffset) == 0) {
        r.result = SerialReply::NoAnswer;
        return r;
    }
    const uint8_t* t = reply + kLookupHeaderSize;
    const size_t left = n - kLookupHeaderSize;
    const void* z = std::memchr(t, 0, left);
    std::string text(reinterpret_cast<const char*>(t), z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - t) : left);
    // std::string::replace throws when its position lies past the end, so this test must stay
    // ahead of it. A text that ends inside the replaced part is fine, as the length is then cut to
    // fit.
    if (text.size() < kLookupEncodingAt) return r;  // no declaration to read
    // Read as GB2312, so the bytes pass through unchanged.
    text.replace(kLookupEncodingAt, kLookupEncodingLength, kLookupEncoding);
    // Parsed as single-byte text whatever the declaration says (or fails to say):
    // read as UTF-8, a lead byte near the end makes the XML reader step over the
    // terminator.
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.RootElement();
    long port = -1;
    bool portOk = false;
    // The two elements are looked for exactly two levels below the root, under whichever child
    // holds them. If one occurs more than once, the last decides. Without a root the loop is
    // skipped and the reply ends as Unreadable.
    for (const TiXmlElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const char* name = c->Value();
            const char* value = c->GetText();
            if (std::strcmp(name, "DeviceIP") == 0) {
                r.haveAddress = value != nullptr;
                r.address = value ? value : "";
                VOR_LOG_INFO("DeviceIP:%s", r.address.c_str());
            } else if (std::strcmp(name, "MediaPort") == 0) {
                r.havePort = true;
                portOk = parseDecimal(value, &port);
                VOR_LOG_INFO("MobilePort:%d", portOk ? static_cast<int>(port) : 0);
            }
        }
    }
    // Judged after the loops, so an empty, non-numeric or out-of-range text such as 70000 takes
    // havePort back.
    r.havePort = r.havePort && portOk && port >= 1 && port <= 65535;
    r.port = r.havePort ? static_cast<int>(port) : 0;
    const bool addressOk = r.haveAddress && !r.address.empty() && r.address.size() <= kMaxLookupAddress;
    // One good field is not enough. The address may stay filled in beside Unreadable, so a caller
    // must go by the result.
    r.result = addressOk && r.havePort ? SerialReply::Ok : SerialReply::Unreadable;
    return r;
}

std::vector<uint8_t> BuildSerialQuery(const std::string& serial) {
    TiXmlDeclaration decl("1.0 ", "utf-8", "");
    TiXmlElement message("DeviceMessage");
    TiXmlElement* id = new TiXmlElement("DeviceID");
    // LinkEndChild() hands ownership to the parent: message frees the id element and its text when
    // it leaves scope, so neither may be deleted here. TinyXML escapes characters such as & when
    // it prints the serial.
    id->LinkEndChild(new TiXmlText(serial.c_str()));
    message.LinkEndChild(id);
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    decl.Accept(&printer);
    message.Accept(&printer);
    const std::string text = printer.CStr();

    std::vector<uint8_t> req(kLookupHeaderSize + text.size());
    // These words go high byte first, unlike the message headers above. The third counts the XML
    // text without the header: 300 is stored as 00 00 01 2C.
    const uint32_t words[4] = {kLookupFirstWord, kLookupSecondWord, static_cast<uint32_t>(text.size()), 0};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) req[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
    std::memcpy(req.data() + kLookupHeaderSize, text.data(), text.size());
    return req;
}

}  // namespace dvrip
