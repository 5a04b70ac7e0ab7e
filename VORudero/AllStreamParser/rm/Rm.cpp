/*
 * Builds the RM request blocks, judges and unpacks the short replies, and cuts the received bytes
 * into control messages and H.264 chunks. The request builders all start from BuildHeader, whose
 * zeroed block lets them write only the fields that matter, and they mix byte orders, so each
 * field's order has to be kept as it stands. The two cutters hold no state: they report how many
 * bytes to drop and how many to take, and the caller comes back with what is left. Reading and
 * writing the configuration share one set of offsets, and the only state carried between calls is
 * the time base the caller hands to FrameTimeMs.
 */
#include "VORudero/AllStreamParser/rm/Rm.h"

#include <algorithm>
#include <cstring>

#include "VORudero/AllStreamParser/common/ChunkedH264.h"

namespace rm {
namespace {

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// The range check keeps the shift defined, since shifting a 32-bit value by a negative count or by
// 32 and more is not. Channel 3 gives 8; channel -1 or 32 gives 0.
uint32_t bit(int n) { return n >= 0 && n < 32 ? 1u << n : 0u; }

// A year as one byte: years after 2000 count from 2000, others keep their low byte.
uint8_t yearByte(int16_t year) { return static_cast<uint8_t>(year > 2000 ? year - 2000 : year); }

// Writes no terminator of its own, so the field must already be zeroed. Of a 40-character name, a
// 32-byte field takes 31 and its last byte stays 0.
void putText(uint8_t* field, size_t fieldSize, std::string_view s) {
    const size_t n = std::min(s.size(), fieldSize - 1);
    std::memcpy(field, s.data(), n);
}

// The index here is the kind CutMessage switches on, so the order must match its cases: 0 alarm, 1
// heartbeat, 2 device status.
constexpr const char* kMarkers[] = {"ALARMSTAT", "HEARTBEAT", "DEVSTATUS"};

// Index of the marker standing as a terminated text at p (10 bytes), or -1.
int markerAt(const uint8_t* p) {
    // The markers are all nine letters long, so one test of the tenth byte serves for the three of
    // them. The caller must have ten readable bytes at p.
    if (p[9] != 0) return -1;
    for (int i = 0; i < 3; ++i)
        if (std::memcmp(p, kMarkers[i], 9) == 0) return i;
    return -1;
}

// Byte i of the block, or 0 past its end.
uint8_t at(std::span<const uint8_t> b, size_t i) { return i < b.size() ? b[i] : 0; }
void set(std::span<uint8_t> b, size_t i, uint8_t v) {
    if (i < b.size()) b[i] = v;
}

// Offsets of the configuration block.
constexpr size_t kMainFirst = 148;
// One byte per channel, 16 bytes after the table before it: index 16 of that table would already
// be channel 0 of this one.
constexpr size_t kMainThird = 164;
constexpr size_t kMainSecond = 196;
constexpr size_t kChannelAlarm = 3520;
constexpr size_t kDeviceAlarm = 3555;
// Channel i's name starts at 3612 + 20 * i, so channel 2's slot is at 3652.
constexpr size_t kNames = 3612;
constexpr size_t kNameSize = 20;
constexpr size_t kVideoSystem = 5362;
constexpr size_t kSubSecond = 13464;
constexpr size_t kSubThird = 13480;
// Unlike the two tables before it, this one holds a four-byte little-endian word per channel.
constexpr size_t kSubFirst = 13496;

}  // namespace

// Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
// would reach the sign bit. Works at any alignment, but the caller must have checked that four
// bytes are there.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The length counts the header itself: BuildReadConfig adds nothing and passes 20. The array is
// 500 bytes whatever the length says.
Block BuildHeader(uint32_t command, uint32_t sequence, uint32_t length, bool bigEndianSequence) {
    Block b{};
    putBe32(b.data(), 1);
    putBe32(b.data() + 4, command);
    if (bigEndianSequence) putBe32(b.data() + 8, sequence);
    else putLe32(b.data() + 8, sequence);
    // bytes 12-15: the session word, always 0
    putBe32(b.data() + 16, length);
    return b;
}

Credentials BuildCredentials(std::string_view user, std::string_view password) {
    Credentials c{};
    putText(c.data(), 32, user);
    putText(c.data() + 32, 32, password);
    return c;
}

ClientId MakeClientId(uint32_t random) {
    ClientId id{};
    putLe32(id.data(), 1);
    putLe16(id.data() + 4, 2);
    putLe16(id.data() + 6, 3);
    putLe32(id.data() + 8, random);
    return id;
}

// Only bytes 10 and 11 survive. A random value of 0xAABBCCDD lies in the old id as DD CC BB AA
// from byte 8, and the new id has 31 00 BB AA there.
ClientId PreparedClientId(const ClientId& id) {
    ClientId out{};
    out[8] = 0x31;
    out[9] = 0x00;
    out[10] = id[10];
    out[11] = id[11];
    return out;
}

Block BuildLogin(uint32_t sequence, const Credentials& credentials, const ClientId& id) {
    Block b = BuildHeader(kLogin, sequence, 164);
    std::memcpy(b.data() + 20, credentials.data(), credentials.size());
    // The 64 credential bytes fill 20-83, so the id takes 84-99 and the single bytes follow from
    // 100.
    std::memcpy(b.data() + 84, id.data(), id.size());
    b[100] = 1;
    b[101] = 1;
    b[102] = 0;
    return b;
}

Block BuildMediaLogin(uint32_t sequence, int channel, int streamType, const Credentials& credentials) {
    Block b = BuildHeader(kMediaLogin, sequence, 104, true);
    // The numbers of this body are big-endian like its sequence number, where the other requests
    // use little-endian ones.
    putBe32(b.data() + 20, 1);
    putBe32(b.data() + 24, 16);
    putBe32(b.data() + 28, bit(channel));
    putBe32(b.data() + 36, streamType <= 0 ? 1 : 0);
    // Fills bytes 40-103, which ends exactly at the length of 104 given in the header.
    std::memcpy(b.data() + 40, credentials.data(), credentials.size());
    return b;
}

Block BuildPlayControl(uint32_t sequence, PlayAction action, const ClientId& id, const VideoFileInfo& file,
                       const TimeInfo* seekTo) {
    Block b = BuildHeader(kPlayControl, sequence, 60);
    b[20] = 1;
    b[21] = action;
    std::memcpy(b.data() + 24, id.data(), id.size());
    putLe32(b.data() + 40, bit(file.Channel));
    const TimeInfo& s = file.StartTime;
    const TimeInfo& e = file.EndTime;
    // A seek replaces only the time of day. The date bytes still come from the file's start and
    // seekTo's own date is not sent; a seek without seekTo falls back to the start time.
    const TimeInfo& clock = (action == kSeek && seekTo != nullptr) ? *seekTo : s;
    b[44] = yearByte(s.year);
    b[45] = static_cast<uint8_t>(s.month);
    b[46] = s.day;
    // Each group of three values takes four bytes, so 47, 51, 55 and 59 stay zero and the block
    // ends at its length of 60.
    b[48] = clock.hour;
    b[49] = clock.minute;
    b[50] = clock.second;
    b[52] = yearByte(e.year);
    b[53] = static_cast<uint8_t>(e.month);
    b[54] = e.day;
    b[56] = e.hour;
    b[57] = e.minute;
    b[58] = e.second;
    return b;
}

uint32_t SearchKind(int fileType) {
    if (fileType == 1 || fileType == 5) return 2;
    if (fileType == 2) return 1;
    return 3;
}

Block BuildSearch(uint32_t sequence, const TimeInfo& start, const TimeInfo& end, int channel, int fileType) {
    Block b = BuildHeader(kSearch, sequence, 40);
    putLe32(b.data() + 20, SearchKind(fileType));
    putLe32(b.data() + 24, bit(channel));
    // Differs from yearByte: a year of 2000 or earlier goes out as 0 here, not as its low byte.
    b[28] = static_cast<uint8_t>(start.year > 2000 ? start.year - 2000 : 0);
    b[29] = static_cast<uint8_t>(start.month);
    b[30] = start.day;
    b[31] = start.hour;
    b[32] = start.minute;
    b[33] = start.second;
    // The end has no date field. Two end times on different days with the same clock time give the
    // same block.
    b[34] = end.hour;
    b[35] = end.minute;
    b[36] = end.second;
    return b;
}

// The found flag separates a listed command whose code is -1 from a command the table lacks: 17
// returns -1 with found true, 19 returns 0 with found false.
int32_t PtzCode(int command, bool* found) {
    static constexpr struct {
        int command;
        int32_t code;
    } kTable[] = {{0, 20},  {5, 8},   {6, 7},    {7, 9},    {8, 10},   {9, 1},    {10, 2},
                  {11, 3},  {12, 4},  {13, 5},   {14, 6},   {15, 16},  {16, 14},  {17, -1},
                  {18, 21}, {20, -1}, {128, -1}, {129, -1}, {130, -1}, {-1, -1}};
    for (const auto& e : kTable)
        if (e.command == command) {
            if (found) *found = true;
            return e.code;
        }
    if (found) *found = false;
    return 0;
}

Block BuildPtzStart(uint32_t sequence, int command, int data, int channel) {
    const bool preset = command == 15;
    Block b = BuildHeader(kPtz, sequence, preset ? 232 : 52);
    putLe32(b.data() + 20, bit(channel));
    // The signed code is sent as its bit pattern, so -1 becomes four ff bytes. The found flag is
    // not asked for, so an unlisted command goes out with code 0.
    putLe32(b.data() + 24, static_cast<uint32_t>(PtzCode(command)));
    putLe32(b.data() + 28, command == 16 ? static_cast<uint32_t>(data) : 0);
    if (preset) {
        // The 180 bytes from 52 to 231 follow the plain form: 52 + 180 is the 232 in the header.
        // This count is big-endian, unlike the fields around it.
        putBe32(b.data() + 32, 180);
        putLe32(b.data() + 52, 1);
        std::memset(b.data() + 56, 0xff, 16);
        std::memset(b.data() + 72, 0x01, 128);
        // bytes 200-231 stay zero
    }
    return b;
}

Block BuildPtzStop(uint32_t sequence, int sessionChannel) {
    Block b = BuildHeader(kPtz, sequence, 52);
    putLe32(b.data() + 20, bit(sessionChannel));
    // The same code the table gives for command 0.
    putLe32(b.data() + 24, 20);
    return b;
}

// Takes the block by value, so the stored one is unchanged and can be numbered again for another
// send.
Block Numbered(Block b, uint32_t sequence) {
    putLe32(b.data() + 8, sequence);
    return b;
}

Block BuildModelQuery(uint32_t sequence) {
    Block b = BuildHeader(kDeviceModel, sequence, 32);
    putLe32(b.data() + 20, 1);
    putLe32(b.data() + 28, 1);
    return b;
}

Block BuildReadConfig(uint32_t sequence) { return BuildHeader(kReadConfig, sequence, 20); }

Block BuildWriteConfig(uint32_t sequence, std::span<const uint8_t> text, uint32_t total) {
    Block b = BuildHeader(kWriteConfig, sequence, 44);
    // The text ends at its first zero byte, at 16 bytes or at the end of the span, whichever comes
    // first. An empty span gives 0 and skips the copy, as its data pointer may be null.
    const size_t n = std::min<size_t>({text.size(), 16, static_cast<size_t>(std::find(text.begin(), text.end(), 0) - text.begin())});
    if (n) std::memcpy(b.data() + 20, text.data(), n);
    putLe32(b.data() + 40, total);
    return b;
}

bool LoginAccepted(std::span<const uint8_t> r) {
    if (r.size() < kReplySize) return false;
    // The reply's words are little-endian although the request's header is big-endian. The first
    // word plays no part in the decision.
    const uint32_t v = Le32(r.data() + 4);
    return v == 9 || v == 10 || v == 11;
}

bool MediaLoginAccepted(std::span<const uint8_t> r) {
    return r.size() >= kReplySize && Le32(r.data()) == 16 && Le32(r.data() + 4) == 0;
}

bool PlayControlAccepted(std::span<const uint8_t> r) {
    return r.size() >= kReplySize && Le32(r.data()) != 0 && Le32(r.data() + 4) == 0;
}

bool StatusOk(std::span<const uint8_t> r) { return r.size() >= kReplySize && Le32(r.data() + 4) == 0; }

bool ReadSearchHead(std::span<const uint8_t> b, size_t maxRecordBytes, SearchHead* out) {
    if (b.size() < kReplySize) return false;
    // Both fields are stored before they are judged, so after a false the caller can still read
    // them if eight bytes were given.
    out->total = Le32(b.data());
    out->status = Le32(b.data() + 4);
    if (out->status != 0 || out->total < kReplySize) return false;
    // The test above ensures the total is at least 8, so the subtraction cannot wrap. A total of
    // 304 leaves 296 bytes, two records of 148.
    return uint64_t(out->total) - kReplySize <= maxRecordBytes;
}

bool ReadSearchRecord(std::span<const uint8_t> b, SearchRecord* out) {
    if (b.size() < kSearchRecordSize) return false;
    out->fileSize = Le32(b.data());
    out->fileType = Le32(b.data() + 4);
    out->channelMask = Le32(b.data() + 8);
    // All 128 bytes are copied as sent and no terminator is added, so a reader must bound the name
    // by its size.
    std::memcpy(out->name.data(), b.data() + 12, kSearchNameSize);
    std::memcpy(out->start, b.data() + 140, 3);
    std::memcpy(out->end, b.data() + 143, 3);
    return true;
}

int HighestChannel(uint32_t mask, int fallback) {
    if (mask == 0) return fallback;
    // Ends because the mask has a bit set: 0x12 counts down from 31 to 4.
    int i = 31;
    while (!(mask & (1u << i))) --i;
    return i;
}

int ReadModel(std::span<const uint8_t> reply, const Block& request) {
    if (reply.size() < kModelReplySize) return -1;
    // The compared header includes the sequence number, so the request must be the block as it was
    // sent, and an answer to a query with another number is refused.
    if (std::memcmp(reply.data(), request.data(), kHeaderSize) != 0) return -1;
    // The mask keeps the result within 0-65535, so no model can be mistaken for the -1 of a
    // failure.
    return static_cast<int>(Be32(reply.data() + 24) & 0xffff);
}

int ChannelsForModel(int model) {
    static constexpr struct {
        int model;
        int channels;
    } kTable[] = {{0x0859, 8},  {0x0963, 8}, {0x0858, 4}, {0x9602, 4}, {0x0852, 4}, {0x0853, 8}, {0x0854, 16},
                  {0x0855, 16}, {0x0858, 4}, {0x0859, 8}, {0x0882, 4}, {0x0883, 8}, {0x0884, 16}};
    for (const auto& e : kTable)
        if (e.model == model) return e.channels;
    return 0;
}

// True only means the head was complete; the status is stored for the caller to judge.
bool ReadConfigHead(std::span<const uint8_t> b, ConfigHead* out) {
    if (b.size() < kConfigHeadSize) return false;
    out->status = Le32(b.data() + 4);
    std::memcpy(out->text.data(), b.data() + 8, out->text.size());
    out->total = Le32(b.data() + 28);
    return true;
}

_ChannelInfoSetting ReadChannelSetting(std::span<const uint8_t> block, int channel) {
    _ChannelInfoSetting s{};
    const size_t i = static_cast<size_t>(channel);
    s.nChannel = channel;
    // A name may fill all 20 bytes without a terminator, so szName needs 21 places and the line
    // after the loop ends it.
    for (size_t k = 0; k < kNameSize; ++k) s.szName[k] = static_cast<char>(at(block, kNames + kNameSize * i + k));
    s.szName[kNameSize] = 0;

    const uint8_t mainFirst = at(block, kMainFirst + i);
    // The reverse of the level mapping in WriteChannelSetting: 0, 1 and 2 become 6, 4 and 3. Any
    // higher byte also reads as 3.
    s.stMain.nLevel = mainFirst == 0 ? 6 : mainFirst == 1 ? 4 : 3;
    const uint8_t mainSecond = at(block, kMainSecond + i);
    s.stMain.nFormat = mainSecond == 0 ? 5 : mainSecond == 1 ? 4 : 3;
    const uint8_t mainThird = at(block, kMainThird + i);
    s.stMain.nFrameRate = mainThird > 25 ? 25 : mainThird;
    // One byte for the whole device, so every channel and both of its streams get the same value.
    s.stMain.byVideoSystem = at(block, kVideoSystem);
    // These flags are constants, not read from the block, and so are the alarm flags at the end;
    // they are the same for each channel.
    s.stMain.abyOption1[2] = s.stMain.abyOption1[3] = s.stMain.abyOption1[5] = 1;
    s.stMain.abyOption2[2] = s.stMain.abyOption2[3] = s.stMain.abyOption2[4] = 1;

    const size_t subAt = kSubFirst + 4 * i;
    // Put together with at() instead of Le32, so a block that ends inside the word reads the
    // missing bytes as 0 and nothing past its end.
    const uint32_t subFirst = uint32_t(at(block, subAt)) | uint32_t(at(block, subAt + 1)) << 8 |
                              uint32_t(at(block, subAt + 2)) << 16 | uint32_t(at(block, subAt + 3)) << 24;
    s.stSub.nLevel = subFirst == 0 ? 6 : subFirst == 1 ? 4 : 3;
    const uint8_t subSecond = at(block, kSubSecond + i);
    s.stSub.nFormat = subSecond == 1 ? 1 : 3;
    const uint8_t subThird = at(block, kSubThird + i);
    // A rate of 0 becomes 25 here, while the main stream keeps its 0.
    s.stSub.nFrameRate = (subThird > 25 || subThird == 0) ? 25 : subThird;
    s.stSub.byVideoSystem = at(block, kVideoSystem);
    s.stSub.abyOption1[2] = s.stSub.abyOption1[3] = s.stSub.abyOption1[5] = 1;
    s.stSub.abyOption2[0] = s.stSub.abyOption2[2] = 1;

    for (int k : {0, 3, 4, 5}) s.stAlarm.abyAlarm1[k] = 1;
    for (int k : {0, 3, 4}) s.stAlarm.abyAlarm2[k] = 1;
    return s;
}

// The channel goes straight into the offsets and must be 0-15: set() guards only the end of the
// block, not the border between two tables. Names and device alarms have their own writers, and
// bytes not named here keep their value.
void WriteChannelSetting(std::span<uint8_t> block, const _ChannelInfoSetting& s, int channel) {
    const size_t i = static_cast<size_t>(channel);
    // A level the device has no value for gives -1, and the block then keeps its old one: 4 writes
    // 1, 5 writes nothing.
    auto level = [](int v) { return v == 3 ? 2 : v == 4 ? 1 : v == 6 ? 0 : -1; };
    if (const int v = level(s.stMain.nLevel); v >= 0) set(block, kMainFirst + i, static_cast<uint8_t>(v));
    if (const int v = level(s.stSub.nLevel); v >= 0) {
        // The device's value is a four-byte word, so the upper three bytes are cleared to make it
        // read back as exactly v.
        const size_t subAt = kSubFirst + 4 * i;
        set(block, subAt, static_cast<uint8_t>(v));
        set(block, subAt + 1, 0);
        set(block, subAt + 2, 0);
        set(block, subAt + 3, 0);
    }
    set(block, kMainSecond + i, s.stMain.nFormat == 5 ? 0 : s.stMain.nFormat == 4 ? 1 : 2);
    set(block, kMainThird + i, static_cast<uint8_t>(s.stMain.nFrameRate < 26 ? s.stMain.nFrameRate : 25));
    // Any other format leaves the byte alone, whereas the main stream writes 2 for every format
    // but 5 and 4.
    if (s.stSub.nFormat == 1) set(block, kSubSecond + i, 1);
    else if (s.stSub.nFormat == 3) set(block, kSubSecond + i, 0);
    set(block, kSubThird + i, static_cast<uint8_t>(s.stSub.nFrameRate));
    set(block, kChannelAlarm + i, s.stAlarm.abyAlarm2[5] != 0 ? 0 : 2);
}

void WriteChannelName(std::span<uint8_t> block, const _ChannelInfoSetting& s, int channel) {
    const size_t slot = kNames + kNameSize * static_cast<size_t>(channel);
    for (size_t k = 0; k < 8; ++k) set(block, slot + k, static_cast<uint8_t>(s.szName[k]));
}

// The source order is 0, 4, 3, not ascending. The bytes belong to the device, not to a channel, so
// when several records are written the last one decides.
void WriteDeviceAlarm(std::span<uint8_t> block, const _ChannelInfoSetting& s) {
    set(block, kDeviceAlarm, s.stAlarm.abyAlarm2[0]);
    set(block, kDeviceAlarm + 1, s.stAlarm.abyAlarm2[4]);
    set(block, kDeviceAlarm + 2, s.stAlarm.abyAlarm2[3]);
}

// The caller first drops skip bytes whatever the kind. NeedMore then waits for more data, Retry
// asks for another call on the rest at once, and the other kinds have a whole message of size
// bytes at the front.
MessageCut CutMessage(std::span<const uint8_t> b, size_t capacity) {
    MessageCut c;
    // Also keeps the subtraction of nine further down from wrapping.
    if (b.size() <= kDevStatusSize) return c;
    long found = -1;
    int kind = -1;
    for (size_t i = 0; i + kMarkerSize <= b.size(); ++i)
        if ((kind = markerAt(b.data() + i)) >= 0) {
            found = static_cast<long>(i);
            break;
        }
    if (found < 0) {
        // Only a marker's first nine letters can still be completed by more data.
        c.skip = b.size() - (kMarkerSize - 1);
        return c;
    }
    const size_t p = static_cast<size_t>(found);
    const size_t avail = b.size() - p;
    c.skip = p;
    // Even a 24-byte device status waits until 72 bytes follow from its marker. The skip is
    // already set, so the garbage in front can go meanwhile.
    if (avail < kMessageMinimum) return c;
    switch (kind) {
        case 0: {
            // Summed in 64 bits because a length near 2^32 would wrap to a small total. A payload
            // of 88, two records, makes 128.
            const uint64_t total = kAlarmHeadSize + uint64_t(Le32(b.data() + p + 36));
            if (total > capacity) {  // can never be held: drop the marker, look on
                c.kind = MessageCut::Kind::Retry;
                c.skip = p + kMarkerSize;
                return c;
            }
            if (avail < total) return c;
            c.kind = MessageCut::Kind::Alarm;
            c.size = static_cast<size_t>(total);
            return c;
        }
        // Neither this size nor the device status's needs a check of its own, as both lie within
        // the 72 bytes already required.
        case 1:
            c.kind = MessageCut::Kind::Heartbeat;
            c.size = kHeartbeatSize;
            return c;
        default:
            c.kind = MessageCut::Kind::DevStatus;
            c.size = kDevStatusSize;
            return c;
    }
}

int16_t AlarmType(uint32_t code) {
    switch (code) {
        case 4: return ALARM_VIDEO_LOSS;
        case 7: return ALARM_IO_INPUT;
        case 14: return ALARM_DISK_FULL;
        case 36: return ALARM_MOTION;
        default: return ALARM_FRAME_PREDICTION;
    }
}

std::vector<AlarmInfo> AlarmsOf(std::span<const uint8_t> payload) {
    std::vector<AlarmInfo> out;
    // The offset advances only past a whole record, so it never exceeds the size and the
    // subtraction cannot wrap. A tail shorter than 44 bytes is ignored.
    for (size_t at = 0; payload.size() - at >= kAlarmRecordSize; at += kAlarmRecordSize) {
        const uint8_t* r = payload.data() + at;
        // Masks of 0x05 and 0x04 share only bit 2, which gives one alarm, for channel 2. The
        // alarms of one record share its type and time.
        const uint32_t both = Le32(r + 32) & Le32(r + 36);
        for (int i = 0; i <= 30; ++i) {
            if (!(both & (1u << i))) continue;
            AlarmInfo a{};
            a.nAlarmType = AlarmType(Le32(r));
            a.Channel = static_cast<int16_t>(i);
            a.AlarmTime.year = static_cast<int8_t>(r[20]);
            a.AlarmTime.month = r[21];
            a.AlarmTime.day = r[22];
            a.AlarmTime.hour = r[24];
            a.AlarmTime.minute = r[25];
            a.AlarmTime.second = r[26];
            out.push_back(a);
        }
    }
    return out;
}

// Channel 3 gives 30dcH264 and, for key frames, 31dcH264. The channel is a single character
// counted up from '0', so 10 becomes a colon.
ChunkIds MakeChunkIds(int channel) {
    ChunkIds ids;
    const uint8_t digit = static_cast<uint8_t>('0' + channel);
    const char* tail = "H264";
    ids.other = {digit, '0', 'd', 'c', uint8_t(tail[0]), uint8_t(tail[1]), uint8_t(tail[2]), uint8_t(tail[3])};
    ids.key = ids.other;
    ids.key[1] = '1';
    return ids;
}

ChunkCut CutChunk(std::span<const uint8_t> b, const ChunkIds& ids, size_t capacity) {
    constexpr size_t kHead = chunked::kFrameHeaderSize;  // 24, the same head size as the frame chunks there
    ChunkCut c;
    // A whole head is enough to look: an empty chunk counts the same however it was split.
    if (b.size() < kHead) return c;
    const uint8_t* d = b.data();
    long found = -1;
    for (size_t i = 0; i + ids.other.size() <= b.size(); ++i)
        if (std::memcmp(d + i, ids.other.data(), 8) == 0 || std::memcmp(d + i, ids.key.data(), 8) == 0) {
            found = static_cast<long>(i);
            break;
        }
    if (found < 0) {
        // Keeps the last seven bytes, since an eight-byte id may be split between two receives: of
        // 30 bytes, 23 are dropped.
        c.skip = b.size() - (ids.other.size() - 1);
        return c;
    }
    const size_t p = static_cast<size_t>(found);
    const size_t avail = b.size() - p;
    c.skip = p;
    if (avail < kHead) return c;
    const uint8_t* h = d + p;
    const uint32_t payload = Le32(h + 8);
    const uint16_t ext = le16(h + 12);
    // The extension lies between head and payload. With 8 extension bytes and a payload of 1000
    // the chunk is 1032 bytes and the payload starts at 32, counted from the chunk's own start
    // after the skip.
    const uint64_t total = uint64_t(kHead) + ext + payload;
    if (total > capacity) {
        c.kind = ChunkCut::Kind::Retry;
        // Moving on by one byte is enough not to find the same id again, and a real id just behind
        // it is not missed.
        c.skip = p + 1;
        return c;
    }
    if (avail < total) return c;
    c.kind = ChunkCut::Kind::Frame;
    c.size = static_cast<size_t>(total);
    c.key = h[1] == '1';
    c.payloadSize = payload;
    c.payloadOffset = kHead + ext;
    c.timeValue = le64(h + 16);
    // A shorter extension is stepped over but not read; hasTime stays false and FrameTimeMs goes
    // on with the earlier base.
    if (ext >= 6) {
        c.hasTime = true;
        for (int k = 0; k < 6; ++k) c.time[k] = static_cast<int8_t>(h[kHead + k]);
    }
    return c;
}

uint32_t FrameTimeMs(const ChunkCut& cut, bool baseRule, TimeBase* base) {
    // Done before the rule is looked at, so the base stays current on either path. It is the
    // caller's and lasts between chunks, so chunks must be passed in stream order.
    if (cut.hasTime) *base = {cut.time[0], cut.time[1], cut.time[2], cut.time[3], cut.time[4], cut.time[5]};
    if (!baseRule) return static_cast<uint32_t>(cut.timeValue);
    // Only the millisecond within the second is taken from the time value. With a base of 01:02:03
    // and a value of 5006780000, t is 500678, its remainder 678, and the result 3723678. The date
    // does not enter, so the time starts again at midnight.
    const uint64_t t = cut.timeValue / 10000;
    const int64_t ms = int64_t{base->hour} * 3600000 + int64_t{base->minute} * 60000 + int64_t{base->second} * 1000 +
                       static_cast<int64_t>(t % 1000);
    return static_cast<uint32_t>(ms);
}

}  // namespace rm
