/*
 * Turns camera requests into byte bodies and reads replies and pushed messages back into structs,
 * holding no state between calls. The Build functions start from a zeroed vector of the request's
 * fixed size and fill in little-endian fields at fixed offsets, so bytes they do not set go out as
 * zero. The reply and push readers check the length before touching a field and report a short
 * body as false, an empty list or an ignored message. Times use one 12-byte form, shared by
 * searches, record entries and alarms.
 */
#include "plq/PLQ_VPI_KTPW_MSG.h"

#include <cstring>

namespace plq::ktpw {
namespace {

// There is no bounds check: at + 4 must not exceed the body size, which the fixed sizes and
// offsets used here ensure. Put32(b, 4, 1) writes the bytes 01 00 00 00 at offsets 4 to 7.
void Put32(Body& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// At most size - 1 characters of the text, the rest of the field zero.
void PutText(Body& b, size_t at, size_t size, const char* text) {
    if (!text) return;
    // Stopping one short of the field leaves its last byte at the zero the body was created with,
    // so the text is terminated even when cut.
    const size_t n = strnlen(text, size - 1);
    std::memcpy(b.data() + at, text, n);
}

Body Head(size_t size, uint32_t loginHandle) {
    Body b(size, 0);
    Put32(b, 0, loginHandle);
    return b;
}

}  // namespace

PLQ_S_VPI_TIME ReadTime(Bytes wire) {
    PLQ_S_VPI_TIME t{};
    const uint8_t* p = wire.data();
    t.usYear = Get16(p);
    t.usMonth = Get16(p + 2);
    t.ucDay = p[4];
    t.ucHour = p[5];
    t.ucMinute = p[6];
    t.ucSecond = p[7];
    t.uiMilliSecond = Get32(p + 8);
    return t;
}

void WriteTime(uint8_t* out, const PLQ_S_VPI_TIME& t) {
    out[0] = static_cast<uint8_t>(t.usYear);
    out[1] = static_cast<uint8_t>(t.usYear >> 8);
    out[2] = static_cast<uint8_t>(t.usMonth);
    out[3] = static_cast<uint8_t>(t.usMonth >> 8);
    out[4] = t.ucDay;
    out[5] = t.ucHour;
    out[6] = t.ucMinute;
    out[7] = t.ucSecond;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(t.uiMilliSecond >> (8 * i));
}

// The connect request carries no login handle, because the handle comes out of its reply. Its last
// four bytes, from offset 1060, stay zero here; ReadLoginHandle reads the handle at that same
// offset of the reply.
Body BuildConnectCamera(const char* cameraId, uint32_t vendorId, const char* connParam) {
    Body b(kSizeConnectCamera, 0);
    PutText(b, 0, 32, cameraId);
    Put32(b, 32, vendorId);
    PutText(b, 36, 1024, connParam);
    return b;
}

Body BuildRealplay(uint32_t loginHandle, int32_t stream) {
    Body b = Head(kSizeRealplay, loginHandle);
    Put32(b, 4, static_cast<uint32_t>(stream));
    return b;
}

Body BuildStopRealplay(uint32_t loginHandle) {
    Body b = Head(kSizeStopRealplay, loginHandle);
    Put32(b, 4, 1);
    return b;
}

Body BuildPtzControl(uint32_t loginHandle, int32_t a, int32_t b1, int32_t c, int32_t d) {
    Body b = Head(kSizePtzControl, loginHandle);
    Put32(b, 4, static_cast<uint32_t>(a));
    Put32(b, 8, static_cast<uint32_t>(b1));
    Put32(b, 12, static_cast<uint32_t>(c));
    Put32(b, 16, static_cast<uint32_t>(d));
    return b;
}

Body BuildStartRecord(uint32_t loginHandle) { return Head(kSizeStartRecord, loginHandle); }

Body BuildStopRecord(uint32_t loginHandle) { return Head(kSizeStopRecord, loginHandle); }

Body BuildSearchRecordFile(uint32_t loginHandle, const PLQ_S_VPI_TIME& start, const PLQ_S_VPI_TIME& end,
                           int32_t recordType) {
    Body b = Head(kSizeSearchRecordFile, loginHandle);
    WriteTime(b.data() + 4, start);
    WriteTime(b.data() + 16, end);
    Put32(b, 28, static_cast<uint32_t>(recordType));
    return b;
}

Body BuildBackplay(uint32_t loginHandle, const char* fileName) {
    Body b = Head(kSizeBackplay, loginHandle);
    PutText(b, 4, 128, fileName);
    return b;
}

Body BuildStopBackplay(uint32_t loginHandle, uint32_t playbackId) {
    Body b = Head(kSizeStopBackplay, loginHandle);
    Put32(b, 4, playbackId);
    return b;
}

Body BuildPlayControl(uint32_t loginHandle, uint32_t playbackId, int32_t command, int32_t value) {
    Body b = Head(kSizePlayControl, loginHandle);
    Put32(b, 4, playbackId);
    Put32(b, 8, static_cast<uint32_t>(command));
    Put32(b, 12, static_cast<uint32_t>(value));
    return b;
}

Body BuildAlarmSubscribe(uint32_t loginHandle, bool start) {
    Body b = Head(kSizeAlarmSubscribe, loginHandle);
    Put32(b, 4, start ? 1 : 0);
    return b;
}

bool ReadLoginHandle(Bytes body, uint32_t* handle) {
    if (body.size() < kLoginHandleAt + 4) return false;
    if (handle) *handle = Get32(body.data() + kLoginHandleAt);
    return true;
}

bool ReadPlaybackId(Bytes body, uint32_t* playbackId) {
    if (body.size() < kPlaybackIdAt + 4) return false;
    if (playbackId) *playbackId = Get32(body.data() + kPlaybackIdAt);
    return true;
}

std::vector<PLQ_S_VPI_RECORD_FILE> ReadSearchReply(Bytes body) {
    std::vector<PLQ_S_VPI_RECORD_FILE> out;
    if (body.size() < kSearchEntriesAt) return out;
    // Read as signed, so a count with the top bit set is negative and gives an empty list.
    const int32_t count = static_cast<int32_t>(Get32(body.data() + kSearchCountAt));
    if (count <= 0) return out;
    // Bounds the loop by the data present: a 400-byte body has 364 bytes after offset 36, room for
    // 2 whole entries of 172, so a count of 5 still yields 2.
    const uint64_t whole = (body.size() - kSearchEntriesAt) / kSearchEntrySize;
    const uint64_t n = static_cast<uint64_t>(count) < whole ? static_cast<uint64_t>(count) : whole;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* e = body.data() + kSearchEntriesAt + i * kSearchEntrySize;
        PLQ_S_VPI_RECORD_FILE r{};
        std::memcpy(r.szFileName, e, strnlen(reinterpret_cast<const char*>(e), sizeof r.szFileName - 1));
        r.dwAt132 = Get32(e + 132);
        r.dwAt136 = Get32(e + 136);
        r.stFirstTime = ReadTime(Bytes(e + 140, kTimeWireSize));
        r.stSecondTime = ReadTime(Bytes(e + 152, kTimeWireSize));
        r.dwAt128 = Get32(e + 128);
        r.dwAt164 = Get32(e + 164);
        r.dwAt168 = Get32(e + 168);
        out.push_back(r);
    }
    return out;
}

Pushed ReadPushed(Bytes msg) {
    Pushed p;
    if (msg.size() < kMsgHeadSize) return p;
    const uint32_t id = Get32(msg.data() + kMsgIdAt);
    if (id == kMsgMediaData) {
        if (msg.size() < kMediaPayloadAt) return p;
        // The frame head starts 8 bytes after the message header, at offset 32. Its 15 words end
        // at 92 and the payload starts at 96, so the last four bytes of the wire head are skipped.
        const uint8_t* h = msg.data() + kMsgHeadSize + 8;
        static_assert(kFrameHeadWords == PLQ_VPI_FRAME_HEAD_WORDS);
        for (size_t i = 0; i < kFrameHeadWords; ++i) p.head.aiWord[i] = static_cast<int32_t>(Get32(h + 4 * i));
        // Not a copy: the payload is valid only as long as the message buffer. A message of
        // exactly 96 bytes gives a payload of length 0.
        p.payload = msg.data() + kMediaPayloadAt;
        p.payloadLen = msg.size() - kMediaPayloadAt;
        p.kind = Pushed::kMedia;
    } else if (id == kMsgAlarmData) {
        if (msg.size() < kAlarmTextAt) return p;
        const uint8_t* b = msg.data() + kMsgHeadSize;
        p.alarmValue = Get32(b + 4);
        p.time = ReadTime(Bytes(b + 8, kTimeWireSize));
        const char* text = reinterpret_cast<const char*>(msg.data() + kAlarmTextAt);
        // The length limit covers a text that arrives without a NUL; it then ends with the
        // message.
        p.text.assign(text, strnlen(text, msg.size() - kAlarmTextAt));
        p.kind = Pushed::kAlarm;
    }
    return p;
}

}  // namespace plq::ktpw
