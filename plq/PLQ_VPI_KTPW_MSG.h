#pragma once
// KTPW camera messages carried on the transaction protocol: request bodies,
// reply readers and the readers of what the platform pushes (media frames and
// alarms). Pure functions over byte spans; sockets and threads stay in the
// camera. All integers little-endian; fields read and written one by one at
// their offsets.
#include "plq/PLQ_MPI_MON_CAMERA.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plq::ktpw {

enum MsgId : uint32_t {
    kMsgConnectCamera = 0x40001,
    kMsgRealplay = 0x40005,
    kMsgStopRealplay = 0x40007,
    kMsgPtzControl = 0x40008,
    kMsgStartRecord = 0x40009,
    kMsgStopRecord = 0x4000A,
    kMsgSearchRecordFile = 0x4000B,
    kMsgBackplay = 0x4000C,
    kMsgStopBackplay = 0x4000D,
    kMsgPlayControl = 0x4000E,
    kMsgAlarmSubscribe = 0x4000F,
    kMsgAlarmData = 0x40101,
    kMsgMediaData = 0x40102,
};

// Request body sizes.
enum RequestSize : size_t {
    kSizeConnectCamera = 1064,
    kSizeRealplay = 168,
    kSizeStopRealplay = 20,
    kSizePtzControl = 52,
    kSizeStartRecord = 8,
    kSizeStopRecord = 4,
    kSizeSearchRecordFile = 36,
    kSizeBackplay = 296,
    kSizeStopBackplay = 8,
    kSizePlayControl = 16,
    kSizeAlarmSubscribe = 8,
};

// The message header that precedes every body of a received message.
constexpr size_t kMsgHeadSize = 24;
constexpr size_t kMsgIdAt = 4;
// Wire frame head: 64 bytes, the first 60 of them the 15 words of the head.
constexpr size_t kFrameHeadWireSize = 64;
constexpr size_t kFrameHeadWords = 15;
// Media message: header, 8 unread bytes, frame head; the payload follows.
constexpr size_t kMediaPayloadAt = kMsgHeadSize + 8 + kFrameHeadWireSize;  // 96
// Alarm message: header, 4 unread bytes, value, time; the text follows.
constexpr size_t kAlarmTextAt = kMsgHeadSize + 20;  // 44
constexpr size_t kTimeWireSize = 12;

constexpr size_t kLoginHandleAt = 1060;
constexpr size_t kPlaybackIdAt = 132;
constexpr size_t kSearchCountAt = 32;
constexpr size_t kSearchEntriesAt = 36;
constexpr size_t kSearchEntrySize = 172;

using Body = std::vector<uint8_t>;
using Bytes = std::span<const uint8_t>;

Body BuildConnectCamera(const char* cameraId, uint32_t vendorId, const char* connParam);
Body BuildRealplay(uint32_t loginHandle, int32_t stream);
Body BuildStopRealplay(uint32_t loginHandle);
Body BuildPtzControl(uint32_t loginHandle, int32_t a, int32_t b, int32_t c, int32_t d);
Body BuildStartRecord(uint32_t loginHandle);
Body BuildStopRecord(uint32_t loginHandle);
Body BuildSearchRecordFile(uint32_t loginHandle, const PLQ_S_VPI_TIME& start, const PLQ_S_VPI_TIME& end,
                           int32_t recordType);
Body BuildBackplay(uint32_t loginHandle, const char* fileName);
Body BuildStopBackplay(uint32_t loginHandle, uint32_t playbackId);
Body BuildPlayControl(uint32_t loginHandle, uint32_t playbackId, int32_t command, int32_t value);
Body BuildAlarmSubscribe(uint32_t loginHandle, bool start);

// The word at its offset of the reply body; false when the body is too short to
// hold it.
bool ReadLoginHandle(Bytes body, uint32_t* handle);
bool ReadPlaybackId(Bytes body, uint32_t* playbackId);
// One record per entry, in order: at most the count, and only the entries the
// body holds whole. A negative count, or a body without the count, gives none.
std::vector<PLQ_S_VPI_RECORD_FILE> ReadSearchReply(Bytes body);

PLQ_S_VPI_TIME ReadTime(Bytes wire);  // wire holds at least 12 bytes
void WriteTime(uint8_t* out, const PLQ_S_VPI_TIME& t);

// A message the platform pushed, starting at its message header.
struct Pushed {
    enum Kind { kIgnored, kMedia, kAlarm };
    Kind kind = kIgnored;
    // Media: the frame head and the payload (pointing into the message).
    PLQ_S_VPI_FRAME_HEAD head{};
    const uint8_t* payload = nullptr;
    size_t payloadLen = 0;
    // Alarm: the value, the time and the text up to its NUL or the message end.
    uint32_t alarmValue = 0;
    PLQ_S_VPI_TIME time{};
    std::string text;
};
// Messages of another id, and messages shorter than their heads, are ignored.
Pushed ReadPushed(Bytes msg);

}  // namespace plq::ktpw
