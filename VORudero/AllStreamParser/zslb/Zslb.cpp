/*
 * Builds the fixed-size requests of the binary device protocol, reads the fields of its replies
 * and holds the tables that translate between device codes and the program's own values. The
 * builders fill a zeroed or fully written body and pass it to BuildRequest, which adds the head;
 * the readers check the size first and return false on short input without touching their output.
 * Byte order varies: the request head, the live stream and the playback body are big-endian, the
 * other numeric bodies little-endian. There is no shared state, so a caller of RaisedAlarms must
 * keep the previous alarm state itself.
 */
#include "VORudero/AllStreamParser/zslb/Zslb.h"

#include <algorithm>
#include <cstring>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace zslb {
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
// Each byte is widened before the shift; a plain uint8_t would become a signed int, and a high
// byte of 0x80 or more would reach its sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A text in a 32-byte request field: at most 31 characters, zero-terminated.
void putText32(uint8_t* field, std::string_view s) {
    // No terminator is written, so the field must be zero beforehand. A text of 40 characters
    // gives 31 bytes, and byte 31 stays zero.
    const size_t n = std::min<size_t>(s.size(), 31);
    std::memcpy(field, s.data(), n);
}

}  // namespace

// Returns a request of constant size, zero after the body. A body too long for the space behind
// the head is cut without notice.
Request BuildRequest(uint32_t command, std::span<const uint8_t> body) {
    Request r{};
    const size_t n = std::min(body.size(), kRequestSize - kHeaderSize);
    putBe32(r.data(), 1);
    putBe32(r.data() + 4, command);
    // Byte 8 differs from zero for these two commands only.
    if (command == kPlayback) r[8] = 0xff;
    if (command == kPtz) r[8] = 0x53;
    // Counts the head and the body actually copied, not the fixed request size; an empty body
    // gives kHeaderSize.
    putBe32(r.data() + 16, static_cast<uint32_t>(kHeaderSize + n));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(r.data() + kHeaderSize, body.data(), n);
    return r;
}

Request BuildLogin(std::string_view user, std::string_view password) {
    uint8_t body[64] = {};
    putText32(body, user);
    putText32(body + 32, password);
    return BuildRequest(kLogin, body);
}

Request BuildLiveStream(int channel, int streamType, std::string_view user, std::string_view password) {
    // Five 4-byte words and two 32-byte text fields: 20 + 64 = 84.
    uint8_t body[84] = {};
    putBe32(body, 1);
    putBe32(body + 4, 16);
    // The channel travels as a bit, so channel 3 becomes 8. The range is tested before the shift
    // because a negative shift count is undefined; outside it the mask is 0.
    putBe32(body + 8, (channel >= 0 && channel <= kMaxChannel) ? 1u << channel : 0u);
    putBe32(body + 12, 1);
    // The value is inverted on the wire: stream type 0 sends 1, any other type sends 0.
    putBe32(body + 16, streamType == 0 ? 1 : 0);
    putText32(body + 20, user);
    putText32(body + 52, password);
    return BuildRequest(kLiveStream, body);
}

Request BuildChannelCount() {
    uint8_t body[8] = {};
    putLe32(body, 1);
    return BuildRequest(kChannelCount, body);
}

Request BuildAlarm(bool subscribe) {
    uint8_t body[kAlarmRecordSize] = {};
    putLe32(body + 4, subscribe ? 1 : 0);
    return BuildRequest(kAlarm, body);
}

bool ReadReplyHead(std::span<const uint8_t> b, ReplyHead* out) {
    if (b.size() < kReplyHeadSize) return false;
    out->length = le32(b.data());
    out->error = le32(b.data() + 4);
    return true;
}

// Only the end's time of day is sent, not its date, so the request names a single day, that of
// start.
Request BuildRecordSearch(const TimeInfo& start, const TimeInfo& end, int channel, int fileType) {
    uint8_t body[20] = {};
    putLe32(body, static_cast<uint32_t>(fileType));
    uint32_t mask = 0;
    // All channels means the low 16 bits; a valid channel sets its own bit, and anything else
    // leaves the mask empty.
    if (channel == kAllChannels) mask = 0xffff;
    else if (channel >= 0 && channel <= kMaxChannel) mask = 1u << channel;
    putLe32(body + 4, mask);
    // The year has one byte and counts from 2000: 2024 is sent as 24.
    body[8] = static_cast<uint8_t>(start.year - 2000);
    body[9] = static_cast<uint8_t>(start.month);
    body[10] = start.day;
    body[11] = start.hour;
    body[12] = start.minute;
    body[13] = start.second;
    body[14] = end.hour;
    body[15] = end.minute;
    body[16] = end.second;
    return BuildRequest(kRecordSearch, body);
}

Request BuildPlayback(const VideoFileInfo& f) {
    // The order is the wire order. The 17 words take 68 bytes, the value of the second word, so
    // adding a word means changing both sizes and that value. As in the search, the end has no
    // date.
    const uint32_t words[17] = {1,
                                68,
                                2,
                                0,
                                0,
                                0,
                                static_cast<uint32_t>(f.Channel),
                                1,
                                static_cast<uint32_t>(f.StartTime.year),
                                static_cast<uint32_t>(f.StartTime.month),
                                f.StartTime.day,
                                f.StartTime.hour,
                                f.StartTime.minute,
                                f.StartTime.second,
                                f.EndTime.hour,
                                f.EndTime.minute,
                                f.EndTime.second};
    // Needs no zeroing, since the loop writes all 68 bytes.
    uint8_t body[68];
    for (size_t i = 0; i < 17; ++i) putBe32(body + 4 * i, words[i]);
    return BuildRequest(kPlayback, body);
}

// Sends code as given; PtzDeviceCode is what turns a program command into a device code.
Request BuildPtz(int channel, uint32_t code, uint32_t parameter) {
    uint8_t body[32] = {};
    putLe32(body, static_cast<uint32_t>(channel));
    putLe32(body + 4, code);
    putLe32(body + 8, parameter);
    return BuildRequest(kPtz, body);
}

Request BuildFastForward(int channel) {
    uint8_t body[20] = {};
    putLe32(body, 5);
    putLe32(body + 4, static_cast<uint32_t>(channel));
    putLe32(body + 8, 16);
    putLe32(body + 16, 20);
    return BuildRequest(kFastForward, body);
}

// The result also feeds PtzIsPreset and PtzNeedsStop, which expect device codes: command 17 gives
// 15, a preset code without a stop, while command 5 gives 9, which needs one.
uint32_t PtzDeviceCode(int command) {
    switch (command) {
        case 5: return 9;
        case 6: return 10;
        case 7: return 11;
        case 8: return 12;
        case 9: return 1;
        case 10: return 5;
        case 11: return 7;
        case 12: return 3;
        case 13: return 14;
        case 14: return 13;
        case 15: return 18;
        case 16: return 17;
        case 17: return 15;
        case 18: return 16;
        case 21: return 8;
        case 22: return 6;
        case 23: return 2;
        case 24: return 4;
        default: return 0;  // 0 and every command not in the table
    }
}

bool PtzIsPreset(uint32_t code) { return code == 15 || code == 16 || code == 17; }

// Code 0 is an unmapped command, so there is nothing to stop. The excluded range is wider than the
// presets: code 18, from command 15, needs no stop either.
bool PtzNeedsStop(uint32_t code) { return code != 0 && !(code >= 15 && code <= 20); }

int FileTypeForRecordType(uint32_t recordType) {
    switch (recordType) {
        case 1: return 3;
        case 2: return 1;
        case 3: return 6;
        case 4: return 7;
        default: return 0;
    }
}

// The highest set bit wins because later hits overwrite earlier ones: 0x0A gives 3. An empty mask
// gives 0, the same as channel 0.
int ChannelForMask(uint32_t mask) {
    int c = 0;
    for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) c = i;
    return c;
}

bool ReadSearchRecord(std::span<const uint8_t> b, const TimeInfo& start, const TimeInfo& end, VideoFileInfo* out) {
    // This check covers every fixed offset read below, up to byte 145.
    if (b.size() < kSearchRecordSize || out == nullptr) return false;
    const uint8_t* name = b.data() + 12;
    size_t len = 0;
    while (len < kVideoFileNameSize - 1 && name[len] != 0) ++len;
    // Clears the whole field first; with the length held one below the field size, the name stays
    // terminated even when the record has no zero byte.
    std::memset(out->VideoFileName, 0, sizeof out->VideoFileName);
    std::memcpy(out->VideoFileName, name, len);
    out->nFileNameLength = static_cast<uint32_t>(len);
    out->nFileSize = le32(b.data());
    out->nFileType = static_cast<int16_t>(FileTypeForRecordType(le32(b.data() + 4)));
    out->Channel = static_cast<int16_t>(ChannelForMask(le32(b.data() + 8)));
    // The record holds only times of day, so the dates come from the range that was searched.
    out->StartTime = TimeInfo{start.year, start.month, start.day, b[140], b[141], b[142], 0};
    out->EndTime = TimeInfo{end.year, end.month, end.day, b[143], b[144], b[145], 0};
    out->nParam1 = 0;
    out->nParam2 = 0;
    return true;
}

bool ReadLoginReply(std::span<const uint8_t> b, LoginReply* out) {
    if (b.size() < kLoginReplySize) return false;
    out->length = le32(b.data());
    out->error = le32(b.data() + 4);
    out->privilege = le32(b.data() + 8);
    out->remotePrivilege = le32(b.data() + 12);
    return true;
}

int PrivilegeFor(uint32_t errorCode) {
    switch (errorCode) {
        case 9: return 1;
        case 10: return 2;
        case 11: return 3;
        default: return 0;
    }
}

bool ReadChannelReply(std::span<const uint8_t> b, ChannelReply* out) {
    if (b.size() < kChannelReplySize) return false;
    out->state = le32(b.data() + 20);
    // The model is read big-endian although the state just before it is little-endian;
    // ChannelsForModel relies on this order.
    out->model = be32(b.data() + 24);
    return true;
}

int ChannelsForModel(uint32_t model) {
    switch (model) {  // whole-model overrides come first: they win over the family table
        case 0x01009611: return 4;
        case 0x01009617: return 8;
        case 0x01003116: return 16;
        default: break;
    }
    // The family table ignores the upper 16 bits: 0x9613 splits into family 0x96 and variant 0x13,
    // which gives 8. An unlisted pair gives 0.
    const uint8_t family = static_cast<uint8_t>(model >> 8);
    const uint8_t variant = static_cast<uint8_t>(model);
    switch (family) {
        case 0x15:
            if (variant == 0x13 || variant == 0x14) return 8;
            if (variant == 0x15) return 16;
            return 0;
        case 0x90: return variant == 0x00 ? 4 : 0;
        case 0x96:
            if (variant == 0x02 || variant == 0x12) return 4;
            if (variant == 0x03 || variant == 0x13) return 8;
            if (variant == 0x14 || variant == 0x15) return 16;
            return 0;
        default: return 0;
    }
}

// Takes kind and code from the first four bytes and the state from byte 8 on; bytes 4 to 7 are
// passed over.
bool ReadAlarmRecord(std::span<const uint8_t> b, AlarmRecord* out) {
    if (b.size() < kAlarmRecordSize) return false;
    out->kind = static_cast<uint16_t>(b[0] | b[1] << 8);
    out->code = static_cast<uint16_t>(b[2] | b[3] << 8);
    std::memcpy(out->state.data(), b.data() + 8, kAlarmStateSize);
    return true;
}

// Tests only the bytes present, so a fragment can be judged early: empty input is true, and a
// single byte is compared with the low half of the kind.
bool OpensAlarmRecord(std::span<const uint8_t> b) {
    return (b.size() < 1 || b[0] == (kAlarmKind & 0xff)) && (b.size() < 2 || b[1] == (kAlarmKind >> 8));
}

std::vector<RaisedAlarm> RaisedAlarms(const AlarmState& previous, const AlarmState& current, int sessionChannel) {
    std::vector<RaisedAlarm> out;
    // Only bits that went from 0 to 1 count: 0x01 to 0x03 is raised, 0x03 to 0x01 is not. Several
    // new bits in one byte make one alarm.
    auto raised = [&](size_t i) { return (current[i] & ~previous[i]) != 0; };
    struct Area {
        size_t at;
        int16_t type;
    };
    // Each area has 16 bytes, and the position within it becomes the reported channel: a new bit
    // in byte 34 is an input alarm on channel 2.
    for (Area a : {Area{16, ALARM_MOTION}, Area{32, ALARM_IO_INPUT}, Area{48, ALARM_VIDEO_LOSS}})
        for (size_t i = 0; i < 16; ++i)
            if (raised(a.at + i)) out.push_back({a.type, static_cast<int16_t>(i)});
    // The disk state is a single byte with no channel of its own, so the alarm is reported under
    // the session's channel.
    if (raised(80)) out.push_back({ALARM_DISK_FULL, static_cast<int16_t>(sessionChannel)});
    return out;
}

}  // namespace zslb
