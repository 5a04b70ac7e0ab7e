/*
 * Turns SDVR protocol bytes into structs and back, with no I/O of its own. Outgoing traffic starts
 * in the body builders, and BuildRequest puts a copy of the session header in front of a body.
 * Incoming bytes go through CutMessage or CutMedia, which look at the front of the held bytes and
 * answer with need more, skip or a whole unit; the caller drops the reported size and calls again.
 * The only state carried between calls is the MediaSync passed to CutMedia, whose offsets count
 * from the current front. Multi-byte fields are little-endian and are read and written byte by
 * byte, so unaligned offsets work.
 */
#include "VORudero/AllStreamParser/sdvr/Sdvr.h"

#include <algorithm>
#include <cstring>

#include "base/Md5.h"

namespace sdvr {
namespace {

// Held as four separate characters, not a string literal, so that std::end in FindMagic does not
// take in a terminating zero.
constexpr uint8_t kMagic[4] = {'S', 'D', 'V', 'R'};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int secondsOfDay(const TimeInfo& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

}  // namespace

// Copies the magic without checking it, so a caller that needs a real header must have matched the
// magic first, as CutMessage does.
Header ReadHeader(const uint8_t* p) {
    Header h;
    std::memcpy(h.magic, p, 4);
    h.session = le32(p + 4);
    h.command = le16(p + 8);
    h.length = le16(p + 10);
    h.result = le16(p + 12);
    h.reserved = le16(p + 14);
    return h;
}

HeaderBytes WriteHeader(const Header& h) {
    HeaderBytes b{};
    std::memcpy(b.data(), h.magic, 4);
    put32(b.data() + 4, h.session);
    put16(b.data() + 8, h.command);
    put16(b.data() + 10, h.length);
    put16(b.data() + 12, h.result);
    put16(b.data() + 14, h.reserved);
    return b;
}

bool HasMagic(std::span<const uint8_t> bytes) { return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0; }

size_t FindMagic(std::span<const uint8_t> bytes) {
    // std::search gives the end iterator when nothing matches, so the difference is then the full
    // size, the "none" answer callers compare with.
    return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), std::begin(kMagic), std::end(kMagic)) - bytes.begin());
}

// The length field comes from the argument and not from body.size(), so the two may differ.
// Session id, result and reserved are carried over from the session header, which is itself left
// unchanged.
std::vector<uint8_t> BuildRequest(const Header& session, uint16_t command, uint16_t length,
                                  std::span<const uint8_t> body) {
    Header h = session;
    h.command = command;
    h.length = length;
    const HeaderBytes hb = WriteHeader(h);
    std::vector<uint8_t> out(kHeaderSize + body.size());
    std::memcpy(out.data(), hb.data(), kHeaderSize);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    return out;
}

// ---- login ----

void MD5DigestParts(uint8_t out[16], std::span<const std::span<const uint8_t>> parts) {
    MD5Context c;
    MD5Init(&c);
    for (const auto& p : parts)
        if (!p.empty()) MD5Update(&c, p.data(), static_cast<unsigned>(p.size()));
    MD5Final(out, &c);
}

void MakeLoginDigest(uint8_t out[16], uint8_t challenge, const char* password, int passwordLength,
                     const uint8_t salt[kSaltSize]) {
    // Only the low byte of the length counts: 8 stays 8, 256 becomes 0 and 260 becomes 4. The
    // password must have that many readable bytes. A null password gives an empty piece, which
    // MD5DigestParts passes over.
    const size_t n = password ? static_cast<size_t>(passwordLength & 0xff) : 0;
    const std::span<const uint8_t> parts[] = {
        {&challenge, 1},
        {reinterpret_cast<const uint8_t*>(password), n},
        {salt, kSaltSize},
    };
    MD5DigestParts(out, parts);
}

bool ParseSalt(std::string_view hex, uint8_t out[kSaltSize]) {
    if (hex.size() != 2 * kSaltSize) return false;
    // Decoding goes to a local buffer first, so a bad digit halfway through leaves the caller's
    // salt untouched.
    uint8_t tmp[kSaltSize];
    for (size_t i = 0; i < kSaltSize; ++i) {
        const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(out, tmp, kSaltSize);
    return true;
}

std::array<uint8_t, kLoginRecordSize> BuildLoginRecord(std::string_view user, const uint8_t digest[16]) {
    std::array<uint8_t, kLoginRecordSize> r{};
    const size_t n = std::min<size_t>(user.size(), 32);  // the field holds 32 bytes, no more
    std::memcpy(r.data(), user.data(), n);
    std::memcpy(r.data() + 32, digest, 16);
    // This is the length after clipping, so it matches the bytes in the field: a 40-byte name is
    // recorded as 32.
    put32(r.data() + 48, static_cast<uint32_t>(n));
    put32(r.data() + 52, 16);
    return r;
}

std::vector<uint8_t> BuildLoginRequest(const Header& session, const std::array<uint8_t, kLoginRecordSize>& record) {
    std::vector<uint8_t> out = BuildRequest(session, kLogin, kLoginRecordSize, record);
    // Padding is added after the header was built, so its length field still says 56 while 1024
    // bytes are sent.
    out.resize(kLoginRequestSize, 0);
    return out;
}

// ---- date-time ----

uint32_t PackDateTime(const TimeInfo& t) {
    // Six bits hold the year as an offset from 2000. Adding 48 and masking gives the same as
    // subtracting 2000, because 2048 is a multiple of 64: 2024 + 48 = 2072, and 2072 & 63 = 24.
    // Only 2000 to 2063 survive the round trip through UnpackDateTime; other years wrap by 64.
    return uint32_t((t.year + 48) & 0x3f) << 26 | uint32_t(t.month & 0xf) << 22 | uint32_t(t.day & 0x1f) << 17 |
           uint32_t(t.hour & 0x1f) << 12 | uint32_t(t.minute & 0x3f) << 6 | uint32_t(t.second & 0x3f);
}

TimeInfo UnpackDateTime(uint32_t v) {
    TimeInfo t{};
    t.year = static_cast<int16_t>(2000 + (v >> 26));
    t.month = static_cast<int16_t>(v >> 22 & 0xf);
    t.day = static_cast<uint8_t>(v >> 17 & 0x1f);
    t.hour = static_cast<uint8_t>(v >> 12 & 0x1f);
    t.minute = static_cast<uint8_t>(v >> 6 & 0x3f);
    t.second = static_cast<uint8_t>(v & 0x3f);
    return t;
}

// ---- media packets ----

namespace {

bool isMediaMagic(const uint8_t* p) { return std::memcmp(p, "HBMS", 4) == 0 || std::memcmp(p, "MSV2", 4) == 0; }

// Whether the bytes (at most 4) are a header mark or the start of one.
bool beginsMark(std::span<const uint8_t> b) {
    // Fewer than 4 bytes are compared only as far as they go, and zero bytes match at once. That
    // lets CutMedia accept a packet that ends exactly where the held bytes end.
    const size_t n = std::min<size_t>(b.size(), 4);
    for (const char* mark : {"HBMS", "MSV2", "SDVR"})
        if (std::memcmp(b.data(), mark, n) == 0) return true;
    return false;
}

// The fields are 64 bits wide, so adding a position in the held bytes to a total cannot wrap.
struct Layout {
    uint64_t headerLength;
    uint64_t payload;  // bytes
    uint64_t total;
};

Layout readLayout(const uint8_t* p) {
    // The low 9 bits are the header length and the next 19 the payload length, counted in 4-byte
    // units for "MSV2". For example, 0xC814 gives a header of 20 and a payload of 100: 120 bytes
    // in all for "HBMS", 420 for "MSV2".
    const uint32_t layout = le32(p + 4);
    Layout l;
    l.headerLength = layout & 0x1ff;
    l.payload = layout >> 9 & 0x7ffff;
    if (std::memcmp(p, "MSV2", 4) == 0) l.payload *= 4;
    l.total = l.headerLength + l.payload;
    return l;
}

bool plausible(const Layout& l, size_t capacity) { return l.headerLength >= kMediaHeaderMin && l.total <= capacity; }

// Offset of the first media magic at or after `from` that has its 4 bytes held,
// or npos. Both magics hold an 'S' ("HBMS" at 3, "MSV2" at 1): memchr finds the
// few places worth a look.
constexpr size_t npos = static_cast<size_t>(-1);
size_t findMagic(std::span<const uint8_t> held, size_t from) {
    const uint8_t* p = held.data();
    const size_t n = held.size();
    // Starting one past `from` loses nothing, since neither magic begins with its 'S'. It also
    // keeps s - 1 from falling before `from`.
    for (size_t s = from + 1; s < n;) {
        const void* hit = std::memchr(p + s, 'S', n - s);
        if (hit == nullptr) break;
        s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
        // The first test rejects an "HBMS" that began before `from`. Its 'S' is its last byte, so
        // no check against the end is needed, whereas "MSV2" runs two bytes past its 'S' and needs
        // one.
        if (s >= from + 3 && std::memcmp(p + s - 3, "HBMS", 4) == 0) return s - 3;
        if (s + 3 <= n && std::memcmp(p + s - 1, "MSV2", 4) == 0) return s - 1;
        ++s;
    }
    return npos;
}

// Offset of the first media magic from `from` on; without one, all but the last
// 3 bytes (they may begin one).
size_t nextMagic(std::span<const uint8_t> held, size_t from) {
    const size_t at = findMagic(held, from);
    if (at != npos) return at;
    // With 100 bytes held and no magic, this gives 97, so a magic split across two reads is still
    // found. The max keeps the result from falling behind `from`, so a skip from 1 drops at least
    // one byte.
    return held.size() > 3 ? std::max(from, held.size() - 3) : from;
}

// Where a whole packet inside the waiting front packet ends on a header mark, or 0.
// Each position is looked at once; packets whose end is still to come are kept
// in `pending` and looked at again as bytes arrive.
size_t contradiction(std::span<const uint8_t> held, size_t capacity, MediaSync& sync) {
    const uint8_t* p = held.data();
    auto decided = [&](size_t at, bool* marked) {
        const uint64_t end = at + readLayout(p + at).total;
        // All 4 bytes after the inner packet must be here before it is judged. A partial mark is
        // not enough, since a match throws away the front packet.
        if (end + 4 > held.size()) return false;
        *marked = beginsMark(held.subspan(static_cast<size_t>(end), 4));
        return true;
    };
    for (size_t i = 0; i < sync.pendingCount;) {
        bool marked = false;
        if (!decided(sync.pending[i], &marked)) {
            ++i;
            continue;
        }
        if (marked) return sync.pending[i];
        // The last entry takes the place of the one just ruled out, and i stays put so that the
        // moved entry is checked too.
        sync.pending[i] = sync.pending[--sync.pendingCount];
    }
    size_t at = std::max<size_t>(sync.scanned, 1);
    for (; at + kMediaHeaderMin <= held.size(); ++at) {
        // The view is shortened so that a magic found in it has its whole 20-byte header held.
        // With 100 bytes held the view is 84 long, and the last possible match is at 80.
        const size_t found = findMagic(held.first(held.size() - kMediaHeaderMin + 4), at);
        if (found == npos) {
            // This is the first position whose header does not fit yet (81 with 100 bytes held),
            // so the next call resumes there without rescanning.
            at = held.size() - kMediaHeaderMin + 1;  // the rest once its header can be read
            break;
        }
        at = found;
        if (!plausible(readLayout(p + at), capacity)) continue;
        bool marked = false;
        if (decided(at, &marked)) {
            if (marked) return at;
            continue;
        }
        // With all slots taken the scan stops on this candidate without stepping past it, so
        // `scanned` points at it and it is found again later.
        if (sync.pendingCount == sync.pending.size()) break;  // looked at again once one is decided
        sync.pending[sync.pendingCount++] = static_cast<uint32_t>(at);
    }
    sync.scanned = at;
    return 0;
}

}  // namespace

MediaCut CutMedia(std::span<const uint8_t> held, size_t capacity, MediaSync& sync) {
    MediaCut c;
    // The layout word, the frame word and the time are read below without further checks, and this
    // minimum covers them.
    if (held.size() < kMediaHeaderMin) return c;
    const uint8_t* p = held.data();
    // Each skip clears the scan state, because `scanned` and `pending` are offsets from a front
    // that is about to move. Keeping them would point into the wrong bytes.
    auto skip = [&](size_t n, bool falseLength) {
        c.kind = MediaCut::Kind::Skip;
        c.size = n;
        c.falseLength = falseLength;
        sync.scanned = 0;
        sync.pendingCount = 0;
        if (falseLength) sync.afterPacket = true;
        return c;
    };
    if (!isMediaMagic(p)) {
        // At least 20 bytes are held here, so 16 can always be dropped.
        if (!sync.afterPacket) return skip(16, false);  // not a packet: dropped 16 bytes at a time
        // An "SDVR" header after a packet also comes this way: it is a valid end for that packet
        // but not a media magic, so it is passed over up to the next one.
        return skip(nextMagic(held, 1), false);          // lost sync: on to the next magic
    }
    const Layout l = readLayout(p);
    c.claimed = l.total;
    // This must come before the wait below; a packet larger than the buffer could never be
    // completed.
    if (!plausible(l, capacity)) return skip(nextMagic(held, 1), true);
    if (held.size() < l.total) {
        // The skip lands on the inner packet, which becomes the new front. Otherwise the answer is
        // NeedMore, with `claimed` already filled in.
        if (const size_t at = contradiction(held, capacity, sync)) return skip(at, true);
        return c;
    }
    // The packet's end: a header mark, or as much of one as has come.
    if (!beginsMark(held.subspan(static_cast<size_t>(l.total)))) return skip(nextMagic(held, 1), true);
    c.kind = MediaCut::Kind::Packet;
    c.size = static_cast<size_t>(l.total);
    c.headerLength = static_cast<size_t>(l.headerLength);
    c.payloadLength = static_cast<size_t>(l.payload);
    const uint32_t layout = le32(p + 4);
    // Bit 28 sits directly above the 19 payload bits of the same word.
    c.frame = (layout >> 28 & 1) != 0;
    const uint32_t frameWord = le32(p + 8);
    c.frameType = frameWord & 3;
    // The time word is reduced to the second of its day, and the top 7 bits of the frame word add
    // hundredths. For example, 90061 seconds and 25 hundredths give 3661 * 1000 + 250 = 3661250.
    c.timeStampMs = (le32(p + 12) % 86400) * 1000 + (frameWord >> 25) * 10;
    sync.afterPacket = true;
    sync.scanned = 0;
    sync.pendingCount = 0;
    return c;
}

// ---- control messages ----

MessageCut CutMessage(std::span<const uint8_t> held, size_t capacity) {
    MessageCut c;
    const size_t n = held.size();
    // Where the magic (or a start of it at the very end) is.
    size_t at = 0;
    for (; at < n; ++at) {
        // Near the end fewer than 4 bytes are compared, so a trailing "SD" counts as a possible
        // magic. Ten bytes ending in "SD" give a skip of 8; with no match at all, everything is
        // dropped.
        const size_t k = std::min<size_t>(4, n - at);
        if (std::memcmp(held.data() + at, kMagic, k) == 0) break;
    }
    if (at > 0) {
        c.kind = MessageCut::Kind::Skip;
        c.size = at;
        return c;
    }
    if (n < kHeaderSize) return c;
    c.header = ReadHeader(held.data());
    const size_t total = kHeaderSize + c.header.length;
    // Only the header is dropped, so the next call searches the bytes after it for a magic instead
    // of trusting this length. Without the check, an oversized message would be waited for
    // forever.
    if (total > capacity) {
        c.kind = MessageCut::Kind::Skip;
        c.size = kHeaderSize;
        return c;
    }
    if (n < total) return c;
    c.kind = MessageCut::Kind::Message;
    c.size = total;
    return c;
}

bool IsAlarmStatus(const Header& h) {
    // Command 255 is shared with the keep-alive, so the length and result have to single out the
    // status. Only the header is examined; CutMessage reports a Message only once its body has
    // arrived.
    return h.command == kAlarmStatus && h.length >= kAlarmStatusSize && h.result == 1;
}

// ---- live and playback ----

std::array<uint8_t, kLiveOpenBodySize> BuildLiveOpenBody(int channel, int streamType) {
    std::array<uint8_t, kLiveOpenBodySize> b{};
    b[0] = static_cast<uint8_t>(channel);
    b[1] = static_cast<uint8_t>(streamType);
    return b;
}

std::array<uint8_t, kPlaybackBodySize> BuildPlaybackBody(int channel, const TimeInfo& start) {
    std::array<uint8_t, kPlaybackBodySize> b{};
    b[0] = static_cast<uint8_t>(channel);
    // The packed time starts at byte 2; byte 1 and the last two bytes stay zero.
    put32(b.data() + 2, PackDateTime(start));
    return b;
}

std::array<uint8_t, kPlaybackBodySize> BuildPlaybackControl(uint32_t playbackId, bool pause, bool seek,
                                                            uint8_t percent) {
    std::array<uint8_t, kPlaybackBodySize> b{};
    // Same size as the open body but laid out differently: the id fills bytes 0-3, followed by
    // separate pause and seek flags. The percent is sent only with a seek and is zero otherwise.
    put32(b.data(), playbackId);
    b[4] = pause ? 1 : 0;
    b[6] = seek ? 1 : 0;
    b[7] = seek ? percent : 0;
    return b;
}

uint32_t ReadPlaybackId(const uint8_t* body) { return le32(body); }

std::array<uint8_t, 4> BuildStopLiveBody(int channel) { return {static_cast<uint8_t>(channel), 1, 0, 0}; }

int SeekPercent(const TimeInfo& start, const TimeInfo& end, const TimeInfo& target) {
    long span = secondsOfDay(end) - secondsOfDay(start);
    long offset = secondsOfDay(target) - secondsOfDay(start);
    // For a file from 23:00 to 01:00 with a target of 00:30, the span goes from -79200 to 7200 and
    // the offset from -81000 to 5400, giving 75. A target of 23:30 already has a positive offset,
    // 1800, and must not be moved a day.
    if (span < 0) {  // the file runs past midnight
        span += 86400;
        if (offset < 0) offset += 86400;
    }
    if (span == 0) return 1;
    const long percent = offset * 100 / span;
    // A target before the start gives a negative percent and becomes 1; one past the end becomes
    // 100.
    return static_cast<int>(std::clamp<long>(percent, 1, 100));
}

// ---- alarms ----

std::vector<RaisedAlarm> RaisedAlarms(const AlarmStatus& previous, const AlarmStatus& current, int channelCount) {
    std::vector<RaisedAlarm> out;
    // Only a change from exactly 0 to exactly 1 counts, so an alarm that stays on is reported
    // once. The status holds four runs of 128 channel bytes: input at 0, loss at 128, motion at
    // 256 and blind at 384. The 16 disk bytes follow at 512.
    auto rose = [&](size_t at) { return current[at] == 1 && previous[at] == 0; };
    // Disks are checked whatever the channel count, and the disk index travels in the channel
    // field.
    for (size_t i = 0; i < kAlarmDisks; ++i)
        if (rose(512 + i)) out.push_back({ALARM_SD_CARD_ERROR, static_cast<int16_t>(i)});
    // Zero and negative counts are caught before the cast, which would turn -1 into a huge number
    // and then into 128 channels.
    const size_t channels = channelCount <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(channelCount), kAlarmChannels);
    for (size_t i = 0; i < channels; ++i) {
        const auto ch = static_cast<int16_t>(i);
        if (rose(i)) out.push_back({ALARM_IO_INPUT, ch});
        if (rose(384 + i)) out.push_back({ALARM_VIDEO_BLIND, ch});
        if (rose(256 + i)) out.push_back({ALARM_MOTION, ch});
        if (rose(128 + i)) out.push_back({ALARM_VIDEO_LOSS, ch});
    }
    return out;
}

// ---- record search ----

uint8_t SearchTypeMask(int fileType) {
    switch (fileType) {
        case 1: return 2;
        case 2: return 4;
        case 3: return 15;
        case 4: return 1;
        case 5: return 2;
        case 6: return 4;
        case 7: return 8;
        default: return 15;
    }
}

std::array<uint8_t, kSearchBodySize> BuildSearchBody(int channel, uint8_t mask, const TimeInfo& start,
                                                     const TimeInfo& end, uint16_t firstIndex) {
    std::array<uint8_t, kSearchBodySize> b{};
    b[0] = static_cast<uint8_t>(channel);
    b[1] = mask;
    put32(b.data() + 2, PackDateTime(start));
    put32(b.data() + 6, PackDateTime(end));
    put16(b.data() + 10, firstIndex);
    put16(b.data() + 12, 1000);
    return b;
}

int16_t FileTypeForCode(uint8_t code) {
    switch (code) {
        case 1: return 4;
        case 2: return 5;
        case 4: return 6;
        case 8: return 7;
        case 15: return 3;
        default: return 0;
    }
}

SearchPage ReadSearchPage(std::span<const uint8_t> body, int wanted) {
    SearchPage page;
    // 1604 bytes are the 4-byte total plus 100 entries of 16; anything beyond that is ignored.
    const size_t used = std::min(body.size(), kSearchPageUsed);
    if (used < 4) return page;
    // The cast keeps the sign, so 0xFFFFFFFF reads as -1, for which SearchPageCount gives no
    // pages.
    page.total = static_cast<int32_t>(le32(body.data()));
    // Byte 17 is byte 13 of the first entry, so its code can be reported from 18 bytes on, before
    // the whole entry has arrived at 20.
    if (used > 17) {
        page.hasFirstCode = true;
        page.firstCode = static_cast<int8_t>(body[17]);
    }
    // Division drops a partial last entry: 50 bytes hold two whole entries, and the 14 left over
    // are ignored. A negative `wanted` is clamped to 0 before the cast to unsigned.
    const size_t present = (used - 4) / kSearchEntrySize;
    const size_t count = std::min<size_t>(present, static_cast<size_t>(std::clamp(wanted, 0, kSearchPageEntries)));
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* e = body.data() + 4 + k * kSearchEntrySize;
        SearchEntry s;
        s.start = UnpackDateTime(le32(e));
        s.end = UnpackDateTime(le32(e + 4));
        s.size = le32(e + 8);
        s.param = static_cast<int8_t>(e[12]);
        s.code = e[13];
        page.entries.push_back(s);
    }
    return page;
}

int SearchPageCount(int64_t total) {
    if (total <= 0) return 0;
    // Adding 99 before dividing rounds up: 100 records make 1 page, 101 make 2 and 250 make 3.
    return static_cast<int>((total + kSearchPageEntries - 1) / kSearchPageEntries);
}

// ---- PTZ ----

uint32_t PtzCode(int command, bool extended) {
    switch (command) {
        // Command 0 gives the stop code only in extended mode, while 18 gives it in both. Commands
        // without a code give 0. The codes do not follow command order, so they cannot be computed
        // from an offset.
        case 0: return extended ? kPtzStop : 0;
        case 5: return 0x10015;
        case 6: return 0x10014;
        case 7: return 0x10017;
        case 8: return 0x10016;
        case 9: return 0x1000C;
        case 10: return 0x1000D;
        case 11: return 0x1000E;
        case 12: return 0x1000F;
        case 13: return 0x10018;
        case 14: return 0x10019;
        case 15: return 0x1001C;
        case 16: return 0x1001B;
        case 17: return 0x1001A;
        case 18: return kPtzStop;
        default: return 0;
    }
}

PtzRecord BuildPtzRecord(int channel, uint32_t code, int data) {
    PtzRecord r{};
    r[0] = static_cast<uint8_t>(channel);
    put32(r.data() + 1, code);
    // Only the codes of commands 17 and 16 carry `data`; for other codes bytes 9-12 stay zero and
    // the argument is ignored.
    if (code == 0x1001A || code == 0x1001B) put32(r.data() + 9, static_cast<uint32_t>(data));
    put32(r.data() + 13, 100);
    return r;
}

// ---- channel settings ----

std::vector<uint8_t> BuildNameBlock(std::span<const uint8_t> reply, std::string_view name) {
    std::vector<uint8_t> block(kNameBlockSize, 0);
    std::memcpy(block.data(), reply.data(), std::min(reply.size(), block.size()));
    // Has to follow the copy, which would otherwise put the reply's own bytes 1-4 back over the
    // size.
    put32(block.data() + 1, kNameBlockSize);
    // The name is cut to 1269 bytes, so its zero falls at the latest on index 1274, the last byte
    // of the block.
    const size_t n = std::min(name.size(), kNameBlockSize - 5 - 1);
    std::memcpy(block.data() + 5, name.data(), n);
    block[5 + n] = 0;
    return block;
}

// The scale is reversed, so 1 pairs with 6 and 2 with 5. Anything outside 1 to 6 becomes 4 in both
// directions.
int FirstValueFromCode(int code) { return code >= 1 && code <= 6 ? 7 - code : 4; }
int FirstValueToCode(int value) { return value >= 1 && value <= 6 ? 7 - value : 4; }

int SecondValueFromCode(int code) {
    static constexpr int kRead[8] = {3, 4, 5, 1, 6, 7, 0, 0};
    return code >= 0 && code < 8 ? kRead[code] : 0;
}

int SecondValueToCode(int value) {
    // Undoes kRead for codes 0 to 5: code 3 reads as 1, and 1 writes 3. Codes 6 and 7 read as 0,
    // and value 0 writes code 0. Value 2, which no code reads as, writes 0 too.
    static constexpr int kWrite[8] = {0, 3, 0, 0, 1, 2, 4, 5};
    return value >= 0 && value < 8 ? kWrite[value] : 0;
}

_ChannelInfoSetting ReadStreamSettings(const SettingsBody& body) {
    // These option bytes are constants and not taken from the reply; the two streams differ only
    // in the first and fifth.
    static constexpr uint8_t kMainOptions[7] = {0, 0, 1, 0, 1, 0, 0};
    static constexpr uint8_t kSubOptions[7] = {1, 0, 1, 0, 0, 0, 0};
    _ChannelInfoSetting r{};
    r.stMain.nLevel = FirstValueFromCode(body[9]);
    r.stMain.nFormat = SecondValueFromCode(body[7]);
    r.stMain.nFrameRate = static_cast<int32_t>(le32(body.data() + 14));
    std::memset(r.stMain.abyOption1, 1, sizeof r.stMain.abyOption1);
    std::memcpy(r.stMain.abyOption2, kMainOptions, sizeof kMainOptions);
    // The sub stream's fields lie 12 bytes (one stream block) after the main stream's: format 7
    // and 19, level 9 and 21, frame rate 14 and 26.
    r.stSub.nLevel = FirstValueFromCode(body[21]);
    r.stSub.nFormat = SecondValueFromCode(body[19]);
    r.stSub.nFrameRate = static_cast<int32_t>(le32(body.data() + 26));
    std::memset(r.stSub.abyOption1, 1, sizeof r.stSub.abyOption1);
    std::memcpy(r.stSub.abyOption2, kSubOptions, sizeof kSubOptions);
    return r;
}

SettingsBody UnreadSettings() {
    SettingsBody b{};
    // BuildSettingsWrite copies from byte 5 on, so this selector reaches the device unchanged.
    b[5] = 1;
    return b;
}

SettingsBody BuildSettingsWrite(int channel, const SettingsBody& held, const _ChannelInfoSetting& setting) {
    SettingsBody b{};
    b[0] = static_cast<uint8_t>(channel);
    // The held bytes go in first and the sub stream's fields are laid over them. The main stream
    // is sent back as held, whatever `setting` has for it, and bytes 1-4 stay zero.
    std::copy(held.begin() + 5, held.end(), b.begin() + 5);
    b[19] = static_cast<uint8_t>(SecondValueToCode(setting.stSub.nFormat));
    b[21] = static_cast<uint8_t>(FirstValueToCode(setting.stSub.nLevel));
    // The level goes out in two forms: byte 21 has the reversed code and these four bytes the
    // plain value, so level 6 gives 1 and 6.
    put32(b.data() + 22, static_cast<uint32_t>(setting.stSub.nLevel));
    put32(b.data() + 26, static_cast<uint32_t>(setting.stSub.nFrameRate));
    return b;
}

std::array<uint8_t, 3> BuildAlarmSwitch(const _ChannelInfoSetting& setting, int channel) {
    bool on = false;
    for (const uint8_t v : setting.stAlarm.abyAlarm2) on = on || v == 1;
    uint16_t mask = 0xFFFF;
    // The range is tested before the shift. Channel 9 when on gives mask 0x0200 and the bytes 1,
    // 0, 2; channel 20 gives an empty mask.
    if (on && channel != 255) mask = channel >= 0 && channel < 16 ? static_cast<uint16_t>(1u << channel) : 0;
    return {static_cast<uint8_t>(on ? 1 : 0), static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)};
}

}  // namespace sdvr
