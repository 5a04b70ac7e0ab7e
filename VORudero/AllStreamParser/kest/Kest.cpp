/*
 * Turns requests into little-endian byte buffers and reads fields back out of received bytes, with
 * no I/O and no state of its own. Most builders start from the zeroed buffer of message(), then
 * write fields at offsets counted from the start of the header. Readers given a span check its
 * size; those given a bare pointer rely on the caller for enough bytes. For media, CutPacket sizes
 * the packet at the front, StartInsideVideoPacket tests that size against the bytes, and
 * FindStartCode gives the place to resume. What must survive between calls, such as the last PTZ
 * code, is passed in.
 */
#include "VORudero/AllStreamParser/kest/Kest.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kest {
namespace {

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, size_t at, uint32_t v) { put32(b.data() + at, v); }
// Each byte is widened before its shift; a plain int would overflow on a top byte of 0x80 or more.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A message of `length` body bytes with its header filled in.
Bytes message(uint8_t type, uint8_t cmd, uint16_t length, size_t bodyBytes) {
    // Builders rely on the zero fill for padding, string terminators and the fields they leave
    // alone.
    Bytes b(kHeaderSize + bodyBytes, 0);
    b[0] = static_cast<uint8_t>(type << 1);  // DIR 0
    b[1] = cmd;
    put16(b, 2, length);
    return b;
}

void putCredential(Bytes& b, size_t at, std::string_view text) {
    // Longer text is cut at 50 bytes without notice, and text of 50 or more leaves no terminating
    // zero in its field.
    const size_t n = std::min(text.size(), kCredentialField);
    std::memcpy(b.data() + at, text.data(), n);
}

}  // namespace

Header ReadHeader(const uint8_t* p) {
    Header h;
    h.dir = p[0] & 1;
    h.type = p[0] >> 1;
    h.cmd = p[1];
    h.length = get16(p + 2);
    return h;
}

Bytes BuildLogin(std::string_view user, std::string_view password) {
    Bytes b = message(0, LOGIN, 100, 100);
    putCredential(b, 4, user);
    putCredential(b, 4 + kCredentialField, password);
    return b;
}

Bytes BuildLogout() { return message(0, LOGOUT, 0, 0); }

Bytes BuildStartLive(int channel, uint32_t key) {
    Bytes b = message(0, START_LIVE, 142, 142);
    b[4] = static_cast<uint8_t>(channel);
    put32(b, 5, kLivePortBase + static_cast<uint32_t>(channel));
    b[9] = 1;
    // The key from the media connection's greeting fills the last four bytes, 142 to 145, and ties
    // this request to that connection.
    put32(b, 142, key);
    return b;
}

Bytes BuildStopLive(int channel, uint8_t connectId) {
    Bytes b = message(0, STOP_LIVE, 7, 7);
    put32(b, 5, kLivePortBase + static_cast<uint32_t>(channel));
    b[9] = 1;
    b[10] = connectId;
    return b;
}

Bytes BuildAlarmSubscription() { return message(0, ALARM_SUBSCRIBE, 4, 4); }
Bytes BuildAlarmUnsubscription() { return message(0, ALARM_UNSUBSCRIBE, 4, 4); }

Bytes BuildAlarmListening() {
    Bytes b = message(0, ALARM_LISTEN, 8, 8);
    put32(b, 8, 5);
    return b;
}

Bytes BuildDeviceInfoQuery() {
    Bytes b = message(2, CONFIG, 12, 12);
    b[4] = 116;
    b[5] = 2;
    put32(b, 12, 12);
    return b;
}

Bytes BuildSearch(int channel, uint32_t typeCode, uint32_t start, uint32_t end, uint32_t key) {
    Bytes b = message(0, SEARCH, 20, 20);
    put32(b, 4, static_cast<uint32_t>(channel));
    put32(b, 8, typeCode);
    put32(b, 12, start);
    put32(b, 16, end);
    put32(b, 20, key);
    return b;
}

Bytes BuildSearchEnd() { return message(0, SEARCH_END, 0, 0); }

Bytes BuildOpenPlayback(const uint8_t* name, size_t nameField, uint32_t key) {
    // n counts the terminator, and the scan stops one byte short of the field so that a full field
    // still gets one. A 5-character name gives n = 6 and a body of 11: byte 4 stays zero, the name
    // takes 5 to 9, its terminator 10 and the key 11 to 14.
    const size_t n = strnlen(reinterpret_cast<const char*>(name), nameField > 0 ? nameField - 1 : 0) + 1;
    Bytes b = message(0, PLAYBACK, static_cast<uint16_t>(n + 5), n + 5);
    std::memcpy(b.data() + 5, name, n - 1);
    put32(b, 5 + n, key);
    return b;
}

Bytes BuildStopPlayback(uint16_t playbackId) {
    // The header carries length 0 while the two id bytes follow it, so the sender must go by the
    // vector's size, 6, and not by the header.
    Bytes b = message(0, PLAYBACK, 0, 2);
    put16(b, 4, playbackId);
    return b;
}

Bytes BuildPtz(int channel, uint32_t deviceCode, uint32_t argument, uint32_t speed) {
    Bytes b = message(2, CONFIG, 32, 32);
    b[4] = 0x89;
    b[5] = 2;
    put32(b, 8, static_cast<uint32_t>(channel));
    put32(b, 12, 32);
    put32(b, 16, deviceCode);
    put32(b, 20, argument);
    put32(b, 24, speed);
    return b;
}

// The last four bytes stay zero; in the answer to a search's data request the same place holds the
// byte count that follows.
std::array<uint8_t, kDataRequestSize> BuildDataRequest(uint32_t number) {
    std::array<uint8_t, kDataRequestSize> a{};
    put32(a.data(), number);
    put32(a.data() + 4, kDataRequestMagic);
    return a;
}

// Bytes 12 to 15 stay zero: ReadControl takes that place as the data length, and a request carries
// no data.
std::array<uint8_t, kControlSize> BuildControl(uint32_t seq, uint32_t cmd, uint32_t param) {
    std::array<uint8_t, kControlSize> a{};
    put32(a.data(), seq);
    put32(a.data() + 4, cmd);
    put32(a.data() + 8, param);
    return a;
}

Control ReadControl(const uint8_t* p) { return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12)}; }

Greeting ReadGreeting(const uint8_t* p) {
    Greeting g;
    g.id = get32(p);
    // The upper half of this word is dropped. A word of 0x8005 gives seq 5 and flag 1.
    const uint32_t w = get32(p + 4);
    g.seq = static_cast<uint16_t>(w & 0x7FFF);
    g.flag = static_cast<uint8_t>((w >> 15) & 1);
    g.key = get32(p + 8);
    g.length = get16(p + 12);
    return g;
}

uint8_t ReplyResult(std::span<const uint8_t> m) {
    // An empty message, which is what a failed wait returns, gives 0 just as a refusal does, so
    // callers need only one test.
    if (m.size() < kHeaderSize + 1) return 0;
    const Header h = ReadHeader(m.data());
    return m.size() >= size_t(h.length) + kHeaderSize ? m[4] : 0;
}

StartLiveReply ReadStartLiveReply(std::span<const uint8_t> m) {
    StartLiveReply r;
    // A short reply leaves read false and the id 0, so read must be checked before the id is used.
    if (m.size() <= 10) return r;
    r.read = true;
    r.cmd = m[1];
    r.result = m[9];
    r.connectId = m[10];
    return r;
}

std::optional<OpenPlaybackReply> ReadOpenPlaybackReply(std::span<const uint8_t> m) {
    if (m.size() < kHeaderSize) return std::nullopt;
    const Header h = ReadHeader(m.data());
    if (h.cmd != PLAYBACK || m.size() < kHeaderSize + h.length) return std::nullopt;
    OpenPlaybackReply r;
    if (h.length >= 1) r.result = m[4];
    if (h.length >= 3) r.playbackId = get16(m.data() + 5);
    r.accepted = r.result == 1 && h.length >= 3;
    return r;
}

size_t CommandLength(const Header& h, uint8_t awaited, size_t answerBody) {
    // Only the awaited command can have a fixed body. While a search answer is awaited, it counts
    // as 4 + 1 = 5 bytes whatever its length field says, but an alarm arriving first with length
    // 12 is still taken as 16.
    return kHeaderSize + (h.cmd == awaited && answerBody != kByLength ? answerBody : h.length);
}

DeviceInfo ReadDeviceInfo(const uint8_t record[kDeviceInfoSize]) { return {record[127], record[126], get32(record + 108)}; }

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xC7; }

size_t FindStartCode(std::span<const uint8_t> bytes, size_t from) {
    const uint8_t* b = bytes.data();
    const size_t n = bytes.size();
    // The 01 of a start code stands two bytes on.
    for (size_t i = from; i + 4 <= n;) {
        // The scan starts at i + 2 and covers n - i - 3 bytes, so a 01 found here always has two
        // bytes before it and one after it to compare. With i = 0 and n = 4 only byte 2 is
        // examined. A start code cut off by the end is not found, so a caller must keep the last
        // three bytes.
        const void* one = std::memchr(b + i + 2, 1, n - i - 3);
        if (one == nullptr) return npos;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - b) - 2;
        if (IsStartCode(b + at)) return at;
        i = at + 1;
    }
    return npos;
}

size_t StartInsideVideoPacket(std::span<const uint8_t> bytes, const Packet& p, size_t from) {
    if (bytes.size() < kPacketHeader || (p.frameType != KEY_FRAME && p.frameType != VIDEO_FRAME)) return npos;
    // The sum is made in 64 bits because a corrupt length near the 32-bit limit could wrap a
    // narrower size. Only bytes both received and claimed are searched, so the next packet's start
    // code, right after a true length, is not mistaken for a false one.
    const uint64_t end = std::min<uint64_t>(bytes.size(), uint64_t(kPacketHeader) + p.payloadLength);
    // Skips the packet's own header, whose start code would otherwise match at once.
    if (from < kPacketHeader) from = kPacketHeader;
    if (from >= end) return npos;
    const size_t at = FindStartCode(bytes.first(static_cast<size_t>(end)), from);
    return at;
}

Packet CutPacket(std::span<const uint8_t> bytes, size_t capacity) {
    Packet p;
    if (bytes.size() < kPacketHeader) return p;
    p.frameType = bytes[4];
    p.time = get32(bytes.data() + 9);
    p.payloadLength = get32(bytes.data() + 14);
    const uint64_t total = uint64_t(kPacketHeader) + p.payloadLength;
    // Tested before the check for missing bytes: a packet larger than the buffer could never
    // become whole, and the caller would wait forever. With the default capacity of 524288 the
    // longest payload accepted is 524270.
    if (total > capacity) {
        p.kind = Packet::TooLarge;
        return p;
    }
    // Still NeedMore, but type and length are already filled in, which lets StartInsideVideoPacket
    // test an incomplete packet.
    if (total > bytes.size()) return p;
    p.kind = Packet::Whole;
    p.total = static_cast<size_t>(total);
    return p;
}

int AlarmType(uint32_t code) {
    switch (code) {
    case 1:
    case 2: return ALARM_IO_INPUT;
    case 3: return ALARM_MOTION;
    case 4: return ALARM_VIDEO_BLIND;
    case 5: return ALARM_VIDEO_LOSS;
    default: return -1;
    }
}

bool ReadAlarm(std::span<const uint8_t> m, Alarm* out) {
    if (m.size() < 16 || m[1] != ALARM) return false;
    out->code = get32(m.data() + 8);
    // The low 16 bits are taken as signed, so 0xFFFF becomes channel -1.
    out->channel = static_cast<int16_t>(get32(m.data() + 12) & 0xFFFF);
    return true;
}

int SearchTypeCode(int fileType) {
    switch (fileType) {
    case 3: return 0;
    case 1: return 1;
    case 2: return 2;
    case 6: return 3;
    default: return -1;
    }
}

uint32_t SearchSeconds(const TimeInfo& t) {
    std::tm tm = TmOf(t);
    // A time 86400 seconds after the epoch is sent as 28800.
    return static_cast<uint32_t>(static_cast<int64_t>(timegm(&tm)) - kSearchTimeShift);
}

TimeInfo UtcTime(uint32_t seconds) {
    const std::time_t s = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return TimeInfoOf(tm);
}

void ReadDeviceRecord(const uint8_t* rec, int channel, VideoFileInfo* out) {
    // The name occupies the first 256 bytes and may fill them without a terminator, so the scan is
    // bounded by that and by the room in the output.
    const size_t n = strnlen(reinterpret_cast<const char*>(rec), std::min<size_t>(256, kVideoFileNameSize - 1));
    std::memcpy(out->VideoFileName, rec, n);
    out->VideoFileName[n] = 0;
    out->nFileNameLength = static_cast<uint32_t>(n + 1);
    out->nFileType = static_cast<int16_t>(get32(rec + 256) & 0xFFFF);
    out->nFileSize = get32(rec + 260);
    out->Channel = static_cast<int16_t>(channel);
    out->StartTime = UtcTime(get32(rec + 264));
    out->EndTime = UtcTime(get32(rec + 268));
}

int SecondsOfDay(const TimeInfo& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

uint32_t SeekPercent(const TimeInfo& target, const TimeInfo& start, uint32_t length) {
    if (length == 0) return 0;
    // Only the time of day is compared, so a target past midnight in a file begun the evening
    // before comes out negative and seeks to 0. For a start of 10:00:00, a target of 10:01:01 and
    // a length of 120, the offset is 60 and the result 50.
    const int64_t offset = int64_t(SecondsOfDay(target)) - SecondsOfDay(start) - 1;
    if (offset <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(offset * 100 / length, 100));
}

uint32_t SeekTimeBase(const TimeInfo& start, uint32_t percent, uint32_t length) {
    // One percent of a length in seconds is length x 10 milliseconds. Start 10:00:00, 50 percent
    // and length 120 give 36000000 + 60000 = 36060000.
    return static_cast<uint32_t>(uint64_t(SecondsOfDay(start)) * 1000 + uint64_t(percent) * length * 10);
}

PtzCall MapPtz(int command, int data, uint32_t previous) {
    PtzCall c;
    c.speed = data > 0 ? static_cast<uint32_t>(data) : 5;
    c.argument = 1;
    // An unmapped command repeats the last code, now with argument 1.
    c.code = previous;
    const uint32_t d = static_cast<uint32_t>(data);
    switch (command) {
    case 0:
        // Command 0 ends the running movement by repeating its code with argument 0: after command
        // 5 sent code 12 with 1, it sends 12 with 0.
        c.argument = 0;
        // Code 54, set by command 15, is ended by a code of its own, 55, which takes the caller's
        // data as its argument.
        if (previous == 54) {
            c.code = 55;
            c.argument = d;
        }
        break;
    case 5: c.code = 12; break;
    case 6: c.code = 11; break;
    case 7: c.code = 13; break;
    case 8: c.code = 14; break;
    case 9: c.code = 21; break;
    case 10: c.code = 22; break;
    case 11: c.code = 23; break;
    case 12: c.code = 24; break;
    case 13: c.code = 15; break;
    case 14: c.code = 16; break;
    case 15: c.code = 54; c.argument = d; break;
    case 16: c.code = 42; c.argument = d; break;
    case 17: c.code = 40; c.argument = d; break;
    case 18: c.code = 41; c.argument = d; break;
    case 21: c.code = 25; break;
    case 22: c.code = 27; break;
    case 23: c.code = 26; break;
    case 24: c.code = 27; break;
    default: break;
    }
    return c;
}

}  // namespace kest
