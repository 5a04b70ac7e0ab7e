/*
 * Builds the JSON request bodies of a DVRIP session, reads the device's replies and cuts received
 * media bytes into frames. A body function returns text, which Message puts behind a binary
 * header. A received message goes the other way: MessageIdOf tells its kind, PayloadOf bounds its
 * content, and a reply reader or MediaCutter takes that content. The free functions keep no state
 * between calls. MediaCutter does: unfinished bytes, the loss count and the time of the last
 * I-frame carry over from one Input to the next.
 */
#include "VORudero/AllStreamParser/hzxmnet/HzxmNet.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "base/Log.h"
#include "base/Md5.h"

namespace hzxmnet {

namespace {

// Bytes are joined one by one, so p needs no alignment. The top byte is widened to unsigned first,
// because shifting it by 24 as an int could reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A time text of fewer than 19 characters reads as zero time.
TimeInfo TimeFromText(const std::string& text) {
    if (text.size() < 19) return TimeInfo{};
    return dvrip::ParseTimeText(text);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The month term makes March 0 and February 11. For April it is 1, and (153 + 2) / 5 gives the
    // 31 days of March before it.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. Check with 1970-01-01: era 4, yoe 369, doy 306 and doe
    // 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same years that begin in March; SeekStart needs the two to
// agree.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The three corrections take out the leap days before the division by 365, so the last day of
    // a leap year does not slip into the next year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March: doy 306 gives 1532 / 153 = 10, which becomes January, day 1.
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

int SecondsOfDay(const TimeInfo& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

}  // namespace

std::string LoginBody(const char* user, const char* password) {
    char digest[9] = {};
    // A null password is digested as an empty text; only the first eight characters of the digest
    // buffer go into the body.
    MakePasswordDigest(digest, password ? password : "");
    Json::Value v(Json::objectValue);
    v["EncryptType"] = "MD5";
    v["LoginType"] = "DVRIP-Web";
    v["PassWord"] = std::string(digest, 8);
    v["UserName"] = user ? user : "";
    return WriteDvripText(v);
}

std::string KeepAliveBody(int32_t sessionId) {
    Json::Value v(Json::objectValue);
    v["Name"] = "KeepAlive";
    // The keep-alive and guard bodies write the id with SessionIdPadded, the other bodies that
    // carry one with SessionIdPlain.
    v["SessionID"] = dvrip::SessionIdPadded(sessionId);
    return WriteDvripText(v);
}

std::string GuardBody(int32_t sessionId) {
    Json::Value v(Json::objectValue);
    v["Name"] = "";
    v["SessionID"] = dvrip::SessionIdPadded(sessionId);
    return WriteDvripText(v);
}

std::string MonitorBody(uint16_t messageId, int32_t sessionId, int channel, int streamType) {
    Json::Value v(Json::objectValue);
    v["Name"] = "OPMonitor";
    // This reference stays good when SessionID is added to v below, since inserting a member into
    // a JsonCpp object does not move the others.
    Json::Value& op = v["OPMonitor"];
    if (messageId == dvrip::MONITOR_REQ) op["Action"] = "Start";
    if (messageId == dvrip::MONITOR_CLAIM) op["Action"] = "Claim";
    Json::Value& p = op["Parameter"];
    p["Channel"] = channel;
    p["CombinMode"] = "NONE";
    p["StreamType"] = streamType != 0 ? "Extra" : "Main";
    p["TransMode"] = "TCP";
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string PlayBackBody(const char* action, int32_t sessionId, int channel, const VideoFileInfo& file) {
    Json::Value v(Json::objectValue);
    v["Name"] = "OPPlayBack";
    Json::Value& op = v["OPPlayBack"];
    op["Action"] = action;
    op["EndTime"] = FormatDvripTime(file.EndTime);
    const char* name = reinterpret_cast<const char*>(file.VideoFileName);
    // The length is bounded by the field, so a name that fills it without a terminating zero is
    // not read past its end.
    op["Parameter"]["FileName"] = std::string(name, strnlen(name, kVideoFileNameSize));
    op["Parameter"]["PlayMode"] = "ByName";
    op["Parameter"]["TransMode"] = "TCP";
    op["Parameter"]["Value"] = channel;
    // For a seek this is the target position: SeekPlayBack puts the result of SeekStart into its
    // copy of the file record.
    op["StartTime"] = FormatDvripTime(file.StartTime);
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

const char* EventLetter(int fileType) {
    switch (fileType) {
    case 2: case 7: return "A";
    case 3: return "*";
    case 4: return "H";
    case 6: return "M";
    // Types without a case of their own, such as 0, 1 and 5, are queried as "R".
    default: return "R";
    }
}

std::string FileQueryBody(int32_t sessionId, const TimeInfo& begin, const TimeInfo& end, int channel, int fileType) {
    Json::Value v(Json::objectValue);
    v["Name"] = "OPFileQuery";
    Json::Value& q = v["OPFileQuery"];
    q["BeginTime"] = FormatDvripTime(begin);
    q["Channel"] = channel;
    q["DriverTypeMask"] = "0x0000FFFF";
    q["EndTime"] = FormatDvripTime(end);
    q["Event"] = EventLetter(fileType);
    q["Type"] = "h264";
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

const char* PtzCommandName(int command) {
    static const char* const kNames[] = {
        "ZoomWide",     "ZoomTile",        "FocusNear",         "FocusFar",        "DirectionUp",
        "DirectionDown", "DirectionLeft",  "DirectionRight",    "IRISLarge",       "IRISSmall",
        "StartTour",    "GotoPreset",      "SetPreset",         "ClearPreset",     nullptr,
        nullptr,        "DirectionLeftUp", "DirectionLeftDown", "DirectionRightUp", "DirectionRightDown",
        "StopTour",     "ClearTour",       "AddTour",           "DeleteTour"};
    // Entry 0 belongs to command 5 and the last to 28. The two nulls keep the places of 19 and 20,
    // so later names stay aligned.
    if (command < 5 || command > 28) return nullptr;
    return kNames[command - 5];
}

// For these, ptzThread skips the hold and the stop form, and DoPtzControlEx remembers no pressed
// move to release.
bool PtzHasNoStop(int command) { return command == 15 || (command >= 25 && command <= 28); }

std::string PtzBody(int32_t sessionId, int channel, int command, int data, bool start) {
    int preset = 0, step = 0, tour = 0, ch = channel;
    // Movement and lens commands: data is the step, and Preset tells start (65535) from stop (-1).
    if ((command >= 5 && command <= 14) || (command >= 21 && command <= 24)) {
        preset = start ? 65535 : -1;
        step = data;
    } else if (command >= 16 && command <= 18) {
        // Preset commands: data is the preset number, and the stop form is marked by channel -1
        // instead.
        preset = data;
        if (!start) ch = -1;
    } else if (command == 15 || command == 25 || command == 26) {
        tour = 1;
    } else {
        // Reached by 27 and 28, and by ids without a name, whose body then goes out without a
        // Command.
        tour = 1;
        step = 5;
        preset = data;
    }
    Json::Value v(Json::objectValue);
    v["Name"] = "OPPTZControl";
    Json::Value& op = v["OPPTZControl"];
    if (const char* name = PtzCommandName(command)) op["Command"] = name;
    Json::Value& p = op["Parameter"];
    p["AUX"]["Number"] = 0;
    p["AUX"]["Status"] = "On";
    p["Channel"] = ch;
    p["MenuOpts"] = "Enter";
    p["Pattern"] = "Start";
    p["Preset"] = preset;
    p["Step"] = step;
    p["Tour"] = tour;
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::vector<uint8_t> Message(uint16_t messageId, int32_t sessionId, const std::string& body) {
    // A message of exactly the buffer size still passes. The empty result is what
    // HzxmNetParser::queue takes as nothing to send.
    if (dvrip::kHeaderSize + body.size() > kMessageBufferSize) {
        VOR_LOG_WARN("DVRIP message %u too long (%zu bytes), not sent", static_cast<unsigned>(messageId), body.size());
        return {};
    }
    return dvrip::BuildMessage(sessionId, messageId, body);
}

uint16_t MessageIdOf(const uint8_t* p, size_t n) {
    return (p != nullptr && n >= dvrip::kHeaderSize) ? le16(p + dvrip::kMessageIdOffset) : 0;
}

namespace {
const uint8_t kNoBytes[1] = {0};
// Readers take a pointer even for no bytes.
const uint8_t* orEmpty(const uint8_t* p) { return p ? p : kNoBytes; }
}  // namespace

Payload PayloadOf(const uint8_t* p, size_t n) {
    Payload out;
    out.data = kNoBytes;
    if (p == nullptr || n < dvrip::kHeaderSize) return out;
    // The smaller length wins: 500 announced with 300 present gives 300, and bytes beyond the
    // announced length are left out.
    const uint64_t announced = le32(p + dvrip::kLengthOffset);
    const uint64_t present = n - dvrip::kHeaderSize;
    out.data = p + dvrip::kHeaderSize;
    out.size = static_cast<size_t>(announced < present ? announced : present);
    return out;
}

void FillFile(VideoFileInfo* out, const std::string& name, const std::string& sizeHex, const std::string& begin,
              const std::string& end) {
    std::memset(out->VideoFileName, 0, sizeof out->VideoFileName);
    // At most 127 characters are copied into the cleared 128-byte field, so the name keeps its
    // terminating zero.
    const size_t n = name.size() < kFileNameMax ? name.size() : kFileNameMax;
    std::memcpy(out->VideoFileName, name.data(), n);
    out->nFileNameLength = static_cast<uint32_t>(n);
    // The text is hexadecimal and counts units of 1024 bytes: "0x400" is 1024 units, or 1048576
    // bytes. Text without a number gives 0.
    const unsigned long long kib = std::strtoull(sizeHex.c_str(), nullptr, 16);
    out->nFileSize = static_cast<uint32_t>(kib * 1024u);
    int channel = 0;
    if (name.size() >= 21) {
        // Characters 18 to 20 hold a channel counted from 1: "003" is stored as 2. Reading stops
        // at the first non-digit; with no digit, or a shorter name, the stored channel is -1.
        for (size_t i = 18; i <= 20; ++i) {
            const char c = name[i];
            if (c < '0' || c > '9') break;
            channel = channel * 10 + (c - '0');
        }
    }
    out->Channel = static_cast<int16_t>(channel - 1);
    out->StartTime = TimeFromText(begin);
    out->EndTime = TimeFromText(end);
}

std::vector<VideoFileInfo> ReadFileList(const uint8_t* payload, size_t n, bool* fourMembers) {
    std::vector<VideoFileInfo> files;
    Json::Value root;
    dvrip::ParseReply(orEmpty(payload), payload ? n : 0, &root);
    *fourMembers = dvrip::MemberCount(root) == 4;
    if (!*fourMembers) return files;
    const Json::Value* list = dvrip::MemberAt(root, 1);
    if (list == nullptr || !list->isArray()) return files;
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        const Json::Value& e = (*list)[i];
        VideoFileInfo f{};
        // Members are taken by index: 4 is the name, 3 the size, 0 the begin and 2 the end time.
        FillFile(&f, dvrip::ReadText(dvrip::MemberAt(e, 4)), dvrip::ReadText(dvrip::MemberAt(e, 3)),
                 dvrip::ReadText(dvrip::MemberAt(e, 0)), dvrip::ReadText(dvrip::MemberAt(e, 2)));
        files.push_back(f);
    }
    return files;
}

int16_t AlarmTypeOf(const std::string& event) {
    if (event == "VideoMotion") return 2;
    if (event == "VideoLoss") return 3;
    if (event == "StorageLowSpace") return 4;
    if (event == "VideoBlind") return 5;
    if (event == "StorageFailure" || event == "StorageNotExist") return 7;
    if (event == "LocalIO") return 20;
    return -1;
}

bool ReadAlarm(const uint8_t* payload, size_t n, AlarmInfo* out) {
    Json::Value root;
    dvrip::ParseReply(orEmpty(payload), payload ? n : 0, &root);
    const Json::Value* alarm = dvrip::MemberAt(root, 0);
    if (alarm == nullptr) return false;
    out->Channel = static_cast<int16_t>(dvrip::ReadInt(dvrip::MemberAt(*alarm, 0)));
    out->nAlarmType = AlarmTypeOf(dvrip::ReadText(dvrip::MemberAt(*alarm, 1)));
    out->AlarmTime = TimeFromText(dvrip::ReadText(dvrip::MemberAt(*alarm, 2)));
    // The record is already filled when an unknown event makes this false, so callers must check
    // the result before using it.
    return out->nAlarmType >= 0;
}

bool SeekStart(const VideoFileInfo& file, const TimeInfo& playStart, const TimeInfo& at, TimeInfo* out) {
    const int start = SecondsOfDay(file.StartTime);
    int length = SecondsOfDay(file.EndTime) - start;
    // Only times of day are compared, so an end before the start means the next day: 23:50 to
    // 00:20 gives -84600, corrected to 1800 seconds. A seek to 00:10 then has offset 1200.
    const bool pastMidnight = length < 0;
    if (pastMidnight) length += 86400;
    int offset = SecondsOfDay(at) - start;
    if (offset < 0 && pastMidnight) offset += 86400;  // a time of the next day
    if (offset > length) return false;
    // Only a file within one day gets here with a negative offset; for the others it was wrapped
    // above.
    if (offset < 0) offset = 0;
    // The date comes from playStart. Adding the offset to a full second count carries it over day,
    // month and year ends.
    const int64_t base = DaysFromCivil(playStart.year, playStart.month, playStart.day) * 86400 + SecondsOfDay(playStart);
    const int64_t t = base + offset;
    int64_t days = t / 86400;
    int64_t sec = t % 86400;
    // Division truncates toward zero, so a moment before 1970 needs its remainder lifted: -1
    // becomes day -1, second 86399.
    if (sec < 0) {
        sec += 86400;
        --days;
    }
    int y, m, d;
    CivilFromDays(days, &y, &m, &d);
    *out = playStart;
    out->year = static_cast<int16_t>(y);
    out->month = static_cast<int16_t>(m);
    out->day = static_cast<uint8_t>(d);
    out->hour = static_cast<uint8_t>(sec / 3600);
    out->minute = static_cast<uint8_t>(sec % 3600 / 60);
    out->second = static_cast<uint8_t>(sec % 60);
    return true;
}

// The loss count and the last I-frame time are kept.
void MediaCutter::Clear() { m_buf.clear(); }

void MediaCutter::loss() {
    ++m_losses;
    m_buf.clear();
    VOR_LOG_WARN("paket loss,reset frame data");
}

namespace {
// Offset of the first I-frame header (00 00 01 FC) at or after `from`; n when none.
size_t FindIFrameHeader(const uint8_t* p, size_t n, size_t from) {
    // Written as a sum because n - 4 would wrap around for fewer than four bytes.
    for (size_t at = from; at + 4 <= n; ++at)
        if (p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == dvrip::kUnitIFrame) return at;
    return n;
}
}  // namespace

size_t MediaCutter::Input(const uint8_t* payload, size_t n, const FrameFn& onFrame, const std::atomic<bool>* stop) {
    if (payload == nullptr || n == 0) return 0;
    if (n > m_buf.space()) {
        // More than the buffer can keep: what is buffered can never complete.
        loss();
        // Too large even for the emptied buffer: the payload is dropped whole. Otherwise it starts
        // the buffer afresh.
        if (n > m_buf.space()) return 0;
    }
    m_buf.append(payload, n);
    size_t handed = 0;
    // Fewer bytes than the lookahead stay buffered for the next call. The stop flag is read before
    // each unit, so a frame being handed over is finished first.
    while (m_buf.size() >= kMediaLookahead && (stop == nullptr || !stop->load())) {
        const uint8_t* p = m_buf.data();
        const size_t size = m_buf.size();
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
            // Only an I-frame is a point to resume at, since a P-frame builds on earlier pictures.
            // A successful skip here does not count as a loss.
            const size_t at = FindIFrameHeader(p, size, 1);
            if (at == size) {
                loss();
                return handed;
            }
            m_buf.consume(at);
            continue;
        }
        const dvrip::Unit u = dvrip::CutUnit(p, size);
        if (u.kind == dvrip::Unit::UnknownKind || u.kind == dvrip::Unit::Loss) {
            loss();
            return handed;
        }
        const uint64_t total = u.headerSize + u.payloadLength;
        if (total > m_buf.capacity()) {
            // Longer than any frame we take: not a header but lost sync. Go on at
            // the next I-frame header rather than wait for, or skip, that length.
            ++m_losses;
            VOR_LOG_WARN("paket loss,reset frame data");
            // The search starts behind the current start code. From 0 it could find the same
            // I-frame header again and the loop would never advance.
            const size_t at = FindIFrameHeader(p, size, 3);
            if (at == size) {
                m_buf.clear();
                return handed;
            }
            m_buf.consume(at);
            continue;
        }
        // This must follow the size check: an unfinished unit that announces more than the buffer
        // holds would otherwise be waited for without end.
        if (u.kind == dvrip::Unit::NeedMore) break;
        MediaFrame f;
        // Points into the buffer and holds only during onFrame; a receiver that keeps the frame
        // must copy it, as cutMedia does.
        f.payload = p + u.headerSize;
        f.length = static_cast<size_t>(u.payloadLength);
        switch (u.kind) {
        case dvrip::Unit::Audio: f.kind = MediaFrame::Audio; break;
        case dvrip::Unit::IFrame:
            // Only I-frame headers set the time. Audio and P-frames get the last one, or zero time
            // before the first I-frame.
            dvrip::UnpackFrameDateTime(u.dateTime, &m_frameTime);
            f.kind = MediaFrame::IFrame;
            break;
        case dvrip::Unit::PFrame: f.kind = MediaFrame::PFrame; break;
        default: break;
        }
        f.time = m_frameTime;
        // Units of other kinds are consumed but neither handed over nor counted.
        if (u.kind != dvrip::Unit::Other) {
            onFrame(f);
            ++handed;
        }
        // Consumed only after the callback, which still reads these bytes.
        m_buf.consume(static_cast<size_t>(total));
    }
    m_buf.compact();
    return handed;
}

}  // namespace hzxmnet
