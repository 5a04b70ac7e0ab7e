#pragma once
// Records that cross the parser interface: calendar time, alarms, record files
// and media frames. "unsigned long" fields of the device SDK are 32 bits wide.
#include <cstddef>
#include <cstdint>
#include <ctime>

struct TimeInfo {
    int16_t year;
    int16_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    int32_t minsecond;
};
static_assert(sizeof(TimeInfo) == 12);
static_assert(offsetof(TimeInfo, day) == 4 && offsetof(TimeInfo, second) == 7 && offsetof(TimeInfo, minsecond) == 8);

// A broken-down time as the records carry it (no milliseconds).
inline TimeInfo TimeInfoOf(const std::tm& tm) {
    TimeInfo t{};
    t.year = static_cast<int16_t>(tm.tm_year + 1900);
    t.month = static_cast<int16_t>(tm.tm_mon + 1);
    t.day = static_cast<uint8_t>(tm.tm_mday);
    t.hour = static_cast<uint8_t>(tm.tm_hour);
    t.minute = static_cast<uint8_t>(tm.tm_min);
    t.second = static_cast<uint8_t>(tm.tm_sec);
    return t;
}
// And back, for the calendar functions (daylight saving left 0).
inline std::tm TmOf(const TimeInfo& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return tm;
}

// Alarm types as the protocol classes report them.
enum : int16_t {
    ALARM_FRAME_PREDICTION = 0,
    ALARM_DEVICE_START = 1,
    ALARM_MOTION = 2,
    ALARM_VIDEO_LOSS = 3,
    ALARM_DISK_FULL = 4,
    ALARM_VIDEO_BLIND = 5,
    ALARM_SD_CARD_ERROR = 7,
    ALARM_IO_INPUT = 20,
};

struct AlarmInfo {
    int16_t nAlarmType;
    int16_t Channel;     // 0-based
    TimeInfo AlarmTime;
    uint32_t nParam1;
    uint32_t nParam2;
};
static_assert(sizeof(AlarmInfo) == 24);
static_assert(offsetof(AlarmInfo, AlarmTime) == 4 && offsetof(AlarmInfo, nParam1) == 16 && offsetof(AlarmInfo, nParam2) == 20);

constexpr size_t kVideoFileNameSize = 128;

struct VideoFileInfo {
    char* pFileName;            // heap text owned by the record (the list frees it), or null
    uint32_t nFileNameLength;
    uint32_t nFileSize;
    uint8_t VideoFileName[kVideoFileNameSize];  // zero-terminated within the field
    int16_t nFileType;
    int16_t Channel;            // 0-based
    TimeInfo StartTime;
    TimeInfo EndTime;
    uint32_t nParam1;
    uint32_t nParam2;
};
// On the wire and in the boxed form the pointer is 4 bytes (176 in all); here only
// the pointer may be wider, every other field keeps its width and order.
constexpr size_t kPtrExtra = sizeof(void*) - 4;
static_assert(offsetof(VideoFileInfo, nFileNameLength) == 4 + kPtrExtra);
static_assert(offsetof(VideoFileInfo, VideoFileName) == 12 + kPtrExtra);
static_assert(offsetof(VideoFileInfo, nFileType) == 140 + kPtrExtra);
static_assert(offsetof(VideoFileInfo, StartTime) == 144 + kPtrExtra);
static_assert(offsetof(VideoFileInfo, EndTime) == 156 + kPtrExtra);
static_assert(offsetof(VideoFileInfo, nParam2) == 172 + kPtrExtra);
static_assert(sizeof(VideoFileInfo) == ((176 + kPtrExtra + alignof(VideoFileInfo) - 1) / alignof(VideoFileInfo)) * alignof(VideoFileInfo));

// Payload kinds of FrameInfo::nCodecType.
enum : uint32_t {
    CODEC_H264 = 0,
    CODEC_PCM = 10,
    CODEC_G711A = 11,
    CODEC_AMR_NB = 12,
    CODEC_AMR_16K = 13,
    CODEC_AAC = 14,
    CODEC_IMA_ADPCM = 15,
};

struct FrameInfo {
    char* pContent;        // malloc'ed payload, owned by the record
    uint32_t nLength;
    // When the record reached its frame list (monotonic nanoseconds, low and high
    // half): set by the list on every push, so a consumer that falls behind still
    // knows the pace the stream came at. 0: not stamped. Read and set through
    // FrameArrivalNs and SetFrameArrivalNs.
    uint32_t nArrivalLow;
    uint32_t nArrivalHigh;
    uint32_t nCodecType;
    uint32_t nTimeStamp;   // milliseconds on the protocol's own time base
    uint32_t nFrameRate;   // 0: not announced
    int32_t nWidth;        // <= 0: not announced
    int32_t nHeight;
    // Frames the list dropped unread (its drop rule, a clear, its bound) between the
    // consumer's previous frame and this one: set by the list when it hands the
    // record out. Above 0 the pictures from here to the next IDR picture may lack
    // their references.
    uint32_t nDiscardedBefore;
    uint32_t nReserved4;
    uint32_t nReserved5;
    uint32_t nFrameType;   // 1: key frame
    uint32_t nReserved6;
};
static_assert(offsetof(FrameInfo, nLength) == 4 + kPtrExtra);
static_assert(offsetof(FrameInfo, nArrivalLow) == 8 + kPtrExtra);
static_assert(offsetof(FrameInfo, nArrivalHigh) == 12 + kPtrExtra);
static_assert(offsetof(FrameInfo, nCodecType) == 16 + kPtrExtra);
static_assert(offsetof(FrameInfo, nTimeStamp) == 20 + kPtrExtra);
static_assert(offsetof(FrameInfo, nFrameRate) == 24 + kPtrExtra);
static_assert(offsetof(FrameInfo, nWidth) == 28 + kPtrExtra);
static_assert(offsetof(FrameInfo, nHeight) == 32 + kPtrExtra);
static_assert(offsetof(FrameInfo, nDiscardedBefore) == 36 + kPtrExtra);
static_assert(offsetof(FrameInfo, nFrameType) == 48 + kPtrExtra);
static_assert(offsetof(FrameInfo, nReserved6) + 4 == 56 + kPtrExtra);

inline uint64_t FrameArrivalNs(const FrameInfo& f) { return uint64_t{f.nArrivalHigh} << 32 | f.nArrivalLow; }
inline void SetFrameArrivalNs(FrameInfo& f, uint64_t ns) {
    f.nArrivalLow = static_cast<uint32_t>(ns);
    f.nArrivalHigh = static_cast<uint32_t>(ns >> 32);
}
