#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"

namespace {

constexpr size_t kMaxText = 255;         // address, user and password texts
constexpr int kRecvChunk = 102400;
constexpr int kLoopSleepMs = 30;         // the receive threads' pause at the end of each loop
constexpr int kEmptyPollSleepMs = 80;    // and after a poll that found nothing
constexpr int kIdleLimit = 200;          // loops of the first thread without a frame
constexpr int kKeepAliveEvery = 50;      // loops
constexpr int kEmptyCallLimit = 450;     // GetNextFrame calls without a frame
constexpr int kOpenToStartMs = 100;      // playback start follows playback open after this
// Flow control during playback: the device is paused above the high mark of
// queued video frames (the first thread's or the second's) and resumed below the low one.
constexpr int kFlowHighFirst = 30;
constexpr int kFlowHighSecond = 40;
constexpr int kFlowLow = 30;
constexpr int kFlowPauseSettleMs = 30;   // the first thread's pause after it sent a pause

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

HzZlParser::HzZlParser() = default;

HzZlParser::~HzZlParser() {
    m_session.close([&](const vor::StopWindow& w) { stopLocked(w); });
}

std::string HzZlParser::ResolvedAddress() const { return std::string(m_resolvedAddress, strnlen(m_resolvedAddress, sizeof m_resolvedAddress)); }

// ---- sending ----

int HzZlParser::send(int k, const uint8_t* bytes, size_t n, const vor::StopSignal& cut) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return vor::SendWithin(m_sock[k].load(), bytes, n, cut);
}

int HzZlParser::sendCommand(const hzzl::Header& m, unsigned session, const vor::StopSignal& cut) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (!m_commands.admits(session)) return 0;
    return vor::SendWithin(m_sock[0].load(), m.data(), m.size(), cut);
}

int HzZlParser::sendLogin(const vor::StopSignal& stop) {
    const hzzl::Bytes m = hzzl::BuildLogin(m_user, m_password);
    if (m.empty()) return 0;
    return send(0, m.data(), m.size(), stop);
}

void HzZlParser::closeSockets() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // The device may still send on the command connection (a keep-alive's echo,
    // alarms, media there): a close over that would reset it, and the device would
    // lose the camera commands it had not read yet.
    vor::CloseSignedOff(m_sock[0].exchange(-1));
    // The binding went on the second connection, and a stop's wait for the
    // device to take it may have run out: the device's answer may still come.
    vor::CloseSignedOff(m_sock[1].exchange(-1));
}

// ---- session ----

int HzZlParser::InitConnect(char* address, int port) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); }, [&] {
        keepInitTarget(address, port);
        m_stop.reset();
        m_threadSends.reset();
        m_sessionEnded = false;
        return openSocket(m_sock[0], Statue_READY);
    });
}

int HzZlParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    const std::string addr = address ? address : "";
    const std::string u = user ? user : "";
    const std::string p = password ? password : "";
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); },
                             [&] { return prepareLocked(addr, port, u, p, channel, streamType); });
}

int HzZlParser::prepareLocked(const std::string& addr, int port, const std::string& u, const std::string& p,
                              int channel, int streamType) {
    // Texts that would overflow the session's fields or the login message are refused.
    if (addr.size() > kMaxText || u.size() > kMaxText || p.size() > kMaxText || hzzl::BuildLogin(u, p).empty()) {
        VOR_LOG_WARN("HzZl: address, user or password too long");
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_address = addr;
    m_host.set(addr);  // a new session: its names are looked up anew
    m_port = port;
    m_user = u;
    m_password = p;
    m_channel = channel;
    m_streamType = streamType;
    m_emptyCalls = 0;
    m_stop.reset();
    m_threadSends.reset();
    m_sessionEnded = false;
    m_sock[0] = SysSocketCreate();
    m_sock[1] = SysSocketCreate();
    SetStatus(Statue_CONNECTING);
    if (m_sock[0] < 0 || m_sock[1] < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

// Address forms: "host:ID" with the registration server's host, or a text
// without '.' of more than 5 characters, is a device ID to look up; "other:..."
// is cut to "other".
HzZlParser::Connect HzZlParser::connectSession(const vor::StopSignal& stop) {
    std::string host = m_address;
    int port = m_port;
    std::string deviceId;
    bool lookup = false;
    const std::string registration = vor::ProtocolSetting(vor::kRegistrationHost);
    const size_t colon = host.find(':');
    if (colon != std::string::npos && host.size() > 5) {
        const std::string first = lower(host.substr(0, colon));
        lookup = !registration.empty() && first == lower(registration);
        if (lookup) deviceId = host.substr(colon + 1);
        else host = host.substr(0, colon);
    } else if (host.find('.') == std::string::npos && host.size() > 5) {
        lookup = true;
        deviceId = host;
    }
    if (lookup) {
        vor::DeviceIdLookupOptions o;
        o.host = registration;
        o.port = vor::ProtocolSettingInt(vor::kRegistrationPort, vor::kLookupDefaultPort);
        o.stop = &stop;
        o.session = &m_host;
        if (vor::LookupDeviceId(this, deviceId.c_str(), m_resolvedAddress, &m_resolvedPort, o) <= 0)
            return Connect::LookupFailed;
        if (m_resolvedAddress[0] == 0 || m_resolvedPort <= 0) {
            VOR_LOG_WARN("HzZl: the registration server gave no usable address");
            SetStatus(Statue_CONNECT_FAIL);
            return Connect::ConnectFailed;
        }
        host = ResolvedAddress();
        port = m_resolvedPort;
    }
    for (auto& s : m_sock) {
        if (s < 0) s = SysSocketCreate();
        const int fd = s.load();
        // A stop already asked for connects nothing; the socket it leaves is closed.
        const bool stopped = fd >= 0 && stop.requested();
        if (fd < 0 || stopped || m_host.connect(fd, host, port, stop) != 0) {
            s = -1;  // a failed connect has closed it
            if (stopped) SysCloseSocket(fd);
            SetStatus(Statue_CONNECT_FAIL);
            return Connect::ConnectFailed;
        }
    }
    return Connect::Ok;
}

bool HzZlParser::sessionReady() {
    // A session whose threads still run must be stopped (Prepare) first.
    return !m_recvThread[0].joinable() && !m_recvThread[1].joinable() && !m_searchThread.joinable();
}

int HzZlParser::StartStream() {
    auto lock = m_session.lock();
    SetStatus(Statue_CONNECTING);
    if (!sessionReady()) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (connectSession(lock.stop()) != Connect::Ok) return 0;
    if (sendLogin(lock.stop()) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_playback = false;
    for (int k = 0; k < 2; ++k) m_recvThread[k] = std::thread([this, k] { ReceiveThread(k); });
    return 1;
}

void HzZlParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { stopLocked(w); });
}

void HzZlParser::joinThreads() {
    for (auto& t : m_recvThread)
        if (t.joinable()) t.join();
    if (m_searchThread.joinable()) m_searchThread.join();
    // PTZ messages in flight go out before the sockets close.
    m_ptz.stop();
}

void HzZlParser::stopLocked(const vor::StopWindow& w) {
    m_threadSends.request();
    {
        // No command, binding or stream request of this session goes out from
        // here on. The camera owes no stop form: every move is the caller's own
        // command, its stop too.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_commands.close();
        m_sessionEnded = true;
    }
    // The one courtesy of a stop: a stop right after the start lets the device
    // take the binding on the second connection before the command connection,
    // which holds its login id, closes.
    vor::AwaitWithin(w, [&] { return !m_bindingAwaited.load(); });
    m_ptz.close();
    m_stop.request();  // nor any message of its threads
    if (m_playback) m_endOfFile = true;
    joinThreads();
    closeSockets();
    m_playback = false;
    m_flowPaused = false;
    ClearAllList();
    m_seekPending = false;
    SetStatus(Statue_STOPPED);
}

void HzZlParser::resetBuffers() {
    for (auto& c : m_conn) {
        c.messages.clear();
        c.frames.clear();
        c.resync = false;
        c.messageScan = c.frameScan = 0;
    }
}

int HzZlParser::ClearAllList() {
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    m_alarmList.ClearDataNote();
    // The assembly buffers belong to the receive threads while they run: they
    // empty their own at their next chunk.
    if (sessionReady()) resetBuffers();
    else ++m_resetGeneration;
    m_prevTick = 0;
    return 1;
}

// ---- receive threads ----

void HzZlParser::ReceiveThread(int k) {
    std::vector<uint8_t> buf(kRecvChunk);
    // While frames are due, only frames cut (on either connection) reset the idle
    // count: bytes that never make one (a stream out of step, junk) end in -10 as
    // silence does. A refused session keeps reading while bytes come.
    int idle = 0;
    uint64_t frames = m_framesCut;
    int loops = 0;
    while (!m_stop.requested()) {
        const int n = SysRecvPoll(m_sock[k].load(), buf.data(), kRecvChunk);
        if (n < 0) {
            VOR_LOG_INFO("HzZl: receive error on connection %d", k + 1);
            SetStatus(Statue_NET_ERROR);
            m_stop.request();
            break;
        }
        if (n == 0) {
            if (!m_stop.sleepMs(kEmptyPollSleepMs)) break;
        } else {
            if (k == 1) m_bindingAwaited = false;
            InputConnectionData(k, buf.data(), static_cast<size_t>(n));
        }
        const int st = GetStatus();
        const bool framesDue = st == Statue_PLAYING || st == Statue_CONNECTING;
        if (m_framesCut != frames || (n > 0 && !framesDue)) {
            frames = m_framesCut;
            idle = 0;
        }
        // A paused device sends nothing more, so its resume is also looked for
        // between chunks.
        if (m_playback && (n > 0 || m_flowPaused)) flowControl(k);
        if (k == 0 && idle > kIdleLimit) {
            SetStatus(Statue_NODATA_ERROR);
            m_stop.request();
            break;
        }
        if (GetStatus() != Statue_PAUSE) ++idle;
        if (k == 0 && ++loops % kKeepAliveEvery == 0) {
            send(0, hzzl::BuildKeepAlive(), m_threadSends);
        }
        m_stop.sleepMs(kLoopSleepMs);
    }
    m_bindingAwaited = false;  // nothing more will come for a stop to wait for
}

// Pause the device when the player falls behind, resume it once it caught up;
// a message goes out only when that state changes.
void HzZlParser::flowControl(int k) {
    const int queued = m_videoList.GetLeftSize();
    const int high = k == 0 ? kFlowHighFirst : kFlowHighSecond;
    if (queued > high && !m_flowPaused.exchange(true)) {
        send(0, hzzl::BuildPauseResume(false, m_channel), m_threadSends);
        if (k == 0) m_stop.sleepMs(kFlowPauseSettleMs);
    }
    if (m_videoList.GetLeftSize() < kFlowLow && m_flowPaused.exchange(false))
        send(0, hzzl::BuildPauseResume(true, m_channel), m_threadSends);
}

void HzZlParser::InputConnectionData(int k, const uint8_t* bytes, size_t length) {
    if (k < 0 || k > 1 || bytes == nullptr) return;
    Connection& c = m_conn[k];
    const unsigned gen = m_resetGeneration.load();
    if (c.resetSeen != gen) {
        c.resetSeen = gen;
        c.messages.clear();
        c.frames.clear();
        c.resync = false;
        c.messageScan = c.frameScan = 0;
    }
    size_t off = 0;
    while (off < length && !m_stop.requested()) {
        off += c.messages.appendSome(bytes + off, length - off);
        while (!m_stop.requested()) {
            if (c.resync) {
                const auto v = c.messages.view();
                const size_t skip = hzzl::FindMediaHead(v, c.messages.capacity());
                const bool found = skip + hzzl::kMediaHeadLookahead <= v.size();
                c.messages.consume(skip);
                c.messageScan = 0;
                if (!found) break;
                c.resync = false;
            }
            const hzzl::Cut cut = hzzl::CutMessage(c.messages.view(), c.messages.capacity());
            if (cut.kind == hzzl::Cut::NeedMore) {
                // A length that fits but is wrong would hold the stream up until that
                // many bytes came: the next media message's head inside ends it.
                const size_t end = hzzl::FindHeadInsideMessage(c.messages.view(), c.messageScan, &c.messageScan,
                                                                c.messages.capacity());
                if (end == 0) break;
                VOR_LOG_WARN("HzZl: message of %u bytes announced on connection %d ends after %zu", cut.bodyLength, k + 1,
                             end);
                dispatch(k, c.messages.view().first(end));
                c.messages.consume(end);
                c.messageScan = 0;
                continue;
            }
            if (cut.kind == hzzl::Cut::Bad) {
                // No buffer holds that message: sync is lost. Go on at the next media
                // message that begins a frame, wherever it sits in the chunks; a frame
                // begun before the break is dropped.
                VOR_LOG_WARN("HzZl: message of %u bytes announced on connection %d, on to the next media", cut.bodyLength,
                             k + 1);
                c.messages.consume(1);
                c.messageScan = 0;
                c.frames.clear();
                c.frameScan = 0;
                c.resync = true;
                continue;
            }
            dispatch(k, c.messages.view().first(cut.total));
            c.messages.consume(cut.total);
            c.messageScan = 0;
        }
    }
}

void HzZlParser::dispatch(int k, std::span<const uint8_t> message) {
    if (!m_searchDone) {
        ParseSearchReply(message);
        return;
    }
    const uint8_t code = message[0];
    VOR_LOG_DEBUG("HzZl: message 0x%02X, %zu bytes, connection %d", code, message.size(), k + 1);
    switch (code) {
    case hzzl::LOGIN_RSP: onLoginReply(message); break;
    case hzzl::LIVE_MEDIA: InputMediaBody(k, message.data() + hzzl::kHeaderSize, message.size() - hzzl::kHeaderSize); break;
    case hzzl::PLAYBACK_MEDIA:
        if (hzzl::IsEndOfFile(message)) m_endOfFile = true;
        InputMediaBody(k, message.data() + hzzl::kHeaderSize, message.size() - hzzl::kHeaderSize);
        break;
    case hzzl::ALARM: onAlarm(message); break;
    default: break;
    }
}

void HzZlParser::onLoginReply(std::span<const uint8_t> message) {
    const hzzl::LoginReply r = hzzl::ReadLoginReply(message);
    if (r.result != 0) {
        VOR_LOG_INFO("HzZl: login refused (result %u, code %u)", r.result, r.errorCode);
        SetStatus(hzzl::LoginFailureStatus(r.result, r.errorCode));
        return;
    }
    m_channelCount = r.channels;
    uint32_t id;
    std::memcpy(&id, r.loginId, 4);
    m_loginId = id;
    // The session's requests follow on this thread, each given up once a stop began.
    const int channel = m_channel.load();
    if (m_playback) {
        acceptSession();
        const VideoFileInfo file = keptFile();
        send(0, hzzl::BuildPlaybackOpen(file), m_threadSends);
        if (!m_stop.sleepMs(kOpenToStartMs)) return;  // a stop ends the session: no start follows
        send(0, hzzl::BuildPlaybackStart(file), m_threadSends);
        return;
    }
    if (channel >= r.channels) {
        SetStatus(Statue_CHANNEL_ERROR);
        return;
    }
    acceptSession();
    if (!sendBinding(hzzl::BuildBinding(r.loginId, channel))) return;
    const hzzl::Bytes req = hzzl::BuildStreamRequest(channel, m_streamType);
    if (!req.empty()) send(0, req.data(), req.size(), m_threadSends);
    for (int kind = 1; kind <= 7; ++kind) send(0, hzzl::BuildAlarmSubscription(kind), m_threadSends);
}

void HzZlParser::acceptSession() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // A stop has closed the gate: its session takes no commands.
    if (!m_stop.requested() && !m_sessionEnded) m_commands.open();
}

bool HzZlParser::sendBinding(const hzzl::Header& m) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_commands.session() == 0) return false;  // the session was refused or a stop began
    m_bindingAwaited = true;
    // What follows goes out whether or not the second connection took it.
    if (vor::SendWithin(m_sock[1].load(), m.data(), m.size(), m_threadSends) <= 0) m_bindingAwaited = false;
    return true;
}

void HzZlParser::onAlarm(std::span<const uint8_t> message) {
    int16_t type = 0, channel = 0;
    if (!hzzl::ReadAlarm(message, &type, &channel)) return;
    pushAlarm(type, channel, localNow());
}

// ---- frame assembler ----

void HzZlParser::InputMediaBody(int k, const uint8_t* body, size_t length) {
    if (k < 0 || k > 1 || (body == nullptr && length > 0)) return;
    vor::ByteBuffer& b = m_conn[k].frames;
    size_t& scan = m_conn[k].frameScan;
    if (!b.empty()) {
        // Left over: drop what comes before the next mark, keeping a tail that may begin one.
        const size_t at = hzzl::FindMark(b.view());
        const size_t drop = at == hzzl::npos ? b.size() - std::min<size_t>(3, b.size()) : at;
        if (drop > 0) scan = 0;
        b.consume(drop);
    }
    size_t off = 0;
    do {
        off += b.appendSome(body + off, length - off);
        while (b.size() >= hzzl::kFrameHeader && !m_stop.requested()) {
            const auto v = b.view();
            if (std::memcmp(v.data(), "ZLAV", 4) != 0) {
                const size_t at = hzzl::FindMark(v);
                scan = 0;
                if (at == hzzl::npos) {
                    b.consume(v.size() - 3);  // the tail may begin a mark
                    break;
                }
                b.consume(at);
                continue;
            }
            const hzzl::Frame f = hzzl::CutFrame(v, b.capacity());
            if (f.kind == hzzl::Frame::NeedMore) {
                // A length that fits but is wrong would hold the frames up until that
                // many bytes came: the next frame's mark inside drops this one.
                const size_t next = hzzl::FindFrameInsideFrame(v, scan, &scan, b.capacity());
                if (next == 0) break;
                VOR_LOG_WARN("HzZl: frame of %u bytes announced, the next one begins after %zu", f.length, next);
                b.consume(next);
                scan = 0;
                continue;
            }
            scan = 0;
            if (f.kind == hzzl::Frame::Bad) {
                VOR_LOG_DEBUG("HzZl: frame with length %u and extension %u skipped", f.length, f.extension);
                b.consume(4);  // on to the next mark
                continue;
            }
            onFrame(v.data(), f);
            b.consume(f.length);
        }
    } while (off < length && !m_stop.requested());
}

void HzZlParser::onFrame(const uint8_t* frame, const hzzl::Frame& f) {
    switch (f.frameKind) {
    case hzzl::KEY_FRAME:
    case hzzl::VIDEO_FRAME:
        queueVideo(frame, f);
        if (GetStatus() != Statue_PAUSE) SetStatus(Statue_PLAYING);
        break;
    case hzzl::AUDIO_FRAME: {
        if (f.audioCodec != 14) break;
        FrameInfo* r = m_audioList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        r->pContent = static_cast<char*>(std::malloc(f.payloadLength ? f.payloadLength : 1));
        if (f.payloadLength) std::memcpy(r->pContent, frame + f.payloadOffset, f.payloadLength);
        r->nLength = static_cast<uint32_t>(f.payloadLength);
        r->nCodecType = CODEC_G711A;
        m_audioList.AddDataNote(r);
        ++m_framesCut;
        break;
    }
    default: break;
    }
}

void HzZlParser::queueVideo(const uint8_t* frame, const hzzl::Frame& f) {
    const bool key = f.frameKind == hzzl::KEY_FRAME;
    const bool playback = m_playback.load();
    if (playback) {
        if (m_seekPending) {
            const int64_t diff = hzzl::Seconds(hzzl::UnpackDateTime(f.dateTime)) - m_seekTargetSeconds.load();
            if (!key || diff < -40 || diff > 40) {
                m_videoList.ClearDataNote();
                m_audioList.ClearDataNote();
                return;
            }
            m_seekPending = false;
        } else {
            const int tick = f.tick;
            const int diff = tick - m_prevTick.exchange(tick);
            m_stop.sleepMs(hzzl::PacingSleepMs(diff));
        }
    }
    FrameInfo* r = m_videoList.GetFreeNote();
    std::memset(r, 0, sizeof *r);
    r->pContent = static_cast<char*>(std::malloc(f.payloadLength ? f.payloadLength : 1));
    if (f.payloadLength) std::memcpy(r->pContent, frame + f.payloadOffset, f.payloadLength);
    r->nLength = static_cast<uint32_t>(f.payloadLength);
    r->nTimeStamp = hzzl::SecondsOfDay(f.dateTime) * 1000u;
    r->nFrameType = key ? 1 : 0;
    if (playback) m_videoList.AddDataNoteNoTrim(r);
    else m_videoList.AddDataNote(r);
    ++m_framesCut;
}

FrameInfo* HzZlParser::GetNextFrame() {
    FrameInfo* f = m_videoList.GetNextNote();
    if (f) {
        m_emptyCalls = 0;
        return f;
    }
    if (m_playback && m_endOfFile && GetStatus() == Statue_PLAYING) {
        m_stop.request();
        SetStatus(Statue_FILE_OVER);
        m_emptyCalls = 0;
    }
    if (m_emptyCalls > kEmptyCallLimit) {
        m_stop.request();
        SetStatus(Statue_NODATA_ERROR);
        m_emptyCalls = 0;
    }
    if (GetStatus() != Statue_PAUSE) ++m_emptyCalls;
    return nullptr;
}

// ---- PTZ ----

int HzZlParser::DoPtzControl(int cmd, int /*data*/, int /*channel*/) {
    // 1 whatever comes of it. Without an accepted login nothing would go out.
    const unsigned session = m_commands.session();
    // The send holds m_sendMutex, which the stop's body takes to close the gate
    // before it closes the command owner: the command waits on a call of its
    // own, raised as a stop begins, not on the owner's signal.
    if (session != 0)
        m_ptz.start([this, cmd, session](const vor::StopSignal&) {
            const auto call = m_session.call();
            PtzThread(cmd, session, call.stop());
        });
    return 1;
}

void HzZlParser::PtzThread(int cmd, unsigned session, const vor::StopSignal& stop) {
    const int code = hzzl::PtzDeviceCode(cmd);
    if (code == hzzl::kPtzNone) return;
    if (code == hzzl::kPtzStop) {
        sendCommand(hzzl::BuildPtzStop(m_channel, m_lastPtzCode.load()), session, stop);
        return;
    }
    // The stop form names the last move the device was sent: one the gate
    // refused (a stop came first) leaves it as it was.
    const auto device = static_cast<uint8_t>(code);
    if (sendCommand(hzzl::BuildPtzStart(m_channel, device), session, stop) > 0) m_lastPtzCode = device;
}
