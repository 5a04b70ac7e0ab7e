// The media side of the DVRIP class: live and playback media connections, the
// message and unit cutters, record search, playback control and camera control.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/BoundedCopy.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "base/IdleCount.h"
#include "base/Log.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"

namespace {

constexpr int kCycleMs = 30;            // the media thread's cycle; the step of every wait here
constexpr int kIdleCycles = 300;        // cycles without a frame before the stream times out
constexpr int kSearchWaitSteps = 401;   // a record search waits this many cycles for its list
constexpr int kMaxReadsPerCycle = 64;
constexpr int kPtzHoldMs = 100;         // a camera move runs this long before its stop form

int secondsOfDay(const TimeInfo& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

bool isTourCommand(int cmd) {
    return cmd == dvrip::kPtzStartTour || cmd == dvrip::kPtzStopTour || cmd == dvrip::kPtzClearTour ||
           cmd == dvrip::kPtzAddTour || cmd == dvrip::kPtzDeleteTour;
}

// A copy of the payload for a frame record; null when memory runs out.
char* copyPayload(const uint8_t* p, uint64_t n) {
    char* c = static_cast<char*>(std::malloc(n ? static_cast<size_t>(n) : 1));
    if (c && n) std::memcpy(c, p, static_cast<size_t>(n));
    return c;
}

}  // namespace

// ---- live stream ----

int HzxmParser::StartStream() {
    const auto lock = m_session.lock();
    if (!m_loggedIn || m_streamStarted || lock.stop().requested() || !replaceStream(lock)) return 0;
    if (SendMonitorRequest(m_channel, m_streamType, dvrip::kMonitorClaim, lock.stop()) <= 0) return 0;
    m_playback = false;
    m_ptz.open();
    m_streamStarted = true;
    startMediaThread();
    return 1;
}

bool HzxmParser::replaceStream(const vor::SessionFrame::Held& held) {
    // The media thread's end waits for the send lock, which a send of the
    // session's threads blocked on a device that reads nothing may hold until
    // m_sessionEnds: a stop that cuts this operation raises it at once. The
    // callers start no replacement once cut.
    const auto reach = held.reach(m_sessionEnds);
    bool handedOver = false;
    m_session.stop(held, [&](const vor::StopWindow& w) {
        endMediaThread();
        if (!awaitOwed(w) && w.cut.requested()) {
            // The stop that cut it awaits the answer in its own window.
            handedOver = true;
            return;
        }
        m_claimPending = false;
        m_startPending = false;
        closeSocket(m_mediaSock);
    });
    return !handedOver;
}

bool HzxmParser::connectMedia(const vor::StopSignal& stop) {
    const int fd = SysSocketCreate();
    if (fd < 0) return false;
    if (m_host.connect(fd, m_address, m_port, stop) != 0) return false;  // closed by the failed connect
    m_mediaSock = fd;
    return true;
}

int HzxmParser::SendMonitorRequest(int channel, int streamType, int action, const vor::StopSignal& stop) {
    if (action == dvrip::kMonitorClaim) {
        if (!connectMedia(stop)) {
            SetStatus(Statue_CONNECT_FAIL);
            return 0;
        }
        // Owed from now on: the stop waits for the answer before the session closes.
        m_claimPending = true;
        const int sent = sendRequest(m_mediaSock.load(), dvrip::MONITOR_CLAIM,
                                     Get_Monitor_Msg_Data(m_sessionId, channel, streamType, action),
                                     vor::SendDeadline(), stop);
        if (sent <= 0) m_claimPending = false;
        return sent;
    }
    return sendCommand(dvrip::MONITOR_REQ, Get_Monitor_Msg_Data(m_sessionId, channel, streamType, action));
}

void HzxmParser::startMediaThread(const VideoFileInfo& file) {
    if (m_mediaThread.joinable()) m_mediaThread.join();  // an earlier thread that ended by itself
    m_startFile = file;
    m_playbackStarted.reset();  // a new stream has started nothing yet
    m_media.Reset();
    m_answers.clear();
    m_mediaStop.reset();
    m_mediaEnded = false;
    m_mediaThread = std::thread([this] { MediaRecvThread(); });
}

void HzxmParser::WaitMediaStop() {
    // Without a media thread there is nothing to wait for (it would never end).
    while (!m_mediaEnded && m_mediaStop.sleepMs(kCycleMs)) {
    }
}

void HzxmParser::endMediaThread() {
    {
        // A start the media thread is sending goes out whole first; none after.
        std::lock_guard<std::mutex> lock(m_cmdSendMutex);
        m_mediaStop.request();
    }
    if (m_mediaThread.joinable() && m_mediaThread.get_id() != std::this_thread::get_id()) m_mediaThread.join();
}

void HzxmParser::stopMediaThread(const vor::StopWindow& w) {
    endMediaThread();
    awaitAnswers(w);
    // Its claim's answer may still be on its way.
    vor::CloseSignedOff(m_mediaSock.exchange(-1));
}

void HzxmParser::MediaRecvThread() {
    std::vector<uint8_t> buf(64 * 1024);
    // Only frames cut reset the idle count: bytes that never make one (a stream
    // out of step, junk) end in -10 as silence does.
    vor::IdleCount idle(kCycleMs);
    uint64_t frames = m_framesCut;
    const int fd = m_mediaSock.load();
    while (!m_mediaStop.requested()) {
        // Wait at most one cycle, then drain what the socket holds (reads before a
        // deadline already passed wait for nothing): the stream never queues behind
        // a fixed read size.
        size_t n = 0;
        vor::ReadResult r = vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kCycleMs), m_mediaStop, &n);
        if (r == vor::ReadResult::Stopped) break;
        for (int reads = 1; r == vor::ReadResult::Ok; ++reads) {
            InputFrameData(buf.data(), static_cast<int>(n));
            if (n < buf.size() || reads == kMaxReadsPerCycle) break;
            r = vor::ReadSome(fd, buf.data(), buf.size(), vor::Deadline{}, m_mediaStop, &n);
        }
        if (r == vor::ReadResult::Closed || r == vor::ReadResult::Error) {  // closed by the device, or a receive error
            SetStatus(Statue_NET_ERROR);
            break;
        }
        if (m_framesCut != frames) {
            frames = m_framesCut;
            idle.reset();
        }
        idle.pass(GetStatus() != Statue_PAUSE);
        if (idle.cycles() > kIdleCycles) {
            VOR_LOG_WARN("rec data timeout\t数据接收超时");
            SetStatus(Statue_NODATA_ERROR);
            m_mediaStop.request();
        }
    }
    m_mediaEnded = true;
}

int HzxmParser::InputFrameData(const uint8_t* chunk, int length) {
    if (chunk == nullptr || length <= 0) return 0;
    m_media.Input(chunk, static_cast<size_t>(length), *this, &m_mediaStop.flag());
    sendStartForAnswers();
    return 0;
}

int HzxmParser::ParseFrameData(const uint8_t* payload, int length) {
    if (payload == nullptr || length < 0) return 0;
    m_media.InputPayload(payload, static_cast<size_t>(length), *this, &m_mediaStop.flag());
    return 0;
}

// The reader only reports the claim's answer; the start request goes out once
// the chunk has been cut, from the media thread.
void HzxmParser::OnClaimAnswer(uint16_t messageId) {
    m_answers.push_back(messageId);
    m_claimPending = false;
}

// A playback's start names the file its thread was started with: the kept
// record may already be the next playback's.
void HzxmParser::sendStartForAnswers() {
    for (uint16_t id : m_answers) {
        if (id == dvrip::MONITOR_CLAIM_RSP) {
            sendStart(dvrip::MONITOR_REQ, Get_Monitor_Msg_Data(m_sessionId, m_channel, m_streamType, dvrip::kMonitorStart));
        } else if (id == dvrip::PLAYBACK_CLAIM_RSP && m_loggedIn) {
            sendStart(dvrip::PLAYBACK_REQ,
                      Get_PlayBack_Msg_Data(m_sessionId, m_channel, m_startFile, dvrip::kPlaybackStart), &m_startFile);
        }
    }
    m_answers.clear();
}

// Owed while it is on its way: a stop that begins meanwhile waits for its
// answer before the media connection closes. Once the stream is being stopped
// (a stop asked for, even one still waiting for the session lock, or a stream
// that replaces it), none is sent: the answer to its claim may still come in
// the chunk the thread is cutting, and a start sent then would reach the device
// with, or after, the close of the connection it names, the stop's window being
// counted from its call.
int HzxmParser::sendStart(uint16_t messageId, const std::string& text, const VideoFileInfo* playback) {
    // Asked before the send lock, which the stop's body takes under the session
    // lock. A stop that begins after the question finds the start owed, as one
    // that begins during its send does.
    const bool stopping = m_session.stopping();
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    if (m_sessionEnds.requested() || m_mediaStop.requested() || stopping) return -1;
    m_startPending = true;
    const int sent = sendRequest(m_cmdSock.load(), messageId, text, vor::SendDeadline(), m_sessionEnds);
    if (sent <= 0) m_startPending = false;
    else if (playback) m_playbackStarted = *playback;
    return sent;
}

void HzxmParser::OnUnit(const dvrip::Unit& u, const uint8_t* data) {
    if (u.kind == dvrip::Unit::Audio) {
        if (char* copy = copyPayload(data, u.payloadLength)) {
            FrameInfo* f = m_audioList.GetFreeNote();
            f->pContent = copy;
            f->nLength = static_cast<uint32_t>(u.payloadLength);
            f->nCodecType = CODEC_G711A;
            m_audioList.AddDataNote(f);
            ++m_framesCut;
        }
    } else if (u.kind == dvrip::Unit::IFrame || u.kind == dvrip::Unit::PFrame) {
        if (u.kind == dvrip::Unit::IFrame) dvrip::UnpackFrameDateTime(u.dateTime, &m_lastKeyTime);
        if (char* copy = copyPayload(data, u.payloadLength)) {
            FrameInfo* f = m_videoList.GetFreeNote();
            f->pContent = copy;
            f->nLength = static_cast<uint32_t>(u.payloadLength);
            f->nTimeStamp = static_cast<uint32_t>(secondsOfDay(m_lastKeyTime)) * 1000u;
            f->nFrameType = u.kind == dvrip::Unit::IFrame ? dvrip::kFrameTypeI : dvrip::kFrameTypeP;
            f->nReserved6 = 0;
            f->nCodecType = CODEC_H264;
            m_videoList.AddDataNote(f);
            ++m_framesCut;
            if (GetStatus() != Statue_PAUSE) SetStatus(Statue_PLAYING);
        }
    }
    // Other units are skipped whole.
}

// ---- record search ----

int HzxmParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    const auto lock = m_session.lock();
    if (!m_loggedIn) return 0;
    m_searchResult = -1;
    sendOperation(dvrip::FILESEARCH_REQ, Get_FileQuery_Msg_Data(m_sessionId, start, end, channel, fileType), lock);
    for (int i = 0; i < kSearchWaitSteps && m_searchResult == -1 && lock.stop().sleepMs(kCycleMs); ++i) {
    }
    return m_searchResult;
}

void HzxmParser::ParseFileList(const std::string& payload) {
    Json::Value root;
    dvrip::ParseReply(payload, &root);
    const size_t members = dvrip::MemberCount(root);
    if (members == 3) {
        m_searchResult = 0;
        return;
    }
    if (members != 4) return;
    const Json::Value* list = dvrip::MemberAt(root, 1);
    const Json::ArrayIndex count = (list && list->isArray()) ? list->size() : 0;
    VOR_LOG_INFO("videos size %d", static_cast<int>(count));
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& e = (*list)[i];
        VideoFileInfo* f = m_fileList.GetFreeNote();  // zeroed
        f->StartTime = dvrip::ParseTimeText(dvrip::ReadText(dvrip::MemberAt(e, 0)));
        f->EndTime = dvrip::ParseTimeText(dvrip::ReadText(dvrip::MemberAt(e, 2)));
        const std::string length = dvrip::ReadText(dvrip::MemberAt(e, 3));
        f->nFileSize = static_cast<uint32_t>(std::strtoul(length.c_str(), nullptr, 16) * 1024u);
        const std::string name = dvrip::ReadText(dvrip::MemberAt(e, 4));
        f->nFileNameLength = static_cast<uint32_t>(name.size());
        vor::CopyFixedText(f->VideoFileName, name);
        f->nFileType = 0;
        f->Channel = static_cast<int16_t>((name.size() > 20 ? std::atoi(name.substr(18, 3).c_str()) : 0) - 1);
        m_fileList.AddDataNote(f);
    }
    m_searchResult = static_cast<int>(count);
}

// ---- playback ----

int HzxmParser::SendPlayBackRequest(const VideoFileInfo& file, int action, const vor::SessionFrame::Held& held) {
    const vor::StopSignal& stop = held.stop();
    if (!m_loggedIn) return 0;
    const std::string text = Get_PlayBack_Msg_Data(m_sessionId, m_channel, file, action);
    if (action == dvrip::kPlaybackClaim) {
        if (!connectMedia(stop)) {
            SetStatus(Statue_CONNECT_FAIL);
            return 0;
        }
        m_claimPending = true;
        const int sent = sendRequest(m_mediaSock.load(), dvrip::PLAYBACK_CLAIM, text, vor::SendDeadline(), stop);
        if (sent <= 0) m_claimPending = false;
        return sent;
    }
    // The start goes from the media thread; the others from the caller's operation.
    if (action == dvrip::kPlaybackStart) return sendCommand(dvrip::PLAYBACK_REQ, text);
    return sendOperation(dvrip::PLAYBACK_REQ, text, held);
}

int HzxmParser::PlayVideoFile(VideoFileInfo file) {
    const auto lock = m_session.lock();
    if (!m_loggedIn || lock.stop().requested() || !replaceStream(lock)) return 0;
    file.pFileName = nullptr;  // the caller's text; only the fixed name is sent
    m_keptFile = file;
    m_keptStartTime = file.StartTime;
    if (SendPlayBackRequest(file, dvrip::kPlaybackClaim, lock) <= 0) return 0;
    m_playback = true;
    m_streamStarted = false;
    startMediaThread(file);
    return 1;
}

int HzxmParser::PausePlayBack() {
    const auto lock = m_session.lock();
    if (m_playback) {
        SendPlayBackRequest(m_keptFile, dvrip::kPlaybackPause, lock);
        SetStatus(Statue_PAUSE);
    }
    return 0;
}

int HzxmParser::ResumePlayBack() {
    const auto lock = m_session.lock();
    if (m_playback) {
        SendPlayBackRequest(m_keptFile, dvrip::kPlaybackFast, lock);
        lock.stop().sleepMs(kCycleMs);
        SendPlayBackRequest(m_keptFile, dvrip::kPlaybackContinue, lock);
        SetStatus(Statue_PLAYING);
    }
    return 0;
}

int HzxmParser::SeekPlayBack(TimeInfo target) {
    const auto lock = m_session.lock();
    if (!m_playback) return 0;
    const int length = secondsOfDay(m_keptFile.EndTime) - secondsOfDay(m_keptFile.StartTime);
    const int offset = secondsOfDay(target) - secondsOfDay(m_keptFile.StartTime);
    if (offset > length || offset < 0) return 0;
    VideoFileInfo copy = m_keptFile;
    const int at = secondsOfDay(m_keptStartTime) + offset;
    copy.StartTime.hour = static_cast<uint8_t>(at / 3600);
    copy.StartTime.minute = static_cast<uint8_t>(at / 60 % 60);
    copy.StartTime.second = static_cast<uint8_t>(at % 60);
    SendPlayBackRequest(m_keptFile, dvrip::kPlaybackPause, lock);
    lock.stop().sleepMs(kCycleMs);
    SendPlayBackRequest(copy, dvrip::kPlaybackLocate, lock);
    SendPlayBackRequest(copy, dvrip::kPlaybackContinue, lock);
    return 0;
}

// ---- camera control ----

int HzxmParser::DoPtzControlEx(int cmd, int data, int /*channel: the session's channel is used*/) {
    if (!m_streamStarted) return 0;
    const unsigned session = m_commands.session();
    return m_ptz.start([this, cmd, data, session](const vor::StopSignal& stop) { PtzThread(cmd, data, session, stop); })
               ? 1
               : 0;
}

void HzxmParser::PtzThread(int cmd, int data, unsigned session, const vor::StopSignal& stop) {
    // Nothing of a command that a stop overtook: no start form, so no stop form.
    if (stop.requested()) return;
    const std::string stopForm = Get_PTZControl_Msg_Data(cmd, data, m_channel, m_sessionId, 0);
    std::optional<std::vector<uint8_t>> owes;
    if (!isTourCommand(cmd)) owes = dvrip::BuildMessage(m_sessionId.load(), dvrip::PTZ_REQ, stopForm);
    if (!sendPtz(Get_PTZControl_Msg_Data(cmd, data, m_channel, m_sessionId, 1), session, std::move(owes)) ||
        isTourCommand(cmd))
        return;
    // A stop cuts the hold short and sends the stop form itself, within its window.
    if (stop.sleepMs(kPtzHoldMs)) sendPtz(stopForm, session, std::nullopt);
}
