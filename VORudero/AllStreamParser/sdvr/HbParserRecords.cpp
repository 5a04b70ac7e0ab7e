// SDVR record side: remote playback with pause, resume and seek, the paged
// record search, and the channel settings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "base/BoundedCopy.h"
#include "base/Log.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"

namespace {

constexpr int kPlaybackReplyMs = 200;    // between the playback request and reading its reply
constexpr int kSearchSettleMs = 1000;    // before each record search, logged in or not
constexpr int kSearchGapMs = 100;        // between the two runs of a combined search
constexpr int kSettingsSettleMs = 1000;  // before reading or writing channel settings
constexpr size_t kFileNameSize = 100;

// The entries asked for on a page: whole pages, then what the total leaves.
int wantedOn(int page, int pages, int64_t total) {
    // With three pages and a total of two full pages plus 5, pages 0 and 1 ask for a full page
    // each and page 2 asks for 5.
    if (page < pages - 1) return sdvr::kSearchPageEntries;
    // When the page count was cut down to kMaxSearchPages, the rest can be far more than one page.
    // The clamp then keeps the last page to a full one, and the 64-bit arithmetic keeps a large
    // total from overflowing.
    const int64_t rest = total - int64_t(pages - 1) * sdvr::kSearchPageEntries;
    return static_cast<int>(std::clamp<int64_t>(rest, 0, sdvr::kSearchPageEntries));
}

}  // namespace

// ---- playback ----

int HbParser::PlayVideoFile(VideoFileInfo file) {
    auto lock = m_session.lock();
    file.pFileName = nullptr;  // the caller's text: only the times and channel are kept
    {
        // SeekPlayBack copies this record without the session lock, so the text mutex alone keeps
        // it from reading a half-written one. The record is replaced before the login check, so a
        // later seek measures against these times even when this call fails.
        std::lock_guard<std::mutex> l(m_textMutex);
        m_playRecord = file;
    }
    // The request names the session: without one it would reach the device as a stranger's.
    if (!m_loggedIn) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    endMediaThread();
    // An open media connection (the live stream's, an earlier playback's) is reused.
    if (m_mediaSock.load() < 0 && !connectMedia(lock.stop())) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    const int fd = m_mediaSock.load();
    const auto body = sdvr::BuildPlaybackBody(file.Channel, file.StartTime);
    // The open request goes out on the media connection, and its reply is read there too. The
    // control connection and its read lock play no part in opening a playback.
    const int r = sendOn(fd, request(sdvr::kPlaybackOpen, body, false, false, sdvr::kPlaybackBodySize), lock.stop());
    // Nothing went out: an answer the connection still awaits (a live start a stop cut) stays awaited.
    if (r <= 0) return r;
    m_mediaAwaited = true;  // until the reply: a stop that cuts it lets the device take the request first
    return takePlayback(fd, lock.stop());
}

// Returns 1 once the media thread runs, -100 when the device refuses, -101 when the reply is too
// short to hold a playback id, and otherwise the 0 or -1 of the failed read, or -1 when the thread
// does not start.
int HbParser::takePlayback(int fd, const vor::StopSignal& stop) {
    stop.sleepMs(kPlaybackReplyMs);  // a stop cuts it short: the read then gives up at once
    vor::ByteBuffer reply(kControlBufferSize);
    int r = gather(fd, reply, sdvr::kHeaderSize, stop);
    // Only a stop that cut in before the first byte leaves the flag up, so the stop still knows
    // the device may not have taken the request. A plain time-out lowers it.
    if (r > 0 || !stop.requested() || !reply.empty()) m_mediaAwaited = false;  // some of it came: the device has it
    if (r <= 0) return r;
    const sdvr::Header h = sdvr::ReadHeader(reply.data());
    // The playback id takes four bytes, so a length of 3 or less cannot carry one. The exchange
    // empties m_mediaSock before the close, so the next playback connects afresh instead of
    // reusing this socket.
    if (h.result != 1 || h.length <= 3) {
        if (const int m = m_mediaSock.exchange(-1); m >= 0) SysCloseSocket(m);
        return h.result != 1 ? -100 : -101;
    }
    // Only the id has to arrive: with a stated length of 20 and just 4 body bytes received, the
    // playback still goes on. Below that, r is 0 or -1, because the length is known to be at least
    // 4 here.
    r = gather(fd, reply, sdvr::kHeaderSize + h.length, stop);
    if (reply.size() < sdvr::kHeaderSize + 4) return r;
    m_playbackId = sdvr::ReadPlaybackId(reply.data() + sdvr::kHeaderSize);
    reply.consume(sdvr::kHeaderSize + h.length);
    // The reply buffer is local, so media bytes read along with the reply would be lost on return.
    // They are parsed before the media thread starts, which keeps them ahead of what that thread
    // reads.
    if (!reply.empty()) ParseMediaData(reply.data(), static_cast<int>(reply.size()));  // media right behind the reply
    m_playback = true;
    if (!startMediaThread()) {
        m_playback = false;
        return -1;
    }
    return 1;
}

// The request is built once, so both sends carry the same bytes. No reply is read here, and a
// failure of the first send does not show in the result.
int HbParser::sendPlaybackControlTwice(bool pause, const vor::StopSignal& stop) {
    const auto body = sdvr::BuildPlaybackControl(m_playbackId.load(), pause, false, 0);
    const auto req = request(sdvr::kPlaybackControl, body, false, false, sdvr::kPlaybackBodySize);
    sendCtrl(req, stop);
    return sendCtrl(req, stop);
}

// The playback controls are commands on the control connection, as the
// camera's are: they go out while the session lives (the socket's life lock
// held shared), not under the session lock, and wait on a call of their own.

int HbParser::PausePlayBack() {
    if (!m_playback) return 0;
    const auto call = m_session.call();
    // The stop clears m_live under the unique lock, so while this shared lock is held a session
    // found live stays live until both sends are done.
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live) return 0;  // the session ended: no playback to pause
    SetStatus(Statue_PAUSE);
    const int r = sendPlaybackControlTwice(true, call.stop());
    // The byte count of a good send becomes 0, the same answer as for no playback or a timed-out
    // send. Only a send error gives a negative result.
    return r <= 0 ? r : 0;
}

int HbParser::ResumePlayBack() {
    if (!m_playback) return 0;
    const auto call = m_session.call();
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live) return 0;
    SetStatus(Statue_PLAYING);
    const int r = sendPlaybackControlTwice(false, call.stop());
    if (r <= 0) return r;
    // Set again because the two sends take time, and a status stored by another thread meanwhile
    // would otherwise remain.
    SetStatus(Statue_PLAYING);
    return 0;
}

int HbParser::SeekPlayBack(TimeInfo target) {
    VideoFileInfo record;
    {
        std::lock_guard<std::mutex> l(m_textMutex);
        record = m_playRecord;
    }
    const auto call = m_session.call();
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live) return -1;  // no session to send it in
    const int percent = sdvr::SeekPercent(record.StartTime, record.EndTime, target);
    const auto body = sdvr::BuildPlaybackControl(m_playbackId.load(), false, true, static_cast<uint8_t>(percent));
    // Taken before the send, so the alarm thread cannot read the reply to this seek first. The
    // order, socket life and then read lock, is the one ControlExchange uses.
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    const int s = sendCtrl(request(sdvr::kPlaybackControl, body, false, false, sdvr::kPlaybackBodySize), call.stop());
    if (s <= 0) return s;
    sdvr::Header h;
    const int r = readReply(&h, nullptr, call.stop());
    if (r <= 0) return r;
    setSessionHeader(h);
    if (h.result == 1 || h.command == sdvr::kPlaybackControl) {
        // Frames already queued belong to the old position; clearing them keeps them from being
        // shown after the seek.
        m_videoList.ClearDataNote();
        return 0;
    }
    return -1;
}

// ---- record search ----

int HbParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    auto lock = m_session.lock();
    // Cleared once, before both runs, so a combined search leaves the records of both types in one
    // list. Type 1 also searches type 4, and type 2 also type 5; 12 and 5 records found give 17.
    m_fileList.ClearDataNote();
    int first = fileType, second = 0;
    if (fileType == 1) second = 4;
    if (fileType == 2) second = 5;
    const int a = searchOnce(start, end, channel, first, lock.stop());
    if (second == 0) return a;
    lock.stop().sleepMs(kSearchGapMs);
    const int b = searchOnce(start, end, channel, second, lock.stop());
    return a + b;
}

int HbParser::searchOnce(const TimeInfo& start, const TimeInfo& end, int channel, int fileType,
                         const vor::StopSignal& stop) {
    // The login has to come before the exchange: the exchange holds m_sockLife shared, and the
    // control socket is replaced only under its unique lock.
    if (!m_loggedIn) {
        const int r = login(stop);
        if (r <= 0) return r;
    }
    stop.sleepMs(kSearchSettleMs);
    const ControlExchange exchange(*this);
    m_alarmPolling = false;
    const uint8_t mask = sdvr::SearchTypeMask(fileType);
    std::vector<uint8_t> body;
    // The first page serves twice: it states the total that fixes the page count, and its entries
    // are queued by the loop's first round without asking again.
    const int r = searchPage(0, channel, mask, start, end, &body, stop);
    if (r <= 0) return r;
    const int64_t total = sdvr::ReadSearchPage(body, sdvr::kSearchPageEntries).total;
    const int pages = std::min(sdvr::SearchPageCount(total), kMaxSearchPages);
    for (int page = 0; page < pages; ++page) {
        if (page > 0 && searchPage(page, channel, mask, start, end, &body, stop) <= 0) return 0;
        const sdvr::SearchPage p = sdvr::ReadSearchPage(body, wantedOn(page, pages, total));
        if (p.entries.empty()) break;  // nothing more to be had
        queueFiles(p, page, channel);
    }
    // This is the total the device stated, capped to fit an int, not the number of entries queued.
    return total > 0 ? static_cast<int>(std::min<int64_t>(total, INT32_MAX)) : static_cast<int>(total);
}

int HbParser::searchPage(int page, int channel, uint8_t mask, const TimeInfo& start, const TimeInfo& end,
                         std::vector<uint8_t>* body, const vor::StopSignal& stop) {
    // The highest page number is 65535 / kSearchPageEntries, so the first index stays within 65535
    // and the cast loses nothing.
    const auto req = sdvr::BuildSearchBody(channel, mask, start, end,
                                           static_cast<uint16_t>(page * sdvr::kSearchPageEntries));
    const int s = sendCtrl(request(sdvr::kSearch, req, true, false, sdvr::kSearchBodySize), stop);
    if (s <= 0) return s;
    // Alarm statuses before the reply are dropped: one before the first page, two before later ones.
    const int drops = page == 0 ? 1 : 2;
    sdvr::Header h;
    // On page 0 one alarm status is skipped; a second one ends the loop and counts as a reply
    // without a page. Later pages allow two.
    for (int i = 0;; ++i) {
        const int r = readMessage(&h, body, stop);
        if (r <= 0) return r;
        if (h.command == sdvr::kAlarmStatus && i < drops) continue;
        break;
    }
    // An unusable reply still returns 1, with an empty body, which sets it apart from the 0 or -1
    // of a failed connection.
    if (h.command != sdvr::kSearch || h.result != 1) body->clear();  // no page
    else VOR_LOG_DEBUG("iRet recv %zu/%u", body->size(), h.length);
    return 1;
}

void HbParser::queueFiles(const sdvr::SearchPage& page, int pageNo, int channel) {
    for (size_t k = 0; k < page.entries.size(); ++k) {
        const sdvr::SearchEntry& e = page.entries[k];
        VideoFileInfo* f = m_fileList.GetFreeNote();
        if (f == nullptr) return;
        f->StartTime = e.start;
        f->EndTime = e.end;
        f->StartTime.minsecond = 0;
        f->EndTime.minsecond = 0;
        f->nFileSize = e.size;
        f->nParam1 = static_cast<uint32_t>(static_cast<int32_t>(e.param));
        f->nFileType = sdvr::FileTypeForCode(e.code);
        f->Channel = static_cast<int16_t>(channel);
        // If the allocation fails, the entry is still queued, with a null name. A record starting
        // 2024-03-05 14:07 on a page whose first code is 1 becomes "channal:1:24-3-5:14:7.mp4",
        // without zero padding. Seconds are left out, so records starting in the same minute share
        // a name.
        char* name = static_cast<char*>(std::calloc(kFileNameSize, 1));
        if (name)
            std::snprintf(name, kFileNameSize, "channal:%d:%d-%d-%d:%d:%d.mp4", page.firstCode, e.start.year - 2000,
                          e.start.month, e.start.day, e.start.hour, e.start.minute);
        f->pFileName = name;
        f->nFileNameLength = 10;
        if (pageNo > 0 && e.start.hour == 0 && e.start.minute == 0 && e.end.hour == 0 && e.end.minute == 0 &&
            e.end.second == 0)
            VOR_LOG_DEBUG("%d+%zu,%d-%d-%d/%d:%d:%d~%d-%d-%d/%d:%d:%d", pageNo, k, e.start.year, e.start.month,
                          e.start.day, e.start.hour, e.start.minute, e.start.second, e.end.year, e.end.month,
                          e.end.day, e.end.hour, e.end.minute, e.end.second);
        m_fileList.AddDataNote(f);
    }
}

// ---- channel settings ----

int HbParser::GetDeviceChanelInfo() {
    auto lock = m_session.lock();
    // The pause comes before the exchange takes the read lock, so the alarm thread can keep
    // reading meanwhile.
    lock.stop().sleepMs(kSettingsSettleMs);
    const ControlExchange exchange(*this);
    const bool maskKnown = readAlarmMask(lock.stop());
    // One body serves all channels: the request for channel 1 carries what channel 0's reply left,
    // apart from the bytes readSettings sets.
    sdvr::SettingsBody body{};
    const int count = m_channelCount.load();
    for (int i = 0; i < count; ++i) {
        if (!readSettings(i, &body, lock.stop())) return -1;
        queueChannel(i, body, maskKnown);
    }
    return count;
}

bool HbParser::readAlarmMask(const vor::StopSignal& stop) {
    if (sendCtrl(request(sdvr::kAlarmMask, {}, false, false, 0), stop) <= 0) SetStatus(Statue_CONNECT_FAIL);
    sdvr::Header h;
    std::vector<uint8_t> b;
    if (readReply(&h, &b, stop) <= 0 || h.command != sdvr::kAlarmMask || h.result != 1 || b.size() < 3) return false;
    // Low byte first: bytes 0x05 and 0x01 give 0x0105, which marks channels 0, 2 and 8.
    m_alarmMask = static_cast<uint16_t>(b[1] | b[2] << 8);
    return true;
}

bool HbParser::readSettings(int channel, sdvr::SettingsBody* body, const vor::StopSignal& stop) {
    (*body)[0] = static_cast<uint8_t>(channel);
    (*body)[5] = 0x0F;
    if (sendCtrl(request(sdvr::kSettings, *body, false, false, sdvr::kSettingsBodySize), stop) <= 0) return false;
    m_alarmPolling = false;
    std::vector<uint8_t> reply;
    // Up to three messages are examined, so two others, such as alarm statuses, may precede the
    // settings reply.
    for (int tries = 0; tries < 3; ++tries) {
        sdvr::Header h;
        if (readMessage(&h, &reply, stop) <= 0) return false;
        if (h.command == sdvr::kSettings && h.result == 1) {
            std::copy_n(reply.begin(), std::min(reply.size(), body->size()), body->begin());  // only bytes that came
            return true;
        }
    }
    return false;
}

void HbParser::queueChannel(int channel, const sdvr::SettingsBody& body, bool maskKnown) {
    _ChannelInfoSetting* r = m_channelList.GetFreeNote();
    *r = sdvr::ReadStreamSettings(body);
    r->nChannel = channel;
    // The whole name slot must lie inside the device information; otherwise the copy is skipped,
    // so no read runs past the array.
    if (sdvr::kDeviceInfoNames + (size_t(channel) + 1) * sdvr::kChannelNameSize <= sdvr::kDeviceInfoSize) {
        const char* name = reinterpret_cast<const char*>(m_deviceInfo + sdvr::kDeviceInfoNames + channel * sdvr::kChannelNameSize);
        vor::CopyFixedText(r->szName, sizeof r->szName, name, sdvr::kChannelNameSize);
    }
    // With mask 0x0105, channel 2 gives 1 and channel 1 gives 0. The mask has 16 bits, so higher
    // channels get 0, as do all channels when the mask could not be read.
    const uint8_t bit = maskKnown && channel < 16 ? static_cast<uint8_t>(m_alarmMask >> channel & 1) : 0;
    std::memset(r->stAlarm.abyAlarm2, bit, sizeof r->stAlarm.abyAlarm2);
    if (channel < kChannelCaches) m_settingsHeld[static_cast<size_t>(channel)] = body;
    m_channelList.AddDataNote(r);
}

int HbParser::SetDeviceChanelInfo(_ChannelInfoSetting setting) {
    auto lock = m_session.lock();
    lock.stop().sleepMs(kSettingsSettleMs);
    const ControlExchange exchange(*this);
    const int channel = setting.nChannel;
    if (channel != 255) {
        const int r =
            writeName(channel, std::string_view(setting.szName, vor::FixedTextLength(setting.szName)), lock.stop());
        if (r <= 0) return r;
    }
    switchAlarmOutput(setting, channel, lock.stop());
    // A channel outside the cache, 255 included, has no held body and starts from UnreadSettings.
    const bool held = channel >= 0 && channel < kChannelCaches;
    const sdvr::SettingsBody body = sdvr::BuildSettingsWrite(
        channel, held ? m_settingsHeld[static_cast<size_t>(channel)] : sdvr::UnreadSettings(), setting);
    const int r = sendCtrl(request(sdvr::kWriteSettings, body, false, false, sdvr::kSettingsBodySize), lock.stop());
    return r > 0 ? r : 0;
}

// The name block is read, changed and written back whole. If the device refuses the read, the
// positive r is returned, so the caller goes on to the settings with the name unwritten.
int HbParser::writeName(int channel, std::string_view name, const vor::StopSignal& stop) {
    const uint8_t ch = static_cast<uint8_t>(channel);
    int r = sendCtrl(request(sdvr::kNameBlock, {&ch, 1}, false, false, 1), stop);
    if (r <= 0) return r;
    m_alarmPolling = false;
    sdvr::Header h;
    std::vector<uint8_t> b;
    r = readUntilCommand(sdvr::kNameBlock, &h, &b, stop);
    if (r <= 0 || h.result != 1) return r;
    const std::vector<uint8_t> block = sdvr::BuildNameBlock(b, name);
    r = sendCtrl(request(sdvr::kWriteNameBlock, block, false, false, sdvr::kNameBlockSize), stop);
    if (r <= 0) return r;
    return readUntilCommand(sdvr::kWriteNameBlock, &h, &b, stop);
}

void HbParser::switchAlarmOutput(const _ChannelInfoSetting& setting, int channel, const vor::StopSignal& stop) {
    if (sendCtrl(request(sdvr::kAlarmSwitch, sdvr::BuildAlarmSwitch(setting, channel), false, false, 3), stop) <= 0)
        return;
    sdvr::Header h;
    // The result is only logged, but reading the reply takes it off the connection, so a later
    // read does not mistake it for its own.
    if (readReply(&h, nullptr, stop) > 0 && h.result == 1) VOR_LOG_DEBUG("SDVR: alarm output switched");
}
