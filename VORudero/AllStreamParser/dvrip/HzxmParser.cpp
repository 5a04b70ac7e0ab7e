#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/BoundedCopy.h"
#include "base/Log.h"
#include "base/Md5.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr int kCycleMs = 30;                 // the command thread's cycle
constexpr int kLoginWaitMs = 170 * kCycleMs;  // the login reply's wait, in cycles
constexpr int kLookupWaitMs = 100 * 50;      // the serial lookup's wait: 100 steps of 50 ms
constexpr size_t kLookupBuffer = 5120;
constexpr size_t kMaxText = 255;  // address, user and password members hold 256 bytes

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

HzxmParser::HzxmParser() = default;

HzxmParser::~HzxmParser() {
    m_session.close([this](const vor::StopWindow& w) { stopLocked(w); });
}

// ---- request bodies ----

std::string HzxmParser::Get_Login_Msg_Data(const char* user, const char* password) {
    char digest[8];
    MakePasswordDigest(digest, password ? password : "");
    Json::Value v;
    v["EncryptType"] = "MD5";
    v["LoginType"] = "DVRIP-Mobile";
    v["PassWord"] = std::string(digest, 8);
    v["UserName"] = user ? user : "";
    return WriteDvripText(v);
}

std::string HzxmParser::Get_KeepAlive_Msg_Data(int32_t sessionId) {
    Json::Value v;
    v["Name"] = "KeepAlive";
    v["session_id"] = dvrip::SessionIdPadded(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_Guard_Msg_Data(int32_t sessionId) {
    Json::Value v;
    v["Name"] = "";
    v["SessionID"] = dvrip::SessionIdPadded(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_Monitor_Msg_Data(int32_t sessionId, int channel, int streamType, int action) {
    const std::string sid = dvrip::SessionIdPlain(sessionId);
    VOR_LOG_DEBUG("prefix_session_id %s", sid.c_str());
    Json::Value v;
    v["Name"] = "OPMonitor";
    Json::Value& op = v["OPMonitor"];
    if (action == dvrip::kMonitorStart) op["Action"] = "Start";
    else if (action == dvrip::kMonitorClaim) op["Action"] = "Claim";
    Json::Value& p = op["Parameter"];
    p["Channel"] = channel;
    p["CombinMode"] = "NONE";
    p["StreamType"] = streamType == 0 ? "Main" : "Extra";
    p["TransMode"] = "TCP";
    v["SessionID"] = sid;
    std::string text = WriteDvripText(v);
    VOR_LOG_DEBUG("result %s", text.c_str());
    return text;
}

std::string HzxmParser::Get_PlayBack_Msg_Data(int32_t sessionId, int channel, const VideoFileInfo& file, int action) {
    static const char* const kActions[] = {"Claim", "Start", "Stop", "Pause", "Fast", "Continue", "Locate"};
    Json::Value v;
    v["Name"] = "OPPlayBack";
    Json::Value& op = v["OPPlayBack"];
    if (action >= dvrip::kPlaybackClaim && action <= dvrip::kPlaybackLocate) op["Action"] = kActions[action];
    op["EndTime"] = FormatDvripTime(file.EndTime);
    Json::Value& p = op["Parameter"];
    p["FileName"] = vor::FixedText(file.VideoFileName);
    p["PlayMode"] = "ByName";
    p["TransMode"] = "TCP";
    p["Value"] = channel;
    op["StartTime"] = FormatDvripTime(file.StartTime);
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_FileQuery_Msg_Data(int32_t sessionId, const TimeInfo& start, const TimeInfo& end, int channel,
                                               int fileType) {
    static const char* const kEvents[] = {"R", "R", "A", "*", "H", "R", "M", "A"};
    Json::Value v;
    v["Name"] = "OPFileQuery";
    Json::Value& op = v["OPFileQuery"];
    op["BeginTime"] = FormatDvripTime(start);
    op["Channel"] = channel;
    op["DriverTypeMask"] = "0x0000FFFF";
    op["EndTime"] = FormatDvripTime(end);
    op["Event"] = (fileType >= 1 && fileType <= 7) ? kEvents[fileType] : "R";
    op["Type"] = "h264";
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_PTZControl_Msg_Data(int cmd, int data, int channel, int32_t sessionId, int start) {
    enum Group { Move, Preset, Tour, Other };
    struct Row {
        const char* name;
        Group group;
    };
    static const Row kRows[] = {
        {"ZoomWide", Move},        {"ZoomTile", Move},         {"FocusNear", Move},          {"FocusFar", Move},
        {"DirectionUp", Move},     {"DirectionDown", Move},    {"DirectionLeft", Move},      {"DirectionRight", Move},
        {"IRISLarge", Move},       {"IRISSmall", Move},        {"StartTour", Tour},          {"GotoPreset", Preset},
        {"SetPreset", Preset},     {"ClearPreset", Preset},    {nullptr, Other},             {nullptr, Other},
        {"DirectionLeftUp", Move}, {"DirectionLeftDown", Move}, {"DirectionRightDown", Move}, {"DirectionRightUp", Move},
        {"StopTour", Tour},        {"ClearTour", Tour},        {"AddTour", Other},           {"DeleteTour", Other},
    };
    const Row row = (cmd >= 5 && cmd <= 28) ? kRows[cmd - 5] : Row{nullptr, Other};

    Json::Value p;
    p["AUX"]["Number"] = 0;
    p["AUX"]["Status"] = "On";
    p["Channel"] = channel;
    p["MenuOpts"] = "Enter";
    p["Pattern"] = "Start";
    p["Preset"] = 0;
    p["Step"] = 0;
    p["Tour"] = 0;
    switch (row.group) {
    case Move:
        p["Preset"] = start ? 65535 : -1;
        p["Step"] = data;
        break;
    case Preset:
        if (!start) p["Channel"] = -1;
        p["Preset"] = data;
        break;
    case Tour:
        p["Tour"] = 1;
        break;
    case Other:
        p["Tour"] = 1;
        p["Step"] = 5;
        p["Preset"] = data;
        break;
    }
    Json::Value v;
    v["Name"] = "OPPTZControl";
    if (row.name) v["OPPTZControl"]["Command"] = row.name;
    v["OPPTZControl"]["Parameter"] = p;
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_EncodeConfig_Msg_Data(int32_t sessionId, int mainQuality, int mainFps, int mainResolution,
                                                  int mainAudio, int extraQuality, int extraFps, int extraResolution,
                                                  int extraAudio) {
    static const char* const kMainNames[] = {"D1", "HD1", "CIF", "QCIF"};
    static const int kMainRate[][2] = {{52, 286}, {35, 190}, {17, 95}, {13, 71}};
    // Codes outside the table define no bit rate: no request.
    if (mainResolution < 0 || mainResolution > 3 || (extraResolution != 0 && extraResolution != 1)) return {};
    const int f = mainFps;
    auto format = [&](int quality, int fps, const char* resolution, int bitRate, int audio) {
        Json::Value fo;
        fo["Audio"]["BitRate"] = 0;
        fo["Audio"]["MaxVolume"] = 0;
        fo["Audio"]["SampleRate"] = 0;
        fo["AudioEnable"] = audio != 0;
        Json::Value& vi = fo["Video"];
        vi["BitRate"] = bitRate;
        vi["BitRateControl"] = "VBR";
        vi["Compression"] = "H.264";
        vi["FPS"] = fps;
        vi["GOP"] = 2;
        vi["Quality"] = quality;
        vi["Resolution"] = resolution;
        fo["VideoEnable"] = true;
        return fo;
    };
    const int mainRate = kMainRate[mainResolution][0] * f + kMainRate[mainResolution][1];
    const int extraRow = extraResolution == 0 ? 2 : 3;
    const int extraRate = kMainRate[extraRow][0] * f + kMainRate[extraRow][1];
    Json::Value v;
    v["Name"] = "Simplify.Encode.[0]";
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    Json::Value& e = v["Simplify.Encode.[0]"];
    e["ExtraFormat"] = format(extraQuality, extraFps, kMainNames[extraRow], extraRate, extraAudio);
    e["MainFormat"] = format(mainQuality, mainFps, kMainNames[mainResolution], mainRate, mainAudio);
    return WriteDvripText(v);
}

// ---- sending ----

int HzxmParser::sendCommand(uint16_t messageId, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    if (m_sessionEnds.requested()) return -1;
    return sendRequest(m_cmdSock.load(), messageId, text, vor::SendDeadline(),
                       m_sessionEnds);
}

int HzxmParser::sendOperation(uint16_t messageId, const std::string& text, const vor::StopSignal& stop) {
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    if (m_sessionEnds.requested()) return -1;
    return sendRequest(m_cmdSock.load(), messageId, text, vor::SendDeadline(), stop);
}

int HzxmParser::sendOperation(uint16_t messageId, const std::string& text, const vor::SessionFrame::Held& held) {
    if (held.stop().requested()) return -1;
    const auto reach = held.reach(m_sessionEnds);
    return sendOperation(messageId, text, held.stop());
}

int HzxmParser::sendCourtesy(uint16_t messageId, const std::string& text, const vor::StopWindow& w) {
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    return sendRequest(m_cmdSock.load(), messageId, text, w);
}

bool HzxmParser::sendPtz(const std::string& text, unsigned session, std::optional<std::vector<uint8_t>> owes) {
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    if (!m_commands.admits(session) || m_sessionEnds.requested()) return false;
    // On the session's signal, as the other threads' sends: an operation cut while
    // it waits for this lock raises it before the stop's body closes the owner.
    if (sendRequest(m_cmdSock.load(), dvrip::PTZ_REQ, text, vor::SendDeadline(), m_sessionEnds) <= 0) return false;
    m_commands.sent(std::move(owes));
    return true;
}

void HzxmParser::closeSocket(std::atomic<int>& sock) {
    const int fd = sock.exchange(-1);
    if (fd >= 0) SysCloseSocket(fd);
}

// ---- session ----

int HzxmParser::InitConnect(char* address, int port) {
    return m_session.restart([this](const vor::StopWindow& w) { stopLocked(w); }, [&] {
        keepInitTarget(address, port);
        m_mediaStop.reset();
        return openSocket(m_cmdSock, Statue_CONNECTING);
    });
}

int HzxmParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    const std::string addr = address ? address : "";
    bool fits = true;
    return m_session.restart(
        [&](const vor::StopWindow& w) {
            SetStatus(Statue_CONNECTING);
            fits = addr.size() <= kMaxText && (!user || std::strlen(user) <= kMaxText) &&
                   (!password || std::strlen(password) <= kMaxText);
            if (!fits) {
                SetStatus(Statue_CONNECT_FAIL);  // would not fit the session's fields
                return;
            }
            // A session still running is ended first, before this call's values are
            // stored: the stop resets the channel and the session values.
            if (m_loggedIn || m_cmdThread.joinable() || m_mediaThread.joinable()) {
                stopLocked(w);
                SetStatus(Statue_CONNECTING);
            }
        },
        [&](const vor::SessionFrame::Held& lock) {
            if (!fits || lock.stop().requested()) return 0;
            return prepareLocked(addr, port, user, password, channel, streamType, lock.stop());
        });
}

int HzxmParser::prepareLocked(const std::string& addr, int port, const char* user, const char* password, int channel,
                              int streamType, const vor::StopSignal& stop) {
    m_host.set(addr);  // a new session: its names are looked up anew
    if (addr.find('.') != std::string::npos) {
        m_address = addr;
        m_port = port;
    } else if (SendSerialQuery(addr.c_str(), stop) <= 0 || ReadSerialReply(stop) <= 0) {
        return 0;
    }
    m_user = user ? user : "";
    m_password = password ? password : "";
    m_channel = channel;
    m_streamType = streamType;

    // Sockets of an earlier failed attempt are not left behind.
    closeSocket(m_cmdSock);
    closeSocket(m_mediaSock);
    m_cmdStop.reset();  // bytes that come with the login reply go to the reply path
    m_cmdSock = SysSocketCreate();
    m_mediaSock = SysSocketCreate();
    if (m_cmdSock < 0 || m_mediaSock < 0) return 0;

    if (SendLoginMsg(m_user.c_str(), m_password.c_str(), stop) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    dvrip::Cut header;
    std::vector<uint8_t> payload;
    const int r = awaitLoginReply(&header, &payload, stop);
    if (r <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return r == 0 ? -2 : -3;
    }
    if (ParseLoginReply(header.header, payload.data(), payload.size()) == 0) return -3;
    const int count = m_channelCount.load();
    if (count > 0 && channel >= count) {
        SetStatus(Statue_CHANNEL_ERROR);
        return -3;
    }
    m_cmdStop.reset();
    m_cmdEnded = false;
    {
        std::lock_guard<std::mutex> lock(m_cmdSendMutex);
        m_commands.open();  // logged in: camera commands of this session may go
    }
    m_cmdThread = std::thread([this] { CommandThread(); });
    return 1;
}

// Gathers the first message on the command connection within the login wait.
// 1 with its header and payload (anything after it goes to the reply path), 0
// when nothing complete came, -1 on a receive error, an impossible length or a stop.
int HzxmParser::awaitLoginReply(dvrip::Cut* header, std::vector<uint8_t>* payload, const vor::StopSignal& stop) {
    vor::ByteBuffer got(dvrip::kBufferSize);
    const vor::Deadline deadline = vor::CadenceDeadline(kLoginWaitMs);
    dvrip::Cut cut;
    vor::ReadResult r = vor::ReadUntil(m_cmdSock.load(), got, deadline, stop, [&] {
        cut = dvrip::CutMessage(got.data(), got.size(), got.capacity());
        return cut.kind != dvrip::Cut::NeedMore;
    });
    // A closed connection answers nothing, as silence does: the wait runs its course.
    if (r == vor::ReadResult::Closed) r = stop.sleepUntil(deadline) ? vor::ReadResult::TimedOut : vor::ReadResult::Stopped;
    VOR_LOG_INFO("login response len:%d", static_cast<int>(got.size()));
    if (r == vor::ReadResult::TimedOut) return 0;
    if (r != vor::ReadResult::Ok || cut.kind == dvrip::Cut::Bad) return -1;
    *header = cut;
    payload->assign(got.data() + dvrip::kHeaderSize, got.data() + cut.total);
    got.consume(cut.total);
    if (!got.empty()) InputCommandData(got.data(), static_cast<int>(got.size()));
    return 1;
}

int HzxmParser::SendLoginMsg(const char* user, const char* password, const vor::StopSignal& stop) {
    SetStatus(Statue_CONNECTING);
    if (m_cmdSock < 0) m_cmdSock = SysSocketCreate();
    const int fd = m_cmdSock.load();
    if (fd < 0) return 0;
    // A new session: every thread of the one before has ended with its stop.
    m_sessionEnds.reset();
    if (m_host.connect(fd, m_address, m_port, stop) != 0) {
        m_cmdSock = -1;  // already closed by the failed connect
        return 0;
    }
    return sendOperation(dvrip::LOGIN_REQ, Get_Login_Msg_Data(user, password), stop);
}

int HzxmParser::ParseLoginReply(const dvrip::Header& header, const uint8_t* payload, size_t length) {
    if (m_sessionId == 0) m_sessionId = header.sessionId;
    if (header.messageId != dvrip::LOGIN_RSP) return 0;
    const dvrip::LoginReply reply = dvrip::ReadLoginReply(payload, std::min<size_t>(length, header.payloadLength));
    m_keepAliveMs = dvrip::KeepAliveMs(reply.aliveSeconds);
    m_channelCount = reply.channels;
    const int status = dvrip::LoginStatus(reply.result);
    SetStatus(status);
    if (status != Statue_CONNECTED) return 0;
    m_loggedIn = true;
    return 1;
}

int HzxmParser::SendKeepAlive() { return sendCommand(dvrip::KEEPALIVE_REQ, Get_KeepAlive_Msg_Data(m_sessionId)); }

void HzxmParser::CommandThread() {
    const int announced = m_keepAliveMs.load();
    const int intervalMs = vor::ScaledMs(announced > 0 ? announced : dvrip::kKeepAliveDefaultMs);
    auto lastKeepAlive = std::chrono::steady_clock::now();
    std::vector<uint8_t> buf(64 * 1024);
    while (!m_cmdStop.requested()) {
        const int fd = m_cmdSock.load();
        size_t n = 0;
        const vor::ReadResult r =
            vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kCycleMs), m_cmdStop, &n);
        if (r == vor::ReadResult::Stopped) break;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastKeepAlive >= std::chrono::milliseconds(intervalMs)) {
            lastKeepAlive = now;
            const int sent = SendKeepAlive();
            VOR_LOG_DEBUG("Send keep alive/t%d", sent);
        }
        if (r == vor::ReadResult::Ok) InputCommandData(buf.data(), static_cast<int>(n));
        else if (r != vor::ReadResult::TimedOut) m_cmdStop.sleepMs(kCycleMs);  // dead link: don't spin
    }
    m_cmdEnded = true;
}

int HzxmParser::InputCommandData(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0) return 1;
    m_replies.Input(
        bytes, static_cast<size_t>(length),
        [this](const dvrip::Cut& c, const uint8_t* payload) { dispatchReply(c.messageId, payload, c.payloadLength); },
        &m_cmdStop.flag());
    return 1;
}

void HzxmParser::dispatchReply(uint16_t messageId, const uint8_t* payload, size_t length) {
    switch (messageId) {
    case dvrip::MONITOR_RSP:
    case dvrip::PLAYBACK_RSP: {
        m_startPending = false;  // the device has taken the stream's start
        Json::Value root;
        dvrip::ParseReply(payload, length, &root);
        if (dvrip::ReadInt(dvrip::MemberAt(root, dvrip::kResultPosition)) == dvrip::kResultNoRight)
            SetStatus(Statue_NO_RIGHT);
        break;
    }
    case dvrip::FILESEARCH_RSP: {
        const void* z = std::memchr(payload, 0, length);
        const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - payload) : length;
        ParseFileList(std::string(reinterpret_cast<const char*>(payload), n));
        break;
    }
    case dvrip::ALARM_REPORT: {
        const void* z = std::memchr(payload, 0, length);
        const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - payload) : length;
        ParseAlarmReport(std::string(reinterpret_cast<const char*>(payload), n));
        break;
    }
    default: break;
    }
}

void HzxmParser::ParseAlarmReport(const std::string& payload) {
    static const struct {
        const char* name;
        int16_t type;
    } kEvents[] = {
        {"VideoMotion", ALARM_MOTION},          {"VideoLoss", ALARM_VIDEO_LOSS},
        {"StorageLowSpace", ALARM_DISK_FULL},   {"VideoBlind", ALARM_VIDEO_BLIND},
        {"StorageFailure", ALARM_SD_CARD_ERROR}, {"StorageNotExist", ALARM_SD_CARD_ERROR},
        {"LocalIO", ALARM_IO_INPUT},
    };
    Json::Value root;
    dvrip::ParseReply(payload, &root);
    const Json::Value* alarm = dvrip::MemberAt(root, 0);
    const Json::Value empty;
    const Json::Value& a = alarm ? *alarm : empty;

    AlarmInfo* rec = m_alarmList.GetFreeNote();
    std::memset(rec, 0, sizeof *rec);
    rec->Channel = static_cast<int16_t>(dvrip::ReadInt(dvrip::MemberAt(a, 0)));
    const std::string event = dvrip::ReadName(dvrip::MemberAt(a, 1));
    rec->AlarmTime = dvrip::ParseTimeText(dvrip::ReadText(dvrip::MemberAt(a, 2)));
    for (const auto& e : kEvents) {
        if (event == e.name) {
            rec->nAlarmType = e.type;
            m_alarmList.AddDataNote(rec);
            return;
        }
    }
    m_alarmList.AddFreeNote(rec);
}

AlarmInfo* HzxmParser::GetNextAlarm() { return m_streamStarted ? m_alarmList.GetNextNote() : nullptr; }

int HzxmParser::StopCommandThread() {
    m_cmdStop.request();
    if (m_cmdThread.joinable() && m_cmdThread.get_id() != std::this_thread::get_id()) m_cmdThread.join();
    // A request being sent from another thread wakes up and fails; then the
    // descriptor goes to the closer while no one sends on it. The reading side
    // stays open: the device's answers to what went before the stop (a
    // playback's stop, a keep-alive) must meet the closer, not a reset, or the
    // device drops the connection with the camera's stop form unread.
    vor::ShutSending(m_cmdSock.load());
    {
        std::lock_guard<std::mutex> lock(m_cmdSendMutex);
        vor::CloseSignedOff(m_cmdSock.exchange(-1));  // what a stop handed over reaches the device
    }
    m_replies.Clear();
    m_loggedIn = false;
    return 1;
}

void HzxmParser::StopStream() {
    m_session.stop([this](const vor::StopWindow& w) { stopLocked(w); });
}

void HzxmParser::stopLocked(const vor::StopWindow& w) {
    endSessionSends(w);
    // A playback whose start went out is told to stop, by the file the start
    // named (no start goes from here on); then what the device still owes is
    // awaited.
    std::optional<VideoFileInfo> started;
    {
        std::lock_guard<std::mutex> lock(m_cmdSendMutex);
        started = m_playbackStarted;
    }
    if (started && m_loggedIn)
        sendCourtesy(dvrip::PLAYBACK_REQ, Get_PlayBack_Msg_Data(m_sessionId, m_channel, *started, dvrip::kPlaybackStop),
                     w);
    awaitAnswers(w);
    closeSession(w);
}

void HzxmParser::endSessionSends(const vor::StopWindow& w) {
    m_sessionEnds.request();  // no keep-alive, stream start or camera start from here on
    m_ptz.close();            // no camera command starts; one in its hold or its send ends now
    m_ptz.stop();
    // The camera a cut command left moving stops, on the command connection,
    // which closes below.
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    m_commands.closeAndSendOwed(m_cmdSock.load(), w);
}

void HzxmParser::closeSession(const vor::StopWindow& w) {
    m_playback = false;
    m_streamStarted = false;
    m_cmdStop.request();
    stopMediaThread(w);
    m_playbackStarted.reset();
    StopCommandThread();
    m_sessionId = 0;
    m_channel = 0;
    m_channelCount = 0;
    m_keepAliveMs = 0;
    ClearAllList();
    SetStatus(Statue_STOPPED);
}

// The device must have taken a claim before the command connection (its
// session) closes, and a stream's start before the media connection closes: a
// device that takes the close first sees a claim for a session already logged
// out, or a start without its claimed connection. Until the stop deadline.
bool HzxmParser::awaitOwed(const vor::StopWindow& w) {
    return vor::AwaitWithin(w, [this] { return !(m_claimPending && !m_mediaEnded) && !(m_startPending && !m_cmdEnded); });
}

void HzxmParser::awaitAnswers(const vor::StopWindow& w) {
    awaitOwed(w);
    m_claimPending = false;
    m_startPending = false;
}

int HzxmParser::ClearAllList() {
    clearLists();
    m_media.Reset();
    m_answers.clear();
    m_replies.Clear();
    return 0;
}

int HzxmParser::GetChannelNum() {
    const auto lock = m_session.lock();
    const int known = m_channelCount.load();
    if ((known >= 1 && known <= 32) || m_loggedIn) return known;
    // Not known yet: log in once just to read it.
    int count = 0;
    if (SendLoginMsg(m_user.c_str(), m_password.c_str(), lock.stop()) > 0) {
        dvrip::Cut header;
        std::vector<uint8_t> payload;
        if (awaitLoginReply(&header, &payload, lock.stop()) > 0 &&
            ParseLoginReply(header.header, payload.data(), payload.size()) > 0)
            count = m_channelCount.load();
    }
    m_session.stop(lock, [this](const vor::StopWindow& w) { stopLocked(w); });
    return count;
}

int HzxmParser::SendEncodeConfig(int mainQuality, int mainFps, int mainResolution, int mainAudio, int extraQuality,
                                 int extraFps, int extraResolution, int extraAudio) {
    if (!m_loggedIn || mainResolution < extraResolution) return 0;
    const std::string text = Get_EncodeConfig_Msg_Data(m_sessionId, mainQuality, mainFps, mainResolution, mainAudio,
                                                       extraQuality, extraFps, extraResolution, extraAudio);
    if (text.empty()) return 0;
    // Without the session lock: the command connection's send lock orders it
    // with the session's other messages, and it needs nothing else of the session.
    const auto call = m_session.call();
    return sendOperation(dvrip::ENCODE_CONFIG_REQ, text, call.stop());
}

// ---- device-serial lookup ----

int HzxmParser::SendSerialQuery(const char* serial, const vor::StopSignal& stop) {
    SetStatus(Statue_CONNECTING);
    const std::string host = vor::ProtocolSetting(vor::kDvripLookupHost);
    if (host.empty()) {
        VOR_LOG_WARN("serial lookup: no lookup host configured");
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const int port = vor::ProtocolSettingInt(vor::kDvripLookupPort, 15000);
    closeSocket(m_lookupSock);
    const int fd = SysSocketCreate();
    if (fd < 0) return 0;
    if (m_host.connect(fd, host, port, stop) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_lookupSock = fd;

    const std::vector<uint8_t> req = dvrip::BuildSerialQuery(serial ? serial : "");
    const vor::ReadResult sent = vor::SendAll(fd, req.data(), req.size(), vor::SendDeadline(), stop);
    if (sent != vor::ReadResult::Ok) {
        SetStatus(Statue_NET_ERROR);
        closeSocket(m_lookupSock);
        return 0;
    }
    return 1;
}

int HzxmParser::ReadSerialReply(const vor::StopSignal& stop) {
    vor::ByteBuffer got(kLookupBuffer);
    // Complete once the header's text length is there, or a zero ends the text; a
    // full buffer is read as it stands.
    const vor::ReadResult r =
        vor::ReadUntil(m_lookupSock.load(), got, vor::CadenceDeadline(kLookupWaitMs), stop, [&got] {
            if (got.space() == 0) return true;
            if (got.size() < dvrip::kLookupHeaderSize) return false;
            const uint64_t want = dvrip::kLookupHeaderSize + uint64_t(be32(got.data() + dvrip::kLookupLengthOffset));
            const uint8_t* text = got.data() + dvrip::kLookupHeaderSize;
            return got.size() >= want || std::memchr(text, 0, got.size() - dvrip::kLookupHeaderSize) != nullptr;
        });
    closeSocket(m_lookupSock);
    // The reply is what came before the service closed, the wait ended or a stop.
    if (got.empty() || r == vor::ReadResult::Error) {
        SetStatus(Statue_NET_ERROR);
        return 0;
    }
    const dvrip::SerialReply reply = dvrip::ReadSerialReply(got.data(), got.size());
    if (reply.result != dvrip::SerialReply::Ok) {
        SetStatus(Statue_CONNECT_FAIL);  // unknown serial or no usable answer
        return 0;
    }
    m_address = reply.address;
    m_port = reply.port;
    return 1;
}
