/*
 * Reads client requests and builds the bytes a fake DVRIP device sends back, as free functions
 * that keep no state between calls. On the way in, the fixed-size header is checked and parsed
 * first, since its length tells how much text follows; members are then picked out of that text.
 * On the way out, a fixture is cut into access units, wrapped as media units and carried as
 * message payload. The fault checks return an empty string when they find nothing wrong. The
 * digest helpers chain: the MD5 hex text is the input of the fold.
 */
#include "DvripWire.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakes::dvrip {

// p must point at kHeaderSize readable bytes. Nothing is validated here, so a bad mark or an
// oversized length comes back as sent.
Header ReadHeader(const uint8_t* p) {
    kit::ByteReader r(p, kHeaderSize);
    Header h;
    h.mark = r.u8(0);
    h.version = r.u8(1);
    h.sessionId = static_cast<int32_t>(r.le32(4));
    h.sequence = r.le32(8);
    h.messageId = r.le16(14);
    h.length = r.le32(16);
    return h;
}

// Reports only the first fault, in byte order apart from the message id, which is read just to
// word the length fault. Requests must carry version 0, whereas Message() writes version 1, so a
// message built there does not pass this check.
std::string RequestHeaderFault(const uint8_t* p) {
    kit::ByteReader r(p, kHeaderSize);
    char text[96];
    if (r.u8(0) != 0xFF) return "header mark " + std::to_string(r.u8(0));
    if (r.u8(1) != 0) return "header version " + std::to_string(r.u8(1));
    if (r.u8(2) != 0 || r.u8(3) != 0) return "reserved header bytes set";
    if (r.le32(8) != 0) return "sequence number " + std::to_string(r.le32(8));
    if (r.u8(12) != 0 || r.u8(13) != 0) return "packet count or index set";
    const uint32_t n = r.le32(16);
    // Zero is refused because even the shortest text holds its final line feed. The upper limit
    // also bounds what a caller has to read for one request.
    if (n == 0 || n > kMaxRequestText) {
        std::snprintf(text, sizeof text, "payload length %u for message %u", n, r.le16(14));
        return text;
    }
    return {};
}

std::string RequestTextFault(std::string_view text) {
    if (text.empty() || text.back() != '\n') return "text length misses its final line feed";
    if (text.find('\0') != std::string_view::npos) return "a zero byte inside the text";
    return {};
}

bool IsRequestId(uint16_t messageId) {
    switch (messageId) {
    case 1000: case 1006: case 1040: case 1400: case 1410: case 1413: case 1420: case 1424: case 1440: case 1500:
    case 1502: return true;
    default: return false;
    }
}

// Scans the text rather than parsing JSON, so nesting is ignored and the first matching member at
// any depth wins. In {"Name":"Action","Action":"Start"} the first "Action" is followed by a comma
// and skipped; the second has a colon and yields Start.
std::optional<std::string> MemberText(std::string_view text, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\"";
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        size_t i = at + key.size();
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || text[i] != ':') continue;  // a value that reads like the name
        ++i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // A number, object or other unquoted value ends the search; later members with the same
        // name are not tried.
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        std::string value;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            // Drops the backslash and keeps the next character as it is, so an escaped quote does
            // not end the value. Escapes are not translated: \n becomes the letter n.
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
        if (i >= text.size()) return std::nullopt;  // unterminated
        return value;
    }
    return std::nullopt;
}

// A missing "Action" compares unequal to "Start" too, so both cases give nullopt. A missing or
// malformed time does not fail the read; that moment just keeps its default.
std::optional<PlaybackStart> ReadPlaybackStart(std::string_view text) {
    if (MemberText(text, "Action") != "Start") return std::nullopt;
    PlaybackStart s;
    s.name = MemberText(text, "FileName");
    auto moment = [&](const char* member, PlaybackStart::Moment* m) {
        const std::optional<std::string> t = MemberText(text, member);
        if (!t) return;
        int v[6];
        char tail = 0;
        // The extra %c detects trailing characters: "2013-05-01 10:00:00" converts six items and
        // is taken, while the same text with a Z appended converts seven and is refused.
        if (std::sscanf(t->c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6)
            for (size_t i = 0; i < m->size(); ++i) (*m)[i] = v[i];
    };
    moment("StartTime", &s.begin);
    moment("EndTime", &s.end);
    return s;
}

kit::Bytes Message(uint16_t messageId, int32_t sessionId, const uint8_t* payload, size_t n, uint32_t sequence) {
    kit::ByteWriter w;
    w.u8(0xFF).u8(1).u8(0).u8(0);
    w.le32(static_cast<uint32_t>(sessionId));
    w.le32(sequence);
    w.u8(0).u8(0);  // total packets, packet index
    w.le16(messageId);
    w.le32(static_cast<uint32_t>(n));
    w.bytes(payload, n);
    return w;
}

kit::Bytes TextMessage(uint16_t messageId, int32_t sessionId, std::string_view text) {
    return Message(messageId, sessionId, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The cast prints a negative id as its 32-bit pattern. Session 3 gives 0x00000003, ten characters
// that fit the buffer with the terminator.
std::string SessionText(int32_t sessionId) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(sessionId));
    return buf;
}

PackedClock::PackedClock(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    m_t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

// Packs from the top bit down: year since 2000 (6 bits), month (4), day (5), hour (5), minute (6),
// second (6). 2013-05-01 10:00:00 gives 0x3542A000. The year wraps after 2063.
uint32_t PackedClock::packed() const {
    using namespace std::chrono;
    const sys_days date = floor<days>(m_t);
    const year_month_day ymd{date};
    const hh_mm_ss<seconds> hms{m_t - date};
    const uint32_t y = static_cast<uint32_t>(static_cast<int>(ymd.year()) - 2000) & 0x3F;
    return y << 26 | (static_cast<unsigned>(ymd.month()) & 0xF) << 22 | (static_cast<unsigned>(ymd.day()) & 0x1F) << 17 |
           (static_cast<uint32_t>(hms.hours().count()) & 0x1F) << 12 |
           (static_cast<uint32_t>(hms.minutes().count()) & 0x3F) << 6 | (static_cast<uint32_t>(hms.seconds().count()) & 0x3F);
}

namespace {
kit::ByteWriter StartCode(uint8_t kind) {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(kind);
    return w;
}
}  // namespace

kit::Bytes IFrameUnit(uint32_t packedTime, const uint8_t* p, size_t n) {
    return StartCode(0xFC).le32(0).le32(packedTime).le32(static_cast<uint32_t>(n)).bytes(p, n);
}

kit::Bytes PFrameUnit(const uint8_t* p, size_t n) {
    return StartCode(0xFD).le32(static_cast<uint32_t>(n)).bytes(p, n);
}

// The length field has only 16 bits, so n must stay below 65536. A 320-byte payload is written as
// 40 01.
kit::Bytes AudioUnit(const uint8_t* p, size_t n) {
    return StartCode(0xFA).le16(0).le16(static_cast<uint16_t>(n)).bytes(p, n);
}

kit::Bytes OtherUnit(const uint8_t* p, size_t n) {
    return StartCode(0xFE).le32(0).le32(0).le32(static_cast<uint32_t>(n)).bytes(p, n);
}

// Units are contiguous and cover the whole buffer, so joining them gives the input back. SPS, PPS,
// IDR slice, P slice becomes two units: the first three NALs together, then the P slice. Input
// without a start code comes back as one unit.
std::vector<AccessUnit> CutAccessUnits(const kit::Bytes& b) {
    const size_t n = b.size();
    struct Nal {
        size_t start;   // first byte of its start code
        size_t header;  // its header byte
    };
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= n;) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // A zero before the three-byte code belongs to a four-byte start code and goes with
            // the new NAL. The header index can equal n when the data ends right after a start
            // code, hence the bounds checks below.
            nals.push_back({i > 0 && b[i - 1] == 0 ? i - 1 : i, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<AccessUnit> out;
    if (n == 0) return out;
    AccessUnit cur;  // starts at 0 so bytes before the first start code stay covered
    bool curHasSlice = false;
    bool curEmpty = true;
    for (const Nal& nal : nals) {
        const int type = nal.header < n ? b[nal.header] & 0x1F : 0;
        const bool slice = type == 1 || type == 5;
        bool begins = false;
        // The first NAL never opens a new unit, as that would emit an empty one in front of it.
        if (!curEmpty) {
            if (type == 9) {
                begins = true;
            } else if (slice) {
                // first_mb_in_slice 0 (a single 1 bit) opens a new picture; other slices continue it.
                const bool firstSlice = nal.header + 1 >= n || (b[nal.header + 1] & 0x80);
                begins = curHasSlice && firstSlice;
            } else if (type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18)) {
                // Parameter sets, SEI and the like belong to the picture that follows, so they cut
                // only once the current unit has a slice; several in a row stay together.
                begins = curHasSlice;
            }
        }
        if (begins) {
            cur.length = nal.start - cur.offset;
            out.push_back(cur);
            cur = AccessUnit{nal.start, 0, false};
            curHasSlice = false;
        }
        curEmpty = false;
        curHasSlice = curHasSlice || slice;
        cur.idr = cur.idr || type == 5;
    }
    cur.length = n - cur.offset;
    out.push_back(cur);
    return out;
}

// Blocks while the openssl command hashes a temporary file. Any failure, from creating the file to
// output that is not 32 hex digits, gives an empty string, which FoldDigest passes on as empty.
std::string OpensslMd5Hex(const std::string& text) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/dvrip-fake-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    bool written = true;
    for (size_t at = 0; at < text.size();) {
        const ssize_t k = ::write(fd, text.data() + at, text.size() - at);
        if (k <= 0) {
            written = false;
            break;
        }
        at += static_cast<size_t>(k);
    }
    ::close(fd);
    std::string out;
    if (written) {
        const std::string command = "openssl dgst -md5 -r '" + path + "' 2>/dev/null";
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p)) out.assign(line, strnlen(line, 32));
            ::pclose(p);
        }
    }
    ::unlink(path.c_str());
    if (out.size() != 32) return {};
    for (char& c : out) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Each pair of digest bytes is summed modulo 62 and mapped to 0-9, A-Z, a-z, so 16 bytes become 8
// characters. Bytes d4 and 1d give 212 + 29 = 241, remainder 55, letter t. The input must be hex
// digits, since std::stoul throws when it finds none.
std::string FoldDigest(const std::string& hex) {
    if (hex.size() != 32) return {};
    auto byteAt = [&](size_t i) { return static_cast<unsigned>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)); };
    std::string out;
    for (size_t i = 0; i < 8; ++i) {
        const unsigned v = (byteAt(2 * i) + byteAt(2 * i + 1)) % 62;
        out += static_cast<char>(v < 10 ? '0' + v : v < 36 ? 'A' + (v - 10) : 'a' + (v - 36));
    }
    return out;
}

}  // namespace fakes::dvrip
