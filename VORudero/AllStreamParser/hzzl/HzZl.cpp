/*
 * Builds the requests and takes received bytes apart, keeping no state between calls. Received
 * bytes pass through two layers: CutMessage splits a connection's stream by the length in the
 * message header, then CutFrame splits media bodies by the length in each "ZLAV" frame. When a
 * length is impossible, or a later head shows up inside an unfinished piece, the Find functions
 * give the offset to go on from; the buffers and scan positions belong to the caller. The
 * remaining functions translate codes, packed date-times and file records.
 */
#include "VORudero/AllStreamParser/hzzl/HzZl.h"

#include <algorithm>
#include <cstring>

namespace hzzl {
namespace {

// Built byte by byte, so the value may sit at any alignment, such as the one at header byte 15.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
Header header(uint8_t code) {
    Header h{};
    h[0] = code;
    return h;
}
// Channels go out counted from 1 here, so channel 0 is sent as 1; the PTZ and stream requests use
// the zero-based number instead.
uint8_t channelByte(int channel) { return static_cast<uint8_t>(channel + 1); }

}  // namespace

Bytes BuildLogin(std::string_view user, std::string_view password) {
    // Texts of at most 8 bytes each fit the header fields at 8-15 and 16-23. One longer text moves
    // both into the body, joined by "&&": a 5-byte user and a 10-byte password make a 17-byte body
    // and a 49-byte message.
    const bool shortForm = user.size() <= 8 && password.size() <= 8;
    const size_t body = shortForm ? 0 : user.size() + password.size() + 2;
    if (kHeaderSize + body > kMessageBuffer) return {};
    Bytes m(kHeaderSize + body, 0);
    m[0] = LOGIN_REQ;
    m[24] = 1;
    m[25] = 1;
    m[26] = 3;
    if (shortForm) {
        std::memcpy(m.data() + 8, user.data(), user.size());
        std::memcpy(m.data() + 16, password.data(), password.size());
    } else {
        put32(m.data() + 4, static_cast<uint32_t>(body));
        uint8_t* b = m.data() + kHeaderSize;
        std::memcpy(b, user.data(), user.size());
        b[user.size()] = '&';
        b[user.size() + 1] = '&';
        std::memcpy(b + user.size() + 2, password.data(), password.size());
    }
    return m;
}

Bytes BuildStreamRequest(int channel, int streamType) {
    if (channel < 0 || channel > 32) return {};
    const size_t body = channel < 16 ? 16 : 32;
    Bytes m(kHeaderSize + body, 0);
    m[0] = STREAM_REQ;
    put32(m.data() + 4, static_cast<uint32_t>(body));
    // The first 16 channels flag header byte 8 + channel; the next 16 reuse those bytes with
    // another value and need the 32-byte body. Channel 20 sets header byte 12 to 4 and, for a
    // non-zero stream type, body byte 20 to 1. Channel 32 has one fixed flag, and the stream type
    // changes nothing.
    if (channel < 16) {
        m[8 + channel] = 1;
        if (streamType != 0) m[kHeaderSize + channel] = static_cast<uint8_t>(streamType);
    } else if (channel < 32) {
        m[8 + (channel - 16)] = 4;
        if (streamType != 0) m[kHeaderSize + channel] = 1;
    } else {
        m[8] = 16;
    }
    return m;
}

Header BuildAlarmSubscription(int kind) {
    Header h = header(ALARM_SUBSCRIBE);
    h[8] = 2;
    h[12] = static_cast<uint8_t>(kind);
    return h;
}

Header BuildBinding(const uint8_t loginId[4], int channel) {
    Header h = header(BIND_REQ);
    // Copied in the order the login reply gave them, so byte order plays no part.
    std::memcpy(h.data() + 8, loginId, 4);
    h[12] = 1;
    h[13] = channelByte(channel);
    return h;
}

Header BuildKeepAlive() { return header(KEEPALIVE); }

Header BuildPtzStart(int channel, uint8_t deviceCode) {
    Header h = header(PTZ_REQ);
    h[8] = 0;
    h[9] = static_cast<uint8_t>(channel);
    h[10] = deviceCode;
    h[11] = 10;
    h[12] = 5;
    return h;
}

Header BuildPtzStop(int channel, uint8_t deviceCode) {
    Header h = header(PTZ_REQ);
    // Byte 8 tells a stop (1) from a start (0). The stop also names a move, which is why the
    // session remembers the last code it sent.
    h[8] = 1;
    h[9] = static_cast<uint8_t>(channel);
    h[10] = deviceCode;
    return h;
}

Header BuildSearch(int channel, const TimeInfo& from, uint8_t kindCode) {
    Header h = header(SEARCH_REQ);
    h[8] = channelByte(channel);
    put16(h.data() + 9, static_cast<uint16_t>(from.year));
    h[11] = static_cast<uint8_t>(from.month);
    h[12] = from.day;
    h[13] = from.hour;
    h[14] = from.minute;
    h[15] = from.second;
    h[16] = kindCode;
    return h;
}

Header BuildPlaybackOpen(const VideoFileInfo& file) {
    Header h = header(PLAYBACK_OPEN);
    h[8] = channelByte(file.Channel);
    return h;
}

Header BuildPlaybackStart(const VideoFileInfo& file) {
    Header h = header(PLAYBACK_START);
    h[8] = channelByte(file.Channel);
    put16(h.data() + 9, static_cast<uint16_t>(file.StartTime.year));
    h[11] = static_cast<uint8_t>(file.StartTime.month);
    h[12] = file.StartTime.day;
    h[13] = file.StartTime.hour;
    h[14] = file.StartTime.minute;
    h[15] = file.StartTime.second;
    // These two values came from bytes 16 and 17 of the file's list record and go back to the
    // device as they were.
    h[16] = static_cast<uint8_t>(file.nParam1);
    h[22] = static_cast<uint8_t>(file.nParam2);
    return h;
}

Header BuildPauseResume(bool resume, int channel) {
    Header h = header(PAUSE_RESUME);
    h[1] = resume ? 1 : 0;
    h[8] = channelByte(channel);
    return h;
}

Header BuildSeek(int channel, uint32_t position) {
    Header h = header(SEEK_REQ);
    h[8] = channelByte(channel);
    std::memset(h.data() + 9, 0xFF, 4);
    put32(h.data() + 16, position);
    return h;
}

// Device code 0 is a real move (command 9), so the stop and nothing-to-send results are negative.
int PtzDeviceCode(int cmd) {
    switch (cmd) {
    case 0: return kPtzStop;
    case 5: return 5;
    case 6: return 4;
    case 7: return 7;
    case 8: return 8;
    case 9: return 0;
    case 10: return 1;
    case 11: return 2;
    case 12: return 3;
    case 13: return 9;
    case 14: return 10;
    default: return kPtzNone;
    }
}

uint8_t SearchKindCode(int fileType) {
    switch (fileType) {
    case 2: return 3;
    case 6: return 2;
    case 7: return 1;
    default: return 0;
    }
}

int LoginFailureStatus(uint8_t result, uint8_t errorCode) {
    // The error code counts only with result 1. Result 0 would also give 3 here, so success must
    // be tested before the call.
    if (result != 1) return 3;
    switch (errorCode) {
    case 0:
    case 1: return -2;
    case 2: return -3;
    case 3: return -4;
    case 4: return -5;
    case 5: return -16;
    case 6: return -6;
    default: return 3;
    }
}

int AlarmTypeForKind(uint8_t kind) {
    switch (kind) {
    case 1: return ALARM_IO_INPUT;
    case 2: return ALARM_MOTION;
    case 4: return ALARM_VIDEO_BLIND;
    case 6: return ALARM_DISK_FULL;
    case 7: return ALARM_SD_CARD_ERROR;
    // Kinds 3 and 5 end here too, although the session subscribes to 1 through 7; ReadAlarm then
    // reports nothing for them.
    default: return -1;
    }
}

Cut CutMessage(std::span<const uint8_t> bytes, size_t capacity) {
    Cut c;
    if (bytes.size() < kHeaderSize) return c;
    c.code = bytes[0];
    c.bodyLength = le32(bytes.data() + 4);
    // Summed in 64 bits: in 32 bits an announced length of 0xFFFFFFFF plus the header would wrap
    // to 31 and pass as a short message.
    const uint64_t total = kHeaderSize + static_cast<uint64_t>(c.bodyLength);
    // Tested before the wait for more bytes, since a full buffer could never complete such a
    // message.
    if (total > capacity) {
        c.kind = Cut::Bad;
        return c;
    }
    if (bytes.size() < total) return c;
    c.kind = Cut::Message;
    c.total = static_cast<size_t>(total);
    return c;
}

size_t FindMediaHead(std::span<const uint8_t> bytes, size_t capacity) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    for (size_t i = 0; i + kMediaHeadLookahead <= n; ++i) {
        if (p[i] != LIVE_MEDIA && p[i] != PLAYBACK_MEDIA) continue;
        const uint64_t body = le32(p + i + 4);
        // A body under 4 bytes has no room for the mark compared next.
        if (body < 4 || kHeaderSize + body > capacity) continue;
        if (std::memcmp(p + i + kHeaderSize, "ZLAV", 4) == 0) return i;
    }
    // The last 35 bytes may still begin a head, so only those before them are given up: 100 bytes
    // without a head give 65. Callers tell this from a find by adding the 36-byte lookahead, as 65
    // + 36 exceeds 100.
    return n >= kMediaHeadLookahead ? n - (kMediaHeadLookahead - 1) : 0;
}

size_t FindHeadInsideMessage(std::span<const uint8_t> bytes, size_t from, size_t* next, size_t capacity) {
    *next = from;
    if (bytes.size() < kHeaderSize) return 0;
    // Skips the message's own header, which could otherwise match itself. A real find is thus at
    // least 32, leaving 0 free to mean none.
    const size_t start = std::max(from, kHeaderSize);
    if (start >= bytes.size()) return 0;
    const std::span<const uint8_t> rest = bytes.subspan(start);
    // With 200 bytes, a first look and no head, the search covers the 168 bytes from 32 and gives
    // 133, so *next becomes 165 and the last 35 bytes are looked at again.
    const size_t at = FindMediaHead(rest, capacity);
    if (at + kMediaHeadLookahead <= rest.size()) return start + at;
    *next = start + at;
    return 0;
}

LoginReply ReadLoginReply(std::span<const uint8_t> message) {
    LoginReply r;
    if (message.size() < kHeaderSize) {
        r.result = 0xFF;  // not a reply: a failure
        return r;
    }
    r.result = message[8];
    r.errorCode = message[9];
    r.channels = message[10];
    std::memcpy(r.loginId, message.data() + 16, 4);
    return r;
}

bool IsEndOfFile(std::span<const uint8_t> message) {
    // Anything shorter than a header also counts as the end.
    if (message.size() < kHeaderSize) return true;
    return le32(message.data() + 15) == 18 || le32(message.data() + 4) == 0;
}

bool ReadAlarm(std::span<const uint8_t> message, int16_t* alarmType, int16_t* channel) {
    if (message.size() < kHeaderSize + 4) return false;  // no whole channel mask
    const uint8_t state = message[8];
    if ((state != 1 && state != 2) || message[16] != 0) return false;
    const uint32_t mask = le32(message.data() + kHeaderSize);
    const int type = AlarmTypeForKind(message[12]);
    if (type < 0 || mask == 0) return false;
    // The mask is known to be non-zero, so the loop ends. A mask of 0x0C gives channel 2; the
    // higher bit is not reported.
    int bit = 0;
    while (!(mask & (1u << bit))) ++bit;
    *alarmType = static_cast<int16_t>(type);
    *channel = static_cast<int16_t>(bit);
    return true;
}

Frame CutFrame(std::span<const uint8_t> bytes, size_t capacity) {
    Frame f;
    if (bytes.size() < kFrameHeader) return f;
    const uint8_t* p = bytes.data();
    f.frameKind = p[4];
    f.length = le32(p + 12);
    f.dateTime = le32(p + 16);
    f.tick = le16(p + 20);
    f.extension = p[22];
    const uint32_t e = f.extension;
    // The minimum length keeps the payload subtraction below from wrapping; a frame of exactly 32
    // + E bytes has an empty payload.
    if ((e != 0 && e != 4 && e != 8) || f.length == 0 || f.length < kFrameHeader + kFrameTrailer + e || f.length > capacity) {
        f.kind = Frame::Bad;
        return f;
    }
    // The kind stays NeedMore, but the header fields are already filled in for the caller.
    if (bytes.size() < f.length) return f;
    f.kind = Frame::Whole;
    f.payloadOffset = kFrameHeader + e;
    // A length of 1,036 with a 4-byte extension gives a payload of 1,000 bytes at offset 28.
    f.payloadLength = f.length - e - kFrameHeader - kFrameTrailer;
    if (e == 4) f.audioCodec = p[26];
    else if (e == 8) f.audioCodec = p[30];
    return f;
}

size_t FindFrameInsideFrame(std::span<const uint8_t> bytes, size_t from, size_t* next, size_t capacity) {
    // Passes the frame's own mark at offset 0, so a result of 0 can only mean none yet.
    size_t start = std::max<size_t>(from, 4);
    for (;;) {
        const size_t q = FindMark(bytes, start);
        // The last 3 bytes may begin a mark, so the next look starts there, but never before the
        // place already reached.
        if (q == npos) {
            *next = std::max(start, bytes.size() >= 3 ? bytes.size() - 3 : 0);
            return 0;
        }
        // The mark is there but its header is not whole: the next look starts at this same mark.
        if (bytes.size() - q < kFrameHeader) {
            *next = q;
            return 0;
        }
        // NeedMore is enough: the header is plausible and its payload may still be on the way.
        if (CutFrame(bytes.subspan(q), capacity).kind != Frame::Bad) return q;
        start = q + 1;
    }
}

size_t FindMark(std::span<const uint8_t> bytes, size_t from) {
    static const uint8_t kMark[4] = {'Z', 'L', 'A', 'V'};
    // The size test comes first because the unsigned subtraction would wrap for fewer than 4
    // bytes.
    if (bytes.size() < 4 || from > bytes.size() - 4) return npos;
    auto it = std::search(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), kMark, kMark + 4);
    return it == bytes.end() ? npos : static_cast<size_t>(it - bytes.begin());
}

TimeInfo UnpackDateTime(uint32_t packed) {
    TimeInfo t{};
    // Six bits hold the years 2000 to 2063. The fields are not checked, so a month of 0 or 15
    // comes through as it is.
    t.year = static_cast<int16_t>((packed >> 26) + 2000);
    t.month = static_cast<int16_t>((packed >> 22) & 0x0F);
    t.day = static_cast<uint8_t>((packed >> 17) & 0x1F);
    t.hour = static_cast<uint8_t>((packed >> 12) & 0x1F);
    t.minute = static_cast<uint8_t>((packed >> 6) & 0x3F);
    t.second = static_cast<uint8_t>(packed & 0x3F);
    return t;
}

uint32_t PackDateTime(const TimeInfo& t) {
    // Each field is masked to its width so that it cannot spill into its neighbour; the year 2064
    // would pack as 2000.
    return (static_cast<uint32_t>(t.year - 2000) & 0x3F) << 26 | (static_cast<uint32_t>(t.month) & 0x0F) << 22 |
           (static_cast<uint32_t>(t.day) & 0x1F) << 17 | (static_cast<uint32_t>(t.hour) & 0x1F) << 12 |
           (static_cast<uint32_t>(t.minute) & 0x3F) << 6 | (static_cast<uint32_t>(t.second) & 0x3F);
}

uint32_t SecondsOfDay(uint32_t packed) {
    const TimeInfo t = UnpackDateTime(packed);
    return t.hour * 3600u + t.minute * 60u + t.second;
}

int64_t Seconds(const TimeInfo& t) { return t.day * 86400LL + t.hour * 3600LL + t.minute * 60LL + t.second; }

void ReadFileRecord(const uint8_t* record, int channel, VideoFileInfo* out) {
    out->StartTime = UnpackDateTime(le32(record));
    out->EndTime = UnpackDateTime(le32(record + 4));
    // The product is 32-bit; SeekPosition divides the factor of 1,000 out again.
    out->nFileSize = le32(record + 8) * 1000u;
    out->nParam1 = record[16];
    out->nParam2 = record[17];
    out->nFileType = record[18] != 0 ? 2 : 1;
    out->Channel = static_cast<int16_t>(channel);
}

uint32_t SeekPosition(const VideoFileInfo& file, const TimeInfo& target) {
    const int64_t span = Seconds(file.EndTime) - Seconds(file.StartTime);
    if (span <= 0) return 0;
    const int64_t offset = std::clamp<int64_t>(Seconds(target) - Seconds(file.StartTime), 0, span);
    // Dividing first keeps the product within 32 bits, since the offset never exceeds the span. A
    // size of 7,200,000 over 3,600 seconds with offset 1,800 gives 2,000 x 1,800 / 1,000 = 3,600.
    return file.nFileSize / static_cast<uint32_t>(span) * static_cast<uint32_t>(offset) / 1000u;
}

int PacingSleepMs(int tickDifference) {
    // A difference of 40 sleeps 30 ms. Differences up to 10 or from 1,000 on, including the
    // negative one when the 16-bit tick wraps, fall back to 35 ms.
    return tickDifference > 10 && tickDifference < 1000 ? tickDifference - 10 : 35;
}

}  // namespace hzzl
