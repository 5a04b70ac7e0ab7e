/*
 * Translates channel settings in both directions by reading and writing fixed byte positions in
 * the device records. SettingsFromDevice walks the record areas in step, one index per channel,
 * and fills a fresh setting from each. ApplySetting checks the areas first, then patches them in
 * place through the per-record writers, and finishes with the alarm bytes that channels share. The
 * per-record helpers do not check buffer sizes, so these two functions must establish them
 * beforehand.
 */
#include "VORudero/AllStreamParser/zslb/MctpChannel.h"

#include <cstring>

namespace mctp {
namespace {

// Built byte by byte, so it works at unaligned positions and whatever the machine's byte order.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// i counts 4-byte words, not bytes: word 6 is bytes 24 to 27.
uint32_t word(const uint8_t* r, int i) { return le32(r + 4 * i); }
void setWord(uint8_t* r, int i, uint32_t v) { putLe32(r + 4 * i, v); }

// Main stream: device format code, setting format, and the rates of levels 3, 4 and 6.
struct MainRow {
    uint32_t code;
    int format;
    uint32_t rate3, rate4, rate6;
};
// A rate has a level only together with its format: 768 is level 3 for code 3, level 4 for code 2
// and level 6 for code 1.
constexpr MainRow kMainRows[] = {
    {3, 5, 768, 1024, 1536},
    {2, 4, 512, 768, 1024},
    {1, 3, 384, 512, 768},
};
constexpr uint32_t kTopRate = 1536;

const MainRow* rowForCode(uint32_t code) {
    for (const MainRow& r : kMainRows)
        if (r.code == code) return &r;
    return nullptr;
}
const MainRow* rowForFormat(int format) {
    for (const MainRow& r : kMainRows)
        if (r.format == format) return &r;
    return nullptr;
}

// a0..a5 are abyAlarm1, a6..a11 abyAlarm2.
enum { A6, A7, A8, A9, A10, A11 };

}  // namespace

int RecordCount(const std::vector<uint8_t>& area, size_t recordSize) {
    // Division drops a trailing partial record: 150 bytes of 72-byte records count as 2. A
    // recordSize of zero is not allowed.
    const size_t n = area.size() / recordSize;
    return static_cast<int>(n > static_cast<size_t>(kMaxChannels) ? kMaxChannels : n);
}

void MainToSetting(const uint8_t* rec, uint32_t videoSystem, _VideoSetting* s) {
    const uint32_t code = word(rec, 6);
    const uint32_t rate = word(rec, 5);
    // An unknown code leaves format and level as the caller had them, and a rate outside the row
    // leaves the level.
    if (const MainRow* row = rowForCode(code)) {
        s->nFormat = row->format;
        if (rate == row->rate3) s->nLevel = 3;
        else if (rate == row->rate4) s->nLevel = 4;
        else if (rate == row->rate6) s->nLevel = 6;
    }
    if (rate > kTopRate) s->nLevel = 6;
    s->nFrameRate = static_cast<int32_t>(word(rec, 3));
    s->byVideoSystem = static_cast<uint8_t>(videoSystem);
    // The option bytes are constants, not read from the record, and SettingToMain does not write
    // them back.
    const uint8_t o1[6] = {0, 0, 1, 1, 0, 1};
    const uint8_t o2[7] = {0, 0, 1, 1, 1, 0, 0};
    std::memcpy(s->abyOption1, o1, 6);
    std::memcpy(s->abyOption2, o2, 7);
    std::memset(s->abyOption3, 0, 2);
}

void SubToSetting(const uint8_t* rec, uint32_t videoSystem, _VideoSetting* s) {
    // Unlike the main stream, level and format are the record's own numbers, with no table
    // between.
    s->nLevel = static_cast<int32_t>(word(rec, 5));
    s->nFormat = static_cast<int32_t>(word(rec, 4));
    s->nFrameRate = static_cast<int32_t>(word(rec, 3));
    s->byVideoSystem = static_cast<uint8_t>(videoSystem);
    std::memset(s->abyOption1, 1, 6);
    const uint8_t o2[7] = {0, 0, 1, 0, 0, 0, 0};
    std::memcpy(s->abyOption2, o2, 7);
    std::memset(s->abyOption3, 0, 2);
}

void PtzToSetting(const uint8_t* rec, _PTZInfoSetting* p) {
    // Shifted by one so that a device value of 0 becomes 1, which leaves 0 for ApplySetting to
    // read as "keep the PTZ record".
    p->nProtocol = static_cast<int32_t>(word(rec, 1) + 1);
    p->anValue[0] = rec[12];
    p->anValue[1] = rec[8];
    p->anValue[2] = rec[9];
    p->anValue[3] = rec[10];
    p->anValue[4] = rec[11];
}

void AlarmToSetting(const uint8_t* in, const uint8_t* out, const uint8_t* motion, int i, _DvrAlarmSetting* a) {
    // Cleared before the range check, so a channel outside 0 to 15 yields an empty setting.
    std::memset(a, 0, sizeof *a);
    if (i < 0 || i >= kMaxChannels) return;
    a->abyAlarm2[A6] = in[16 + i] == 1 ? 1 : 0;
    a->abyAlarm2[A7] = in[32 + i];
    a->abyAlarm2[A8] = motion ? static_cast<uint8_t>(word(motion, 1)) : 0;
    a->abyAlarm2[A9] = in[49];
    a->abyAlarm2[A10] = in[48];
    a->abyAlarm2[A11] = out[48 + i];
}

void SettingToMain(const _VideoSetting& s, uint8_t* rec) {
    // The code is written first because the rate is then looked up by the code now in the record.
    // Format 4 with level 6 stores code 2 and rate 1024. An unknown format keeps the device's
    // code, and a level other than 3, 4 or 6 keeps its rate.
    if (const MainRow* row = rowForFormat(s.nFormat)) setWord(rec, 6, row->code);
    if (const MainRow* row = rowForCode(word(rec, 6))) {
        if (s.nLevel == 6) setWord(rec, 5, row->rate6);
        else if (s.nLevel == 4) setWord(rec, 5, row->rate4);
        else if (s.nLevel == 3) setWord(rec, 5, row->rate3);
    }
    setWord(rec, 3, static_cast<uint32_t>(s.nFrameRate));
}

void SettingToSub(const _VideoSetting& s, uint8_t* rec) {
    setWord(rec, 5, static_cast<uint32_t>(s.nLevel));
    setWord(rec, 4, static_cast<uint32_t>(s.nFormat));
    setWord(rec, 3, static_cast<uint32_t>(s.nFrameRate));
}

void SettingToPtz(const _PTZInfoSetting& p, uint8_t* rec) {
    setWord(rec, 1, static_cast<uint32_t>(p.nProtocol) - 1u);  // modular, as the device stores it
    rec[12] = static_cast<uint8_t>(p.anValue[0]);
    rec[8] = static_cast<uint8_t>(p.anValue[1]);
    rec[9] = static_cast<uint8_t>(p.anValue[2]);
    rec[10] = static_cast<uint8_t>(p.anValue[3]);
    rec[11] = static_cast<uint8_t>(p.anValue[4]);
}

void AlarmChannelToDevice(const _DvrAlarmSetting& a, int i, bool single, uint8_t* in, uint8_t* out, uint8_t* motion) {
    if (i < 0 || i >= kMaxChannels) return;
    const uint8_t* f = a.abyAlarm2;
    // A single write reduces a7 to 0 or 1 for the 16 bytes; otherwise the channel's byte takes a7
    // unchanged.
    if (single) std::memset(in + 32, f[A7] == 1 ? 1 : 0, 16);
    else in[32 + i] = f[A7];
    if (motion) {
        // Reading back uses word 1 alone, but a write keeps word 4 equal to it.
        setWord(motion, 1, f[A8]);
        setWord(motion, 4, f[A8]);
    }
    // This byte is the inverse of a11: 0 stores 1, and anything else stores 0.
    in[i] = f[A11] == 0 ? 1 : 0;
    out[48 + i] = f[A11];
    // Depends on the a7 byte stored above, so it must stay after it. A stored 1 fills motion bytes
    // 48 to 79 with ones, any other value clears them.
    if (motion) std::memset(motion + 48, in[32 + i] == 1 ? 0xff : 0, 32);
}

void AlarmCommonToDevice(const _DvrAlarmSetting& a, uint8_t* in, uint8_t* out) {
    const uint8_t* f = a.abyAlarm2;
    std::memset(in + 16, f[A6] == 1 ? 1 : 0, 16);
    in[49] = f[A9];
    in[48] = f[A10];
    // Copies the a6 bytes just set, so the order matters; it ends at byte 47, before the a11 bytes
    // at 48.
    std::memcpy(out + 32, in + 16, 16);
    putLe32(out + 24, f[A9]);
    putLe32(out + 20, f[A10]);
}

std::vector<_ChannelInfoSetting> SettingsFromDevice(const ChannelAttr& a) {
    std::vector<_ChannelInfoSetting> out;
    const bool alarms = a.alarmIn.size() >= kAlarmInSize && a.alarmOut.size() >= kAlarmOutSize;
    const int count = RecordCount(a.main, kVideoAttrSize);
    // A mismatch returns an empty list, since one index could no longer address the same channel
    // in each area. Motion may be shorter: channels beyond it get a null record.
    if (RecordCount(a.sub, kVideoAttrSize) != count || RecordCount(a.ptz, kPtzAttrSize) != count) return out;
    const int motions = RecordCount(a.motion, kMotionSize);
    out.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        _ChannelInfoSetting& s = out[static_cast<size_t>(i)];
        s = _ChannelInfoSetting{};
        s.nChannel = i;
        MainToSetting(a.main.data() + i * kVideoAttrSize, a.videoSystem, &s.stMain);
        SubToSetting(a.sub.data() + i * kVideoAttrSize, a.videoSystem, &s.stSub);
        PtzToSetting(a.ptz.data() + i * kPtzAttrSize, &s.stPtz);
        if (alarms)
            AlarmToSetting(a.alarmIn.data(), a.alarmOut.data(), i < motions ? a.motion.data() + i * kMotionSize : nullptr,
                           i, &s.stAlarm);
    }
    return out;
}

bool ApplySetting(const _ChannelInfoSetting& s, ChannelAttr* a) {
    const int c = s.nChannel;
    if (c != 255 && (c < 0 || c >= kMaxChannels)) return false;
    if (a->alarmIn.size() < kAlarmInSize || a->alarmOut.size() < kAlarmOutSize) return false;
    const int n = RecordCount(a->main, kVideoAttrSize);
    // Stricter than reading: motion must match too, because each channel written has its motion
    // record changed.
    if (RecordCount(a->sub, kVideoAttrSize) != n || RecordCount(a->motion, kMotionSize) != n ||
        RecordCount(a->ptz, kPtzAttrSize) != n)
        return false;
    if (c != 255 && c >= n) return false;
    // The checks above are done, so nothing changes on a false return. These resizes only cut, for
    // example 150 bytes to 144 for two video records.
    a->main.resize(n * kVideoAttrSize);
    a->sub.resize(n * kVideoAttrSize);
    a->motion.resize(n * kMotionSize);
    a->ptz.resize(n * kPtzAttrSize);
    a->alarmIn.resize(kAlarmInSize);
    a->alarmOut.resize(kAlarmOutSize);
    const bool ptz = s.stPtz.nProtocol != 0;
    const int first = c == 255 ? 0 : c;
    // For 255 with no records, last is -1 and the loop does not run; the shared alarm bytes are
    // still written.
    const int last = c == 255 ? n - 1 : c;
    for (int i = first; i <= last; ++i) {
        SettingToMain(s.stMain, a->main.data() + i * kVideoAttrSize);
        SettingToSub(s.stSub, a->sub.data() + i * kVideoAttrSize);
        AlarmChannelToDevice(s.stAlarm, i, c != 255, a->alarmIn.data(), a->alarmOut.data(),
                             a->motion.data() + i * kMotionSize);
        if (ptz) SettingToPtz(s.stPtz, a->ptz.data() + i * kPtzAttrSize);
    }
    // Done once after the loop, since these bytes belong to no single channel: even a write for
    // one channel changes them for the whole device.
    AlarmCommonToDevice(s.stAlarm, a->alarmIn.data(), a->alarmOut.data());
    return true;
}

}  // namespace mctp
