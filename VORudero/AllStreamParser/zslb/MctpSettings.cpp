// ZslbParser over MCTP: the channel records (video per stream, PTZ, motion,
// alarm input and output) with their translation to channel settings, the
// record attributes and schedules, and the alarm and motion settings. Writes
// chain their calls on one connection and end by storing the settings.
#include <array>
#include <cstring>

#include "base/BoundedCopy.h"
#include "base/Log.h"
#include "base/SysLayer.h"
#include "VORudero/AllStreamParser/zslb/ZslbParserGather.h"

namespace {

// Room for one whole reply: the head at its limit plus a data part of the greatest length, so a
// full-size record can be gathered together with its head.
constexpr size_t kReplyBufferSize = mctp::kHeadLimit + mctp::kMaxDataLength;
// Calls that accept this bare prefix leave the number after it open; the two record writes in
// SetRecordSet ask for "Segment-Num:0" instead.
constexpr std::string_view kAckMarker = "Segment-Num:";

// Shifts instead of copying memory, so the bytes come out low first whatever the host's byte
// order: 16 becomes 10 00 00 00.
std::array<uint8_t, 4> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A segment is made from an address and a length, which is why callers keep every le32 result in a
// named local that lives until the request has gone out.
mctp::Segment seg(const void* p, size_t n) { return {p, n}; }
mctp::Segment seg(const std::array<uint8_t, 4>& a) { return {a.data(), a.size()}; }

}  // namespace

// ---- chained calls ----

bool ZslbParser::mctpSend(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                          std::span<const mctp::Segment> segments) {
    // Success here means only that the bytes were sent. The reply is still on the socket, and the
    // caller has to gather it before the next call of the chain.
    const std::vector<uint8_t> req = mctp::BuildRequest(call, cseq, segments);
    VOR_LOG_DEBUG("MCTP %.*s, %zu bytes", static_cast<int>(call.size()), call.data(), req.size());
    if (!sendAll(fd, req, stop)) return false;
    stop.sleepMs(kMctpReplyPauseMs);
    return true;
}

// Sends one call and gathers until the cutter reports something other than NeedMore; body selects
// which of the two cutters judges the reply. *out is written only on success, so after a failure
// it still holds what it held before.
bool ZslbParser::mctpReadOn(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                            std::span<const mctp::Segment> segments, bool body, std::vector<uint8_t>* out,
                            size_t capacity) {
    if (!mctpSend(fd, stop, call, cseq, segments)) return false;
    vor::ByteBuffer reply(kReplyBufferSize);
    // Lives outside the lambda so that the result of the last cut is still there when gather
    // returns.
    mctp::Record r;
    gather(fd, reply, stop, [&] {
        r = body ? mctp::CutBodyReply(reply.view()) : mctp::CutRecordReply(reply.view());
        return r.state != mctp::State::NeedMore;
    });
    const int n = static_cast<int>(call.size());
    // Covers both ways to fail: a reply the cutter turned down, and a gather that ended while the
    // record was still incomplete, which leaves the state at NeedMore.
    if (r.state != mctp::State::Done) {
        if (body) VOR_LOG_INFO("MCTP %.*s Break len %zu", n, call.data(), reply.size());
        else VOR_LOG_INFO("MCTP %.*s: no record", n, call.data());
        return false;
    }
    // A record longer than capacity is cut and still counts as success: length 300 with capacity
    // 200 stores 200 bytes, while the log below shows 300.
    out->assign(reply.data() + r.offset, reply.data() + r.offset + std::min(r.length, capacity));
    VOR_LOG_DEBUG(body ? "MCTP %.*s body: Data-Length %zu" : "MCTP %.*s: Data-Length %zu", n, call.data(), r.length);
    return true;
}

// Returns 1 when the settings count as stored, otherwise 0. A negative fd or a failed send gives 0
// before anything is gathered.
int ZslbParser::saveFlashLenient(int fd, const vor::StopSignal& stop, int cseq) {
    if (fd < 0 || !mctpSend(fd, stop, "DEV_SaveFlash", cseq, {})) return 0;
    vor::ByteBuffer reply(mctp::kHeadLimit);
    gather(fd, reply, stop, [&] {
        const std::string_view t(reinterpret_cast<const char*>(reply.data()), reply.size());
        // The blank line that closes the head also ends the gathering, so an answer without the
        // marker does not keep the loop waiting for more.
        return mctp::CutAck(reply.view(), kAckMarker) != mctp::State::NeedMore ||
               t.find("\r\n\r\n") != std::string_view::npos;
    });
    // Any answer but a refusal stores the settings; silence is no answer.
    if (reply.empty()) {
        VOR_LOG_INFO("Save Flash: no reply");
        return 0;
    }
    const std::string_view t(reinterpret_cast<const char*>(reply.data()), reply.size());
    // A refusal is a 200 status without a zero return code. The line end in the search text makes
    // the zero the whole value, so "Return-Code:01" does not match.
    const bool refused = t.find("MCTP/1.0 200 OK") != std::string_view::npos &&
                         t.find("Return-Code:0\r\n") == std::string_view::npos;
    VOR_LOG_DEBUG("Save Flash:%d", refused ? 0 : 1);
    return refused ? 0 : 1;
}

// ---- channel records ----

int ZslbParser::loadChannelAttr(const vor::StopSignal& stop, int port, Areas areas, mctp::ChannelAttr* out) {
    *out = mctp::ChannelAttr{};
    // This count goes into the requests below as the number of channels asked for, so it is capped
    // first. Zero or less ends the load with *out empty.
    const int n = std::min(channelCount(stop), mctp::kMaxChannels);
    if (n <= 0) return 0;
    const int tv = tvMode(stop);
    // Only a negative mode is a failure; zero is a valid value and is stored like the others.
    if (tv < 0) return 0;
    {
        // The lock covers just this store. No network call in this method runs under it, so a slow
        // device does not block readers of the cache.
        std::lock_guard<std::mutex> l(m_cacheMutex);
        m_systemTVMode.u32VideoSystem = static_cast<uint32_t>(tv);
    }
    VOR_LOG_DEBUG("systemTVMode.u32VideoSystem %d", tv);
    out->videoSystem = static_cast<uint32_t>(tv);
    const int fd = connectTo(port, stop);
    if (fd < 0) return 0;
    const auto count = le32(static_cast<uint32_t>(n));
    // The same call reads both streams; the leading index tells them apart, 0 for main and 1 for
    // sub.
    const auto mainIndex = le32(0), subIndex = le32(1);
    // Gates each later step: after the first failure no further required area is asked for, yet
    // control still reaches the socket close. Areas read before the failure stay in *out, so the
    // return value has to be checked before the records are used.
    bool ok = true;
    if (areas.main) {
        const mctp::Segment s[] = {seg(mainIndex), seg(count)};
        ok = mctpRecordOn(fd, stop, "MEDIA_GetVideoAttr", 1, s, &out->main, mctp::kVideoCacheSize);
    }
    if (ok && areas.sub) {
        const mctp::Segment s[] = {seg(subIndex), seg(count)};
        ok = mctpRecordOn(fd, stop, "MEDIA_GetVideoAttr", 2, s, &out->sub, mctp::kVideoCacheSize);
    }
    // Shared by two areas that differ in what a failure means: for alarms it fails the load, for
    // alarmsIfAny it does not. The chain stops at the first call that fails.
    auto readAlarms = [&] {
        const mctp::Segment s[] = {seg(count)};
        return mctpBodyOn(fd, stop, "ALARM_GetMDAttr", 2, s, &out->motion, mctp::kMotionCacheSize) &&
               mctpBodyOn(fd, stop, "ALARM_GetAlarmInAttr", 3, {}, &out->alarmIn, mctp::kAlarmInCacheSize) &&
               mctpBodyOn(fd, stop, "ALARM_GetAlarmOutAttr", 4, {}, &out->alarmOut, mctp::kAlarmOutCacheSize);
    };
    if (ok && areas.alarms) ok = readAlarms();
    if (ok && areas.ptz) {
        const mctp::Segment s[] = {seg(count)};
        ok = mctpRecordOn(fd, stop, "DEV_GetPtzAttr", 22, s, &out->ptz, mctp::kPtzCacheSize);
    }
    // A failure here leaves ok as it is. The three lists are cleared together because the chain
    // may have stopped halfway, for instance with motion filled and both alarm lists empty.
    if (ok && areas.alarmsIfAny && !readAlarms()) {
        VOR_LOG_INFO("ZSLB: alarm and motion records not read, channel settings without them");
        out->motion.clear();
        out->alarmIn.clear();
        out->alarmOut.clear();
    }
    SysCloseSocket(fd);
    return ok ? 1 : 0;
}

// Opens the session call and leaves the work to cacheChannelAttr. Methods that already hold a call
// use that one directly with their own stop signal.
int ZslbParser::LoadChannelAttr(int port, int selector) {
    const auto call = m_session.call();
    return cacheChannelAttr(call.stop(), port, selector);
}

// Maps the selector to areas, loads them and replaces the cache. 255 takes both streams and PTZ
// but not the alarm records. An unknown selector returns 0 with the cache untouched.
int ZslbParser::cacheChannelAttr(const vor::StopSignal& stop, int port, int selector) {
    Areas areas;
    switch (selector) {
        case 0: areas.main = true; break;
        case 1: areas.sub = true; break;
        case 2: areas.alarms = true; break;
        case 3: areas.ptz = true; break;
        case 255: areas.main = areas.sub = areas.ptz = true; break;
        default: return 0;
    }
    // Starts empty, so after the swap below the cache holds only the areas of this load: selector
    // 2 leaves the video and PTZ lists empty.
    mctp::ChannelAttr a;
    const int ok = loadChannelAttr(stop, port, areas, &a);
    // Taken after the load, so readers wait for the move alone. The cache is replaced after a
    // failed load too, which is why callers look at the result before using it.
    std::lock_guard<std::mutex> l(m_cacheMutex);
    m_channelAttr = std::move(a);
    return ok;
}

// Returns a copy made under the lock; a reference would let the caller read the lists while
// another thread replaces them.
mctp::ChannelAttr ZslbParser::CachedChannelAttr() const {
    std::lock_guard<std::mutex> l(m_cacheMutex);
    return m_channelAttr;
}

// Returns the number of settings added to m_channelList, or 0 when the load failed. Entries
// already in the list are not removed here, so a second call adds to them.
int ZslbParser::GetDeviceChanelInfo() {
    // The channel records decide. The alarm records come after them when the
    // device gives them, so a setting read here and written back carries the
    // device's alarm flags; without them the alarm flags read as cleared.
    const auto call = m_session.call();
    mctp::ChannelAttr a;
    const Areas areas{.main = true, .sub = true, .ptz = true, .alarmsIfAny = true};
    const int ok = loadChannelAttr(call.stop(), m_mctpPort, areas, &a);
    {
        std::lock_guard<std::mutex> l(m_cacheMutex);
        m_channelAttr = a;
    }
    if (!ok) return 0;
    const std::vector<_ChannelInfoSetting> settings = mctp::SettingsFromDevice(a);
    VOR_LOG_DEBUG("RecordDataLen i = %zu", settings.size());
    for (const _ChannelInfoSetting& one : settings) {
        _ChannelInfoSetting* s = m_channelList.GetFreeNote();
        *s = one;
        m_channelList.AddDataNote(s);
    }
    return static_cast<int>(settings.size());
}

// Changes settings by reading the device's records, applying s to them and writing the lists back
// whole. Accepts kAllChannels or an index from 0 to kMaxChannel.
int ZslbParser::SetDeviceChanelInfo(_ChannelInfoSetting s) {
    const int c = s.nChannel;
    if (c != zslb::kAllChannels && (c < 0 || c > zslb::kMaxChannel)) return 0;
    const auto call = m_session.call();
    const vor::StopSignal& stop = call.stop();
    // The alarm and motion records are written back too: they are read now, in
    // the same load, so the device's current values are what goes out.
    mctp::ChannelAttr a;
    const Areas all{true, true, true, true};
    const int loaded = loadChannelAttr(stop, m_mctpPort, all, &a);
    {
        std::lock_guard<std::mutex> l(m_cacheMutex);
        m_channelAttr = a;
    }
    // Both conditions must hold before the write connection is opened, so a failed load or a
    // setting that cannot be applied sends nothing.
    if (!loaded || !mctp::ApplySetting(s, &a)) {
        VOR_LOG_INFO("ZSLB: channel records not read whole, nothing written");
        return 0;
    }
    // Taken from the records that go out rather than asked again, so the count in the requests
    // describes the data next to it.
    const int n = mctp::RecordCount(a.main, mctp::kVideoAttrSize);
    const bool ptz = s.stPtz.nProtocol != 0;
    // A second connection: loadChannelAttr closed the one it read on.
    const int fd = connectTo(m_mctpPort, stop);
    if (fd < 0) return 0;
    const auto count = le32(static_cast<uint32_t>(n));
    const auto mainIndex = le32(0), subIndex = le32(1);
    // The count follows the data in a write, whereas the read call sends index and count only.
    const mctp::Segment mainSegs[] = {seg(mainIndex), seg(a.main.data(), a.main.size()), seg(count)};
    const mctp::Segment subSegs[] = {seg(subIndex), seg(a.sub.data(), a.sub.size()), seg(count)};
    const mctp::Segment inSegs[] = {seg(a.alarmIn.data(), a.alarmIn.size())};
    const mctp::Segment outSegs[] = {seg(a.alarmOut.data(), a.alarmOut.size())};
    const mctp::Segment mdSegs[] = {seg(a.motion.data(), a.motion.size()), seg(count)};
    const mctp::Segment ptzSegs[] = {seg(a.ptz.data(), a.ptz.size()), seg(count)};
    // Each group is stored before the next begins. A failure further down returns 0 but does not
    // undo a group already stored, so 0 does not mean that the device is unchanged.
    bool ok = mctpAckOn(fd, stop, "MEDIA_SetVideoAttr", 15, mainSegs, kAckMarker) &&
              mctpAckOn(fd, stop, "MEDIA_SetVideoAttr", 16, subSegs, kAckMarker) && saveFlash(fd, stop, 17);
    if (ok) {
        VOR_LOG_DEBUG("alarmin len %zu,alarm out len %zu", a.alarmIn.size(), a.alarmOut.size());
        ok = mctpAckOn(fd, stop, "ALARM_SetAlarmInAttr", 18, inSegs, kAckMarker, false) &&
             mctpAckOn(fd, stop, "ALARM_SetAlarmOutAttr", 18, outSegs, kAckMarker) &&
             mctpAckOn(fd, stop, "ALARM_SetMDAttr", 20, mdSegs, kAckMarker) && saveFlash(fd, stop, 19);
    }
    // Runs only for a setting with a protocol; with protocol 0 the PTZ list that was read is not
    // sent back.
    if (ok && ptz)
        ok = mctpAckOn(fd, stop, "DEV_SetPtzAttr", 26, ptzSegs, kAckMarker) && saveFlash(fd, stop, 19);
    SysCloseSocket(fd);
    return ok ? 1 : 0;
}

// Writes one setting per channel in a single pass. The array carries no length, so the caller must
// supply at least as many entries as the device has main records; entry i goes to channel i.
int ZslbParser::SetDeviceChannelInfoEx(_ChannelInfoSetting* settings) {
    if (settings == nullptr) return 0;
    const auto call = m_session.call();
    const vor::StopSignal& stop = call.stop();
    mctp::ChannelAttr a;
    const int loaded = cacheChannelAttr(stop, m_mctpPort, 255);
    a = CachedChannelAttr();
    if (!loaded) return 0;
    const int n = mctp::RecordCount(a.main, mctp::kVideoAttrSize);
    VOR_LOG_DEBUG("iRet CHANNEL %d", n);
    // The loop below uses one index for all three lists, so they must agree on the number of
    // channels before anything is overwritten.
    if (mctp::RecordCount(a.sub, mctp::kVideoAttrSize) != n || mctp::RecordCount(a.ptz, mctp::kPtzAttrSize) != n)
        return 0;
    // Brings each list to exactly n records, the number that count declares in the requests.
    a.main.resize(n * mctp::kVideoAttrSize);
    a.sub.resize(n * mctp::kVideoAttrSize);
    a.ptz.resize(n * mctp::kPtzAttrSize);
    bool ptz = false;
    // The settings are laid over the records just read, so any byte the translation does not touch
    // goes back with the device's own value.
    for (int i = 0; i < n; ++i) {
        const _ChannelInfoSetting& e = settings[i];
        VOR_LOG_DEBUG("CHANNEL %d:Main FPS %d,SubStream FPS %d", i, e.stMain.nFrameRate, e.stSub.nFrameRate);
        mctp::SettingToMain(e.stMain, a.main.data() + i * mctp::kVideoAttrSize);
        mctp::SettingToSub(e.stSub, a.sub.data() + i * mctp::kVideoAttrSize);
        // A channel with protocol 0 keeps the record that was read. The list still goes out whole:
        // if only channel 2 of 4 has a protocol, all 4 records are sent, three of them unchanged.
        if (e.stPtz.nProtocol != 0) {
            mctp::SettingToPtz(e.stPtz, a.ptz.data() + i * mctp::kPtzAttrSize);
            ptz = true;  // any channel that carries PTZ settings has them written
        }
    }
    const int fd = connectTo(m_mctpPort, stop);
    if (fd < 0) return 0;
    const auto count = le32(static_cast<uint32_t>(n));
    const auto mainIndex = le32(0), subIndex = le32(1);
    const mctp::Segment mainSegs[] = {seg(mainIndex), seg(a.main.data(), a.main.size()), seg(count)};
    const mctp::Segment subSegs[] = {seg(subIndex), seg(a.sub.data(), a.sub.size()), seg(count)};
    const mctp::Segment ptzSegs[] = {seg(a.ptz.data(), a.ptz.size()), seg(count)};
    bool ok = mctpAckOn(fd, stop, "MEDIA_SetVideoAttr", 15, mainSegs, kAckMarker) &&
              mctpAckOn(fd, stop, "MEDIA_SetVideoAttr", 16, subSegs, kAckMarker);
    if (ok && ptz) ok = mctpAckOn(fd, stop, "DEV_SetPtzAttr", 26, ptzSegs, kAckMarker);
    // One save covers all the writes, unlike SetDeviceChanelInfo, which saves after each group. It
    // is skipped when an earlier call failed.
    if (ok) ok = saveFlash(fd, stop, 27) == 1;
    SysCloseSocket(fd);
    return ok ? 1 : 0;
}

// ---- recording ----

int ZslbParser::recordChannels(const vor::StopSignal& stop) {
    // Zero stands for a count not yet known, so a failed query, say -1 clamped to 0, is tried
    // again next time. A nonzero count is reused without asking the device.
    if (m_recordChannels.load() == 0) m_recordChannels = std::clamp(channelCount(stop), 0, mctp::kMaxChannels);
    return m_recordChannels.load();
}

// Fills *set only after both calls succeeded; on any failure the caller's record stays as it was.
int ZslbParser::GetRecordSet(_RecordSet_* set) {
    if (set == nullptr) return 0;
    const auto call = m_session.call();
    const vor::StopSignal& stop = call.stop();
    const int fd = connectTo(m_mctpPort, stop);
    if (fd < 0) return 0;
    // The connection is already open at this point, so the early return below has to close it.
    const int n = recordChannels(stop);
    if (n == 0) {
        SysCloseSocket(fd);
        return 0;
    }
    const auto count = le32(static_cast<uint32_t>(n));
    const mctp::Segment s[] = {seg(count)};
    std::vector<uint8_t> attr, schedule;
    // The last argument allows one entry per channel, which keeps the copies below within the
    // first n entries of each array.
    const bool ok = mctpBodyOn(fd, stop, "RECORDER_GetRecordAttr", 8, s, &attr, n * mctp::kRecordAttrSize) &&
                    mctpBodyOn(fd, stop, "RECORDER_GetRecordSchedule", 9, s, &schedule, n * mctp::kScheduleSize);
    SysCloseSocket(fd);
    if (!ok) return 0;
    // Copies what arrived, so a shorter reply leaves the rest of the array with the caller's
    // earlier content.
    std::memcpy(set->astAttr, attr.data(), attr.size());
    std::memcpy(set->astSchedule, schedule.data(), schedule.size());
    return 1;
}

int ZslbParser::SetRecordSet(_RecordSet_ set) {
    const auto call = m_session.call();
    const vor::StopSignal& stop = call.stop();
    // Without a known channel count nothing could be sent but empty lists.
    const int n = recordChannels(stop);
    if (n == 0) {
        VOR_LOG_INFO("ZSLB: record channel count unknown, nothing written");
        return 0;
    }
    const int fd = connectTo(m_mctpPort, stop);
    if (fd < 0) return 0;
    const auto count = le32(static_cast<uint32_t>(n));
    // Only the first n entries are sent. The segments point into set, which was passed by value
    // and so lives until the method returns.
    const mctp::Segment attr[] = {seg(set.astAttr, n * mctp::kRecordAttrSize), seg(count)};
    const mctp::Segment schedule[] = {seg(set.astSchedule, n * mctp::kScheduleSize), seg(count)};
    const bool ok = mctpAckOn(fd, stop, "RECORDER_SetRecordAttr", 83, attr, "Segment-Num:0") &&
                    mctpAckOn(fd, stop, "RECORDER_SetRecordSchedule", 84, schedule, "Segment-Num:0") &&
                    saveFlashLenient(fd, stop, 87) == 1;
    SysCloseSocket(fd);
    return ok ? 1 : 0;
}

// ---- alarms and motion ----

int ZslbParser::GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S* out, hiCFG_ALARM_IN_ATTR_S* in, _QV_ZSLB_MOTION* motion) {
    if (out == nullptr || in == nullptr || motion == nullptr) return 0;
    const auto call = m_session.call();
    // Selector 2 reads motion, alarm input and alarm output, and replaces the whole cache with
    // just these.
    if (cacheChannelAttr(call.stop(), m_mctpPort, 2) != 1) return 0;
    // One copy under the lock, so the three outputs come from the same cache state.
    const mctp::ChannelAttr a = CachedChannelAttr();
    vor::FillRecordFromBytes(out, a.alarmOut.data(), a.alarmOut.size());
    vor::FillRecordFromBytes(in, a.alarmIn.data(), a.alarmIn.size());
    *motion = _QV_ZSLB_MOTION{};
    vor::FillRecordFromBytes(motion, a.motion.data(), a.motion.size());
    VOR_LOG_DEBUG("alarmin buzzer %d", in->byBuzzer);
    return 1;
}

// Here n is a number of channels, not a channel index: it runs from 0 up to and including
// kMaxChannels, and only the first n motion entries are sent.
int ZslbParser::SetDeviceAlarm(int n, hiCFG_ALARM_OUT_ATTR_S out, hiCFG_ALARM_IN_ATTR_S in, _QV_ZSLB_MOTION motion) {
    if (n < 0 || n > mctp::kMaxChannels) return 0;
    const auto call = m_session.call();
    const vor::StopSignal& stop = call.stop();
    const int fd = connectTo(m_mctpPort, stop);
    if (fd < 0) return 0;
    const auto count = le32(static_cast<uint32_t>(n));
    const mctp::Segment md[] = {seg(motion.astMotion, n * mctp::kMotionSize), seg(count)};
    const mctp::Segment inSeg[] = {seg(&in, sizeof in)};
    // The whole 240-byte record, declared as what is sent.
    const mctp::Segment outSeg[] = {seg(&out, sizeof out)};
    // Nothing is read from the device first, so the caller's records go out as given. The save
    // comes last and is reached only when all three writes were acknowledged.
    const bool ok = mctpAckOn(fd, stop, "ALARM_SetMDAttr", 20, md, kAckMarker) &&
                    mctpAckOn(fd, stop, "ALARM_SetAlarmInAttr", 18, inSeg, kAckMarker, false) &&
                    mctpAckOn(fd, stop, "ALARM_SetAlarmOutAttr", 19, outSeg, kAckMarker) &&
                    saveFlash(fd, stop, 19) == 1;
    SysCloseSocket(fd);
    return ok ? 1 : 0;
}
