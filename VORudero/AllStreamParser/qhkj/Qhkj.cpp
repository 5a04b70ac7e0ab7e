/*
 * Builds the request frames sent to a device and takes apart the bytes that come back. Each
 * request is a zeroed buffer, tagged and length-prefixed, into which the builders write
 * little-endian fields at fixed body offsets. On the way in, FindTag locates a frame, CutFrame
 * measures it, NextItem walks the messages and packs inside it, and the media readers open their
 * bodies. The functions keep no state between calls, so buffering, sending and resynchronising
 * belong to the caller.
 */
#include "VORudero/AllStreamParser/qhkj/Qhkj.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace qhkj {
namespace {

constexpr uint8_t kTag[4] = {'A', 'A', 'A', 'A'};
constexpr uint8_t kPack[4] = {'P', 'A', 'C', 'K'};

// Writes the low byte first with no bounds check, so the caller must have sized the buffer to at
// least at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    put32(b, at, static_cast<uint32_t>(v));
    put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// A zeroed body of n bytes behind frame head and header.
Bytes message(uint32_t command, size_t bodyLength) {
    Bytes m(kFrameHeadSize + kHeaderSize + bodyLength, 0);
    std::memcpy(m.data(), kTag, 4);
    // The length leaves out the frame head itself; CutFrame adds kFrameHeadSize back when it
    // measures a frame.
    put32(m, 4, static_cast<uint32_t>(kHeaderSize + bodyLength));
    QhkjMsgHeader h;
    h.command = command;
    h.bodyLength = static_cast<uint32_t>(bodyLength);
    WriteMsgHeader(h, m.data() + kFrameHeadSize);
    return m;
}
constexpr size_t kBody = kFrameHeadSize + kHeaderSize;

// The mask goes into one of two stream fields, offset 4 for main or 12 otherwise, and is repeated
// at 28 either way; the field not chosen stays zero.
Bytes liveRequest(uint32_t command, int channel, bool main) {
    Bytes m = message(command, 36);
    const uint64_t mask = ChannelMask(channel);
    put64(m, kBody + (main ? 4 : 12), mask);
    put64(m, kBody + 28, mask);
    return m;
}

Bytes fileRequest(uint32_t command) { return message(command, 44); }

}  // namespace

// The shift count wraps at 32 and the 32-bit result is sign-extended: channel 3 gives 8, channel
// 32 gives 1 again, and channel 31 gives 0xFFFFFFFF80000000.
uint64_t ChannelMask(int channel) {
    const int32_t v = static_cast<int32_t>(1u << (static_cast<unsigned>(channel) & 31u));
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// Adding as unsigned avoids signed overflow, and the result is then sign-extended like the mask:
// channel 0 gives 1, channel -1 gives 0.
uint64_t ChannelPlusOne(int channel) {
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(channel) + 1u);
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

Bytes BuildMessage(uint32_t command, std::span<const uint8_t> body) {
    Bytes m = message(command, body.size());
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(m.data() + kBody, body.data(), body.size());
    return m;
}

Bytes BuildLogin(std::string_view user, std::string_view password) {
    Bytes m = message(kLogin, 140);
    put32(m, kBody, 1);
    // A text longer than its field is cut, and a shorter one is padded by the zeroes already
    // there. One that fills the field has no terminator.
    std::memcpy(m.data() + kBody + 8, user.data(), std::min(user.size(), kCredentialField));
    std::memcpy(m.data() + kBody + 8 + kCredentialField, password.data(), std::min(password.size(), kCredentialField));
    return m;
}

Bytes BuildOpenLive(int channel, int streamType) { return liveRequest(kOpenLive, channel, streamType == 0); }

Bytes BuildStopLive(int channel) { return liveRequest(kStopLive, channel, channel == 0); }

// The echo goes back at body offset 32, the same place ReadMediaHeader takes it from.
Bytes BuildMediaAck(uint32_t echo) {
    Bytes m = message(kMediaAck, 44);
    put32(m, kBody + 4, 1);
    put32(m, kBody + 32, echo);
    return m;
}

// A bare frame head with length 0, which CutFrame measures as a whole frame of kFrameHeadSize
// bytes and NextItem finds no item in.
Bytes BuildKeepAlive() {
    Bytes m(kFrameHeadSize, 0);
    std::memcpy(m.data(), kTag, 4);
    return m;
}

Bytes BuildSearch(int channel, uint32_t start, uint32_t end) {
    Bytes m = fileRequest(kSearch);
    put32(m, kBody, 3);
    put32(m, kBody + 4, 1);
    put64(m, kBody + 8, ChannelPlusOne(channel));
    put64(m, kBody + 16, ChannelPlusOne(channel));
    put32(m, kBody + 24, start);
    put32(m, kBody + 28, end);
    put32(m, kBody + 36, 0xFFFFFFFFu);
    return m;
}

// Unlike BuildSearch, this takes the channel field ready made and writes it unchanged, twice.
Bytes BuildPlayback(uint64_t channelField, uint32_t start, uint32_t end) {
    Bytes m = fileRequest(kPlayback);
    put32(m, kBody, 0xFFFFFFFFu);
    put32(m, kBody + 4, 1);
    put64(m, kBody + 8, channelField);
    put64(m, kBody + 16, channelField);
    put32(m, kBody + 24, start);
    put32(m, kBody + 28, end);
    put32(m, kBody + 36, 15);
    return m;
}

Bytes BuildPlaybackStop() {
    Bytes m = fileRequest(kPlaybackStop);
    put32(m, kBody + 4, 1);
    return m;
}

// PtzCode answers -1 for a command it does not map, so check that before passing its result as the
// code.
Bytes BuildPtz(int channel, int data, uint32_t code) {
    Bytes m = message(kPtz, 16);
    put32(m, kBody, static_cast<uint32_t>(channel));
    put32(m, kBody + 4, static_cast<uint32_t>(data));
    put32(m, kBody + 8, code);
    put32(m, kBody + 12, static_cast<uint32_t>(data));
    return m;
}

// Only the low 16 bits of the channel are sent; the other six body bytes stay zero.
Bytes BuildChannelRequest(uint32_t command, int channel) {
    Bytes m = message(command, 8);
    m[kBody] = static_cast<uint8_t>(channel);
    m[kBody + 1] = static_cast<uint8_t>(static_cast<unsigned>(channel) >> 8);
    return m;
}

Bytes BuildEmptyRequest(uint32_t command) { return message(command, 0); }

// A block that is too short returns the default greeting. Otherwise the version is filled in even
// when the greeting is not accepted, so the caller can report it.
Greeting ReadGreeting(std::span<const uint8_t> block) {
    Greeting g;
    if (block.size() < kGreetingMin) return g;
    g.version = Le32(block.data() + 12);
    g.accepted = std::memcmp(block.data(), "head", 4) == 0 && g.version == kVersion;
    return g;
}

QhkjMsgHeader ReadMsgHeader(const uint8_t* p) {
    return {Le32(p), Le32(p + 4), Le32(p + 8), Le32(p + 12)};
}

void WriteMsgHeader(const QhkjMsgHeader& h, uint8_t* p) {
    const uint32_t fields[] = {h.command, h.reserved, h.version, h.bodyLength};
    for (size_t i = 0; i < 4; ++i)
        for (size_t k = 0; k < 4; ++k) p[4 * i + k] = static_cast<uint8_t>(fields[i] >> (8 * k));
}

// Expects the bytes to start at a tag, which it does not check. NeedMore means call again with
// more bytes; with less than a frame head, length and total are not set yet.
Cut CutFrame(std::span<const uint8_t> bytes, size_t capacity) {
    Cut c;
    if (bytes.size() < kFrameHeadSize) return c;
    c.length = Le32(bytes.data() + 4);
    // Summed in 64 bits so that a length near 0xFFFFFFFF cannot wrap to a small total and pass the
    // capacity test.
    const uint64_t total = uint64_t(kFrameHeadSize) + c.length;
    // A frame larger than the caller's buffer could never become whole, so it is reported at once
    // instead of waiting for more bytes.
    if (total > capacity) {
        c.kind = Cut::TooLarge;
        return c;
    }
    c.total = static_cast<size_t>(total);
    c.kind = bytes.size() >= c.total ? Cut::Whole : Cut::NeedMore;
    return c;
}

// Returns the earliest match. A tag split across two reads is not found, so the last three bytes
// must be kept until more arrive.
size_t FindTag(std::span<const uint8_t> bytes, size_t from) {
    for (size_t i = from; i + 4 <= bytes.size(); ++i) {
        if (bytes[i] != 'A') continue;
        if (std::memcmp(bytes.data() + i, kTag, 4) == 0) return i;
    }
    return npos;
}

// Start at 0 and pass each item's next as the following at. Bodies are views into the frame and
// last only as long as its bytes.
Item NextItem(std::span<const uint8_t> frame, size_t at) {
    Item it;
    // The first test keeps the subtraction from wrapping when at lies past the end.
    if (at > frame.size() || frame.size() - at < kHeaderSize) return it;
    const uint8_t* p = frame.data() + at;
    const uint64_t left = frame.size() - at;
    if (std::memcmp(p, kPack, 4) == 0) {
        // Assumed truncated until both the pack header and its payload are known to fit; next is
        // set only after that.
        it.kind = Item::Truncated;
        if (left < kPackHeaderSize) return it;
        it.pack.parts = Le32(p + 8);
        it.pack.part = Le32(p + 16);
        it.pack.payloadLength = Le32(p + 20);
        if (left - kPackHeaderSize < it.pack.payloadLength) return it;
        it.kind = Item::Pack;
        it.body = frame.subspan(at + kPackHeaderSize, it.pack.payloadLength);
        it.next = at + kPackHeaderSize + it.pack.payloadLength;
        return it;
    }
    const QhkjMsgHeader h = ReadMsgHeader(p);
    it.command = h.command;
    const uint32_t length = h.bodyLength;
    if (left - kHeaderSize < length) {
        it.kind = Item::Truncated;
        return it;
    }
    it.kind = Item::Message;
    it.body = frame.subspan(at + kHeaderSize, length);
    it.next = at + kHeaderSize + length;
    return it;
}

bool ReadMediaHeader(std::span<const uint8_t> body, MediaHeader* out) {
    if (body.size() < kMediaHeaderSize) return false;
    const uint8_t* p = body.data();
    out->kind = Le32(p);
    out->type = Le32(p + 4);
    out->size = Le32(p + 8);
    out->echo = Le32(p + 32);
    out->timeUs = Le64(p + 44);
    return true;
}

// The header's size is checked against what the body really holds, by subtraction so that a huge
// value cannot overflow. The result is a view, not a copy.
bool MediaData(std::span<const uint8_t> body, const MediaHeader& h, std::span<const uint8_t>* out) {
    if (body.size() < kMediaHeaderSize || body.size() - kMediaHeaderSize < h.size) return false;
    *out = body.subspan(kMediaHeaderSize, h.size);
    return true;
}

// Drops the head of each block and joins the data; out must have room for AudioBlocks(data) *
// kAudioBlockData bytes.
void CopyAudio(std::span<const uint8_t> data, uint8_t* out) {
    const size_t n = AudioBlocks(data);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(out + i * kAudioBlockData, data.data() + i * kAudioBlockSize + kAudioBlockHead, kAudioBlockData);
}

SearchEntry ReadSearchEntry(const uint8_t* entry) {
    SearchEntry e;
    // Keeps the low 16 bits as a signed number, so 0xFFFF reads as -1.
    e.fileType = static_cast<int16_t>(Le32(entry + 8) & 0xFFFFu);
    e.start = Le32(entry + 16);
    e.end = Le32(entry + 20);
    return e;
}

// Maps by lookup, since the codes follow no formula: 8 becomes 9, 17 becomes 15, and 15, which is
// not listed, gives -1.
int PtzCode(int command) {
    static constexpr int kMap[][2] = {{0, 0},   {5, 12},  {6, 11},  {7, 10},  {8, 9},   {9, 3},   {10, 4},
                                      {11, 1},  {12, 2},  {13, 13}, {14, 14}, {16, 16}, {17, 15}, {18, 17}};
    for (const auto& m : kMap)
        if (m[0] == command) return m[1];
    return -1;
}

const char* PtzFailureText(uint32_t code) {
    static const char* const kTexts[] = {"写串口失败",     "没有找到协议集", "通道被锁定",
                                         "不能打断通道操作", "没有找到相关通道设置", "未启用通道",
                                         "通道处于等待中",   "预置点未启用",   "操作云台失败"};
    // Codes count from 1, so 1 picks the first text; 0 and anything above 9 give null, which the
    // caller must handle.
    return code >= 1 && code <= 9 ? kTexts[code - 1] : nullptr;
}

Refusal LoginRefusal(uint32_t reason) {
    switch (reason) {
    case 2: return {-1, "用户名或者密码错误"};
    case 3: return {kStatusLoginOverload, "登录超载"};
    case 4: return {-5, "登录拒绝，可能是被过滤IP 的原因"};
    default: return {};
    }
}

int AlarmType(uint32_t command) {
    switch (command) {
    case kAlarmVideoLoss: return ALARM_VIDEO_LOSS;
    case kAlarmMotion: return ALARM_MOTION;
    case kAlarmSwitchInput: return ALARM_IO_INPUT;
    default: return -1;
    }
}

uint32_t LocalSeconds(const TimeInfo& t) {
    std::tm tm = TmOf(t);
    // Lets mktime work out whether daylight saving applies on that date; a fixed value could shift
    // the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<uint32_t>(std::mktime(&tm));
}

TimeInfo LocalTime(uint32_t seconds) {
    const std::time_t s = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&s, &tm);
    return TimeInfoOf(tm);
}

// Counts from local midnight, so 01:02:03 gives 3723000. The largest ordinary value, 86399000,
// fits easily in 32 bits.
uint32_t MillisOfDay(uint32_t seconds) {
    const TimeInfo t = LocalTime(seconds);
    return (uint32_t(t.hour) * 3600u + uint32_t(t.minute) * 60u + t.second) * 1000u;
}

}  // namespace qhkj
