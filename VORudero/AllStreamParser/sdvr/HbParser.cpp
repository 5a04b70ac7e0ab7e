#include "VORudero/AllStreamParser/sdvr/HbParser.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/BoundedCopy.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr size_t kTextMax = 255;  // address, user and password members
constexpr int kAlarmPollMs = 30;       // the alarm thread's cycle
constexpr int kMediaPollMs = 100;      // the media thread's cycle
constexpr int kMediaIdleMs = 25;       // added to a cycle that brought no bytes
constexpr int kKeepAliveSeconds = 5;   // a keep-alive once more than this has passed
constexpr int kPtzHoldMs = 300;        // DoPtzControl's stop code follows its command after this
constexpr int kSearchSettleMs = 1000;  // before each record search, logged in or not
constexpr int kSearchGapMs = 100;      // between the two runs of a combined search
constexpr int kSettingsSettleMs = 1000;  // before reading or writing channel settings
constexpr int kPlaybackReplyMs = 200;  // between the playback request and reading its reply
constexpr int kDrainReads = 64;        // a stop takes at most this many reads of what is pending

std::string bounded(const char* s) {
    if (s == nullptr) return {};
    return std::string(s, strnlen(s, kTextMax));
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The keep-alive clock: whole wall-clock seconds in production; on a scaled clock
// (tests) the same interval scaled.
class KeepAliveClock {
public:
    KeepAliveClock() { mark(); }
    void mark() {
        m_wall = time(nullptr);
        m_steady = std::chrono::steady_clock::now();
    }
    bool due() const {
        if (vor::Limits().sleepPercent.load() >= 100) return time(nullptr) - m_wall > kKeepAliveSeconds;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_steady);
        return ms.count() > vor::ScaledMs((kKeepAliveSeconds + 1) * 1000);
    }

private:
    time_t m_wall;
    std::chrono::steady_clock::time_point m_steady;
};

}  // namespace

HbParser::HbParser() { std::memset(m_cacheByte, 1, sizeof m_cacheByte); }

HbParser::~HbParser() {
    StopStream();
    m_playback = false;
}

std::string HbParser::address() const {
    std::lock_guard<std::mutex> l(m_textMutex);
    return m_address;
}

// ---- session header and sockets ----

sdvr::Header HbParser::sessionHeader() {
    std::lock_guard<std::mutex> l(m_headerMutex);
    return m_header;
}

void HbParser::setSessionHeader(const sdvr::Header& h) {
    std::lock_guard<std::mutex> l(m_headerMutex);
    m_header = h;
}

std::vector<uint8_t> HbParser::request(uint16_t command, std::span<const uint8_t> body, bool savedSession,
                                       bool keepLength, uint16_t length) {
    std::lock_guard<std::mutex> l(m_headerMutex);
    sdvr::Header h = m_header;
    if (savedSession) h.session = m_savedSession.load();
    return sdvr::BuildRequest(h, command, keepLength ? h.length : length, body);
}

void HbParser::sent(std::span<const uint8_t> request) {
    const sdvr::Header h = sdvr::ReadHeader(request.data());
    std::lock_guard<std::mutex> l(m_headerMutex);
    m_header.session = h.session;
    m_header.command = h.command;
    m_header.length = h.length;
}

int HbParser::sendBytes(int fd, std::span<const uint8_t> bytes, bool isRequest) {
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> l(m_sendMutex);
    switch (vor::SendAll(fd, bytes.data(), bytes.size(), vor::SendDeadline(), m_session.abort())) {
        case vor::ReadResult::Ok:
            if (isRequest) sent(bytes);
            return static_cast<int>(bytes.size());
        case vor::ReadResult::TimedOut:
        case vor::ReadResult::Stopped: return 0;
        default: return -1;
    }
}

int HbParser::sendOn(int fd, std::span<const uint8_t> request) { return sendBytes(fd, request, true); }

int HbParser::sendCtrl(std::span<const uint8_t> bytes) { return sendOn(m_ctrlSock.load(), bytes); }

int HbParser::gather(int fd, vor::ByteBuffer& buf, size_t need, const vor::Deadline* until) {
    need = std::min(need, buf.capacity());  // so the buffer never fills before need is met
    // Each receive takes what the free room holds, more than need when it is there.
    switch (vor::ReadUntil(fd, buf, until ? *until : vor::RecvDeadline(), m_session.abort(),
                           [&] { return buf.size() >= need; })) {
        case vor::ReadResult::Ok: return 1;
        case vor::ReadResult::Error: return -1;
        default: return 0;  // time-out, close or stop
    }
}

int HbParser::readMessage(sdvr::Header* h, std::vector<uint8_t>* body, const vor::Deadline* until) {
    const int fd = m_ctrlSock.load();
    for (;;) {
        const sdvr::MessageCut c = sdvr::CutMessage(m_ctrl.view(), m_ctrl.capacity());
        if (c.kind == sdvr::MessageCut::Kind::Skip) {
            m_ctrl.consume(c.size);
            continue;
        }
        if (c.kind == sdvr::MessageCut::Kind::Message) {
            *h = c.header;
            if (body) body->assign(m_ctrl.data() + sdvr::kHeaderSize, m_ctrl.data() + c.size);
            m_ctrl.consume(c.size);
            return 1;
        }
        // Need more: at least a header, then the whole body it announces.
        size_t need = m_ctrl.size() + 1;
        if (m_ctrl.size() >= sdvr::kHeaderSize && sdvr::HasMagic(m_ctrl.view()))
            need = sdvr::kHeaderSize + sdvr::ReadHeader(m_ctrl.data()).length;
        else if (sdvr::HasMagic(m_ctrl.view()) || m_ctrl.size() < 4)
            need = std::max(need, sdvr::kHeaderSize);
        const int r = gather(fd, m_ctrl, need, until);
        if (r <= 0) return r;
    }
}

int HbParser::readReply(sdvr::Header* h, std::vector<uint8_t>* body, int maxMessages) {
    std::vector<uint8_t> tmp;
    std::vector<uint8_t>* b = body ? body : &tmp;
    for (int i = 0; i < maxMessages; ++i) {
        const int r = readMessage(h, b);
        if (r <= 0) return r;
        if (!sdvr::IsAlarmStatus(*h)) return 1;
        if (m_alarmPolling && b->size() >= sdvr::kAlarmStatusSize) {
            sdvr::AlarmStatus s;
            std::copy_n(b->begin(), sdvr::kAlarmStatusSize, s.begin());
            DeriveAlarms(s);
        }
    }
    return 0;
}

int HbParser::readUnexamined() {
    const int r = gather(m_ctrlSock.load(), m_ctrl, m_ctrl.size() + 1);
    if (r <= 0) return r;
    takeControlMessages();
    return 1;
}

// ---- login ----

int HbParser::login() {
    SetStatus(Statue_CONNECTING);
    const std::string host = address();
    const int port = m_port.load();
    const vor::StopSignal& abort = m_session.abort();
    // Lock order everywhere: socket life, then the read lock.
    std::unique_lock<std::shared_mutex> life(m_sockLife);
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    m_moving = false;
    {
        // A login starts on a socket of its own: one an earlier login left
        // connected (refused, or cut short) would carry this challenge to a
        // connection the device has already judged. Without a socket (after a
        // stop) there is no login until a new Prepare.
        if (const int old = m_ctrlSock.load(); old >= 0) {
            m_ctrlSock = SysSocketCreate();
            SysCloseSocket(old);
        }
        const int fd = m_ctrlSock.load();
        if (fd < 0 || vor::ConnectServer(fd, host.c_str(), port, abort) != 0) {
            m_ctrlSock = -1;  // a failed connect closed it
            SetStatus(Statue_CONNECT_FAIL);
            return -1;
        }
    }
    m_ctrl.clear();
    setSessionHeader(sdvr::Header{});
    int r = sendCtrl(request(sdvr::kChallenge, {}));
    if (r <= 0) return r;
    r = gather(m_ctrlSock.load(), m_ctrl, sdvr::kHeaderSize + 1);
    if (r <= 0) return r;
    setSessionHeader(sdvr::ReadHeader(m_ctrl.data()));
    m_challenge = m_ctrl.data()[sdvr::kHeaderSize];
    m_ctrl.clear();

    uint8_t salt[sdvr::kSaltSize];
    if (!sdvr::ParseSalt(vor::ProtocolSetting(vor::kSdvrLoginSalt), salt)) {
        VOR_LOG_ERROR("SDVR: the login salt setting is not 32 hex digits, no login");
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    uint8_t digest[16];
    sdvr::MakeLoginDigest(digest, m_challenge, m_password.c_str(), static_cast<int>(m_password.size() % 256), salt);
    const auto record = sdvr::BuildLoginRecord(m_user, digest);
    std::memset(digest, 0, sizeof digest);

    // The login goes out on a fresh connection.
    {
        const int old = m_ctrlSock.exchange(-1);
        if (old >= 0) SysCloseSocket(old);
        const int fd = SysSocketCreate();
        if (fd >= 0 && vor::ConnectServer(fd, host.c_str(), port, abort) == 0) m_ctrlSock = fd;
    }
    {
        std::vector<uint8_t> req = sdvr::BuildLoginRequest(sessionHeader(), record);
        r = sendCtrl(req);
        std::fill(req.begin(), req.end(), 0);
    }
    if (r <= 0) return r;
    const int fd = m_ctrlSock.load();
    r = gather(fd, m_ctrl, sdvr::kHeaderSize + 1);
    if (r <= 0) return r;
    sdvr::Header h = sdvr::ReadHeader(m_ctrl.data());
    setSessionHeader(h);
    m_savedSession = h.session;
    if (h.result == 0) {
        const int8_t code = static_cast<int8_t>(m_ctrl.data()[sdvr::kHeaderSize]);
        switch (code) {
            case 1: VOR_LOG_INFO("ip not match"); break;
            case 2: VOR_LOG_INFO("mac is not match"); break;
            case 3: SetStatus(Statue_PASSWORD_ERROR); break;
            case 4: SetStatus(Statue_USER_ERROR); break;
            case 5:
                SetStatus(Statue_MAX_USER);
                VOR_LOG_INFO("user is full");
                break;
            default: break;
        }
        m_ctrl.clear();
        return -1;
    }
    // The device information: as much of it as the reply states and brings.
    const size_t stated = std::max<size_t>(1, std::min<size_t>(h.length, sdvr::kDeviceInfoSize));
    gather(fd, m_ctrl, sdvr::kHeaderSize + stated);
    const size_t got = std::min(m_ctrl.size() - sdvr::kHeaderSize, sdvr::kDeviceInfoSize);
    std::memset(m_deviceInfo, 0, sizeof m_deviceInfo);
    std::memcpy(m_deviceInfo, m_ctrl.data() + sdvr::kHeaderSize, got);
    const int received = static_cast<int>(std::min<size_t>(m_ctrl.size(), sdvr::kHeaderSize + h.length));
    m_ctrl.consume(sdvr::kHeaderSize + h.length);  // what follows stays for the alarm thread
    m_channelCount = m_deviceInfo[sdvr::kDeviceInfoChannelCount];
    VOR_LOG_DEBUG("SDVR login: %d channels", m_channelCount.load());
    startAlarmThread();
    // The session is on: its commands may go out from now.
    m_loggedIn = true;
    m_live = true;
    m_ptz.open();
    return received;
}

void HbParser::startAlarmThread() {
    if (m_alarmThread.joinable()) {
        m_alarmStop.request();
        m_alarmThread.join();
    }
    m_alarmStop.reset();
    m_alarmEnded = false;
    try {
        m_alarmThread = std::thread([this] { alarmThread(); });
    } catch (const std::system_error& e) {
        m_alarmEnded = true;
        VOR_LOG_ERROR("SDVR: alarm thread not started: %s", e.what());
    }
}

// ---- operations ----

int HbParser::InitConnect(char* address, int port) {
    return m_session.restart([&](const vor::StopWindow& w) { endSession(w); }, [&] {
        m_connectAddress = bounded(address);
        m_connectPort = port;
        m_mediaStop.reset();
        std::unique_lock<std::shared_mutex> life(m_sockLife);
        m_ctrlSock = SysSocketCreate();
        SetStatus(Statue_READY);
        return m_ctrlSock.load() >= 0 ? 1 : 0;
    });
}

int HbParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    // A new session ends the old.
    return m_session.restart(
        [&](const vor::StopWindow& w) {
            if (m_loggedIn || m_alarmThread.joinable() || m_mediaThread.joinable()) endSession(w);
        },
        [&] {
            {
                std::lock_guard<std::mutex> l(m_textMutex);
                m_address = bounded(address);
            }
            m_port = port;
            m_user = bounded(user);
            m_password = bounded(password);
            m_channel = channel;
            m_streamType = streamType;
            m_mediaStop.reset();
            {
                std::unique_lock<std::shared_mutex> life(m_sockLife);
                const int old = m_ctrlSock.exchange(SysSocketCreate());
                if (old >= 0) SysCloseSocket(old);
            }
            SetStatus(Statue_CONNECTING);
            if (m_ctrlSock.load() < 0) return 0;
            if (login() > 0) return 1;
            m_loggedIn = false;
            if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
            return -1;
        });
}

int HbParser::StartStream() {
    auto lock = m_session.lock();
    const vor::StopSignal& abort = m_session.abort();
    SetStatus(Statue_CONNECTING);
    if (!m_loggedIn && login() <= 0) {
        if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
        const int count = m_channelCount.load();
        if (count > 0 && m_channel.load() >= count) {
            SetStatus(Statue_CHANNEL_ERROR);
            return -1;
        }
        return 0;
    }
    // The live stream on a media connection of its own. The media socket is
    // touched only under the session lock and by the media thread, joined here.
    if (m_mediaThread.joinable()) {  // a stream that ended by itself
        m_mediaStop.request();
        m_mediaThread.join();
    }
    m_mediaStop.reset();
    const std::string host = address();
    if (const int old = m_mediaSock.exchange(-1); old >= 0) SysCloseSocket(old);
    {
        const int fd = SysSocketCreate();
        if (fd >= 0 && vor::ConnectServer(fd, host.c_str(), m_port.load(), abort) == 0) m_mediaSock = fd;
    }
    const int fd = m_mediaSock.load();
    const auto body = sdvr::BuildLiveOpenBody(m_channel.load(), m_streamType);
    m_mediaAwaited = true;  // until the reply: a stop that cuts it lets the device take the request first
    int outcome = sendOn(fd, request(sdvr::kOpenLive, body, true, false, sdvr::kLiveOpenBodySize));
    if (outcome <= 0) m_mediaAwaited = false;
    if (outcome > 0) {
        vor::ByteBuffer reply(kMediaReadSize);
        outcome = gather(fd, reply, sdvr::kHeaderSize);
        if (outcome > 0 || !abort.requested() || !reply.empty()) m_mediaAwaited = false;
        if (outcome > 0) {
            outcome = sdvr::ReadHeader(reply.data()).result;
            reply.consume(sdvr::kHeaderSize);
            if (outcome > 0 && !reply.empty()) ParseMediaData(reply.data(), static_cast<int>(reply.size()));
        }
    }
    // A stop has begun: the stream it is about to end is not started.
    if (outcome > 0 && abort.requested()) outcome = 0;
    if (outcome <= 0) {
        VOR_LOG_INFO("SDVR: live stream refused (%d)", outcome);
        SetStatus(Statue_CONNECT_FAIL);
        return outcome;
    }
    SetStatus(Statue_CONNECTED);
    m_mediaAwaited = true;  // before the thread that clears it runs
    if (!startMediaThread()) m_mediaAwaited = false;
    const uint8_t ch = static_cast<uint8_t>(m_channel.load());
    if (sendOn(fd, request(sdvr::kStartLive, {&ch, 1}, true, false, 0)) <= 0) m_mediaAwaited = false;
    return 1;
}

bool HbParser::startMediaThread() {
    m_mediaEnded = false;
    try {
        m_mediaThread = std::thread([this] { mediaThread(); });
    } catch (const std::system_error& e) {
        m_mediaEnded = true;
        VOR_LOG_ERROR("SDVR: media thread not started: %s", e.what());
        return false;
    }
    return true;
}

void HbParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { endSession(w); });
}

void HbParser::endSession(const vor::StopWindow& w) {
    m_ptz.close();  // no camera command starts now; one in its hold ends at once
    {
        // Whoever looked at the session before has sent (a command waiting for its
        // reply gives up on the abort); whoever looks now finds it over.
        std::unique_lock<std::shared_mutex> life(m_sockLife);
        m_live = false;
    }
    m_ptz.stop();
    // A stop right after the start: the device takes the start of the stream on
    // the media connection before the stop-live on the control one, which would
    // otherwise find the length the stream's start leaves behind not yet there.
    if (m_mediaThread.joinable()) {
        vor::AwaitWithin(w, [&] { return !m_mediaAwaited.load(); });
    } else if (m_mediaAwaited.load()) {
        // A request whose answer a stop cut short: the answer is the sign.
        awaitMediaAnswer(w);
    }
    m_mediaAwaited = false;
    m_mediaStop.request();
    m_alarmStop.request();  // no keep-alive after the end-session command
    if (m_mediaThread.joinable()) m_mediaThread.join();
    if (m_alarmThread.joinable()) m_alarmThread.join();
    if (m_loggedIn) {
        // Nothing else sends on the control connection now; each message within the
        // stop's window, which a second stop cuts.
        const int fd = m_ctrlSock.load();
        auto send = [&](const std::vector<uint8_t>& m) {
            if (fd < 0 || vor::SendAll(fd, m.data(), m.size(), w.until, w.cut) != vor::ReadResult::Ok) return false;
            sent(m);
            return true;
        };
        if (m_moving.exchange(false)) {  // the camera is not left moving
            const auto rec = sdvr::BuildPtzRecord(m_channel.load(), sdvr::kPtzStop, m_ptzData.load());
            if (send(request(sdvr::kPtz, rec, false, false, sdvr::kPtzRecordSize))) {
                uint8_t reply[sdvr::kHeaderSize + sdvr::kPtzRecordSize];  // up to 33 bytes, not examined
                vor::ReadSome(fd, reply, sizeof reply, w.until, w.cut);
            }
        }
        const uint8_t stop[4] = {static_cast<uint8_t>(m_channel.load()), 1, 0, 0};
        send(request(sdvr::kStopLive, stop, false, true));
        send(request(sdvr::kEndSession, {}, false, true));
        // Closing over bytes nobody read resets the connection, and the device may
        // lose the end-session with them: what came is taken first.
        if (fd >= 0) {
            uint8_t sink[4096];
            for (int i = 0; i < kDrainReads && SysRecvPoll(fd, sink, sizeof sink) > 0; ++i) {
            }
        }
    }
    {
        std::unique_lock<std::shared_mutex> life(m_sockLife);
        const int c = m_ctrlSock.exchange(-1);
        if (c >= 0) SysCloseSocket(c);
        const int m = m_mediaSock.exchange(-1);
        if (m >= 0) SysCloseSocket(m);
    }
    SetStatus(Statue_STOPPED);
    ClearAllList();
    m_playback = false;
    m_loggedIn = false;
}

bool HbParser::awaitMediaAnswer(const vor::StopWindow& w) {
    // On a connection the live stream or a playback used before, its last
    // packets come first: the answer is the first header behind them.
    const int fd = m_mediaSock.load();
    uint8_t seen[4096];
    size_t held = 0;
    for (;;) {
        size_t got = 0;
        const vor::ReadResult r = vor::ReadSome(fd, seen + held, sizeof seen - held, w.until, w.cut, &got);
        held += got;
        if (sdvr::FindMagic({seen, held}) < held) return true;
        if (r != vor::ReadResult::Ok) return false;
        const size_t keep = std::min(held, sdvr::kMagicSize - 1);  // a magic the read cut in two
        std::memmove(seen, seen + held - keep, keep);
        held = keep;
    }
}

int HbParser::ClearAllList() {
    clearLists();
    std::lock_guard<std::mutex> l(m_recvMutex);
    m_recv.clear();
    m_sync = {};
    return 0;
}

// ---- alarm and keep-alive thread ----

void HbParser::alarmThread() {
    m_alarmEnded = false;
    const uint32_t session = sessionHeader().session;
    sdvr::Header keep;
    std::memcpy(keep.magic, sessionHeader().magic, 4);
    keep.session = session;
    keep.command = sdvr::kKeepAlive;
    const sdvr::HeaderBytes keepAlive = sdvr::WriteHeader(keep);
    KeepAliveClock clock;
    m_alarmPolling = true;
    while (m_alarmStop.sleepMs(kAlarmPollMs)) {
        if (clock.due()) {
            sendBytes(m_ctrlSock.load(), keepAlive, false);
            clock.mark();
        }
        if (!m_alarmPolling) continue;
        std::unique_lock<std::mutex> readLock(m_ctrlReadMutex, std::try_to_lock);
        if (!readLock.owns_lock()) continue;  // a command is reading its reply
        // A look without a wait: what has come in since the last cycle.
        std::span<uint8_t> room = m_ctrl.writable();
        if (room.empty()) continue;
        size_t n = 0;
        vor::ReadSome(m_ctrlSock.load(), room.data(), room.size(), std::chrono::steady_clock::now(), m_alarmStop, &n);
        if (n == 0) continue;  // errors are left to the media side
        m_ctrl.commit(n);
        takeControlMessages();
    }
    m_alarmEnded = true;
}

void HbParser::takeControlMessages() {
    for (;;) {
        const sdvr::MessageCut c = sdvr::CutMessage(m_ctrl.view(), m_ctrl.capacity());
        if (c.kind == sdvr::MessageCut::Kind::NeedMore) return;
        if (c.kind == sdvr::MessageCut::Kind::Message && sdvr::IsAlarmStatus(c.header)) {
            sdvr::AlarmStatus s;
            std::copy_n(m_ctrl.data() + sdvr::kHeaderSize, sdvr::kAlarmStatusSize, s.begin());
            DeriveAlarms(s);
        }
        m_ctrl.consume(c.size);
    }
}

void HbParser::PushControlData(const uint8_t* data, int n) {
    if (data == nullptr || n <= 0) return;
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    size_t at = 0;
    while (at < static_cast<size_t>(n)) {
        at += m_ctrl.appendSome(data + at, static_cast<size_t>(n) - at);
        takeControlMessages();
    }
}

void HbParser::ResetControl() {
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    m_ctrl.clear();
    std::lock_guard<std::mutex> l(m_alarmMutex);
    m_prevAlarm.fill(0);
}

void HbParser::DeriveAlarms(const sdvr::AlarmStatus& status) {
    std::lock_guard<std::mutex> l(m_alarmMutex);
    const auto raised = sdvr::RaisedAlarms(m_prevAlarm, status, m_channelCount.load());
    if (!raised.empty()) {
        const struct tm now = localNow();
        for (const auto& r : raised) pushAlarm(r.type, r.channel, now);
    }
    m_prevAlarm = status;
}

// ---- media ----

size_t HbParser::MediaFill() {
    std::lock_guard<std::mutex> l(m_recvMutex);
    return m_recv.size();
}

int HbParser::ParseMediaData(const uint8_t* data, int n) {
    if (data == nullptr || n <= 0) return 0;
    int frames = 0;
    size_t at = 0;
    while (at < static_cast<size_t>(n)) {
        {
            std::lock_guard<std::mutex> l(m_recvMutex);
            at += m_recv.appendSome(data + at, static_cast<size_t>(n) - at);
        }
        frames += cutMedia();
        if (m_mediaStop.requested()) break;
    }
    return frames;
}

int HbParser::cutMedia() {
    std::unique_lock<std::mutex> l(m_recvMutex);
    int frames = 0;
    if (m_recv.size() <= 4) return frames;
    while (!m_mediaStop.requested()) {
        const sdvr::MediaCut c = sdvr::CutMedia(m_recv.view(), m_recv.capacity(), m_sync);
        if (c.kind == sdvr::MediaCut::Kind::NeedMore) return frames;
        if (c.falseLength)
            VOR_LOG_WARN("SDVR: a media packet of %llu bytes does not fit the stream, resynchronised at the next header",
                         static_cast<unsigned long long>(c.claimed));
        if (c.kind == sdvr::MediaCut::Kind::Skip || !c.frame) {
            m_recv.consume(c.size);
            continue;
        }
        char* copy = static_cast<char*>(std::malloc(c.payloadLength ? c.payloadLength : 1));
        if (copy == nullptr) {  // no memory for this frame: drop it, keep the stream
            m_recv.consume(c.size);
            continue;
        }
        if (c.payloadLength) std::memcpy(copy, m_recv.data() + c.headerLength, c.payloadLength);
        m_recv.consume(c.size);
        l.unlock();
        int s = GetStatus();
        while (s != Statue_PAUSE && s != Statue_PLAYING && !m_status.compare_exchange_weak(s, Statue_PLAYING)) {
        }
        FrameInfo* f = m_videoList.GetFreeNote();
        std::free(f->pContent);
        *f = FrameInfo{};
        f->pContent = copy;
        f->nLength = static_cast<uint32_t>(c.payloadLength);
        f->nTimeStamp = c.timeStampMs;
        f->nFrameType = c.frameType;
        m_videoList.AddDataNote(f);
        ++frames;
        VOR_LOG_DEBUG("m_FrameInfo->nTimeStamp is %u", c.timeStampMs / 1000);
        l.lock();
    }
    return frames;
}

void HbParser::mediaThread() {
    std::vector<uint8_t> buf(kMediaReadSize);
    m_mediaEnded = false;
    const int fd = m_mediaSock.load();
    int idle = 0;
    while (m_mediaStop.sleepMs(kMediaPollMs)) {
        // Never more than the receive buffer can take.
        size_t room;
        {
            std::lock_guard<std::mutex> l(m_recvMutex);
            room = std::min(buf.size(), m_recv.space());
        }
        const int n = room ? SysRecvPoll(fd, buf.data(), static_cast<int>(room)) : 0;
        if (n < 0) {
            VOR_LOG_INFO("SDVR: media connection failed");
            SetStatus(Statue_NET_ERROR);
            m_mediaStop.request();
            break;
        }
        // Only frames cut count as traffic: bytes that never make a frame (a false
        // length waited for, junk) leave the count running towards -10.
        if (n > 0) m_mediaAwaited = false;
        if (n == 0) {
            m_mediaStop.sleepMs(kMediaIdleMs);
        } else if (ParseMediaData(buf.data(), n) > 0) {
            idle = 0;
        }
        if (idle > kIdleLimit) {
            VOR_LOG_INFO("SDVR: no media data");
            SetStatus(Statue_NODATA_ERROR);
            m_mediaStop.request();
            break;
        }
        if (GetStatus() != Statue_PAUSE) ++idle;
    }
    m_playback = false;
    m_mediaAwaited = false;  // nothing more will come for a stop to wait for
    m_mediaEnded = true;
}

// ---- playback ----

int HbParser::PlayVideoFile(VideoFileInfo file) {
    auto lock = m_session.lock();
    const vor::StopSignal& abort = m_session.abort();
    file.pFileName = nullptr;  // the caller's text: only the times and channel are kept
    {
        std::lock_guard<std::mutex> l(m_textMutex);
        m_playRecord = file;
    }
    // The request names the session: without one it would reach the device as a stranger's.
    if (!m_loggedIn) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    if (m_mediaThread.joinable()) {
        m_mediaStop.request();
        m_mediaThread.join();
    }
    m_mediaStop.reset();
    if (m_mediaSock.load() < 0) {
        const std::string host = address();
        const int fd = SysSocketCreate();
        if (fd < 0 || vor::ConnectServer(fd, host.c_str(), m_port.load(), abort) != 0) {
            SetStatus(Statue_CONNECT_FAIL);
            return -1;
        }
        m_mediaSock = fd;
    }
    const int fd = m_mediaSock.load();
    const auto body = sdvr::BuildPlaybackBody(file.Channel, file.StartTime);
    int r = sendOn(fd, request(sdvr::kPlaybackOpen, body, false, false, sdvr::kPlaybackBodySize));
    // Nothing went out: an answer the connection still awaits (a live start a stop cut) stays awaited.
    if (r <= 0) return r;
    m_mediaAwaited = true;  // until the reply: a stop that cuts it lets the device take the request first
    abort.sleepMs(kPlaybackReplyMs);  // a stop cuts it short: the read then gives up at once
    vor::ByteBuffer reply(kControlBufferSize);
    r = gather(fd, reply, sdvr::kHeaderSize);
    if (r > 0 || !abort.requested() || !reply.empty()) m_mediaAwaited = false;  // some of it came: the device has it
    if (r <= 0) return r;
    const sdvr::Header h = sdvr::ReadHeader(reply.data());
    auto closeMedia = [&] {
        if (const int m = m_mediaSock.exchange(-1); m >= 0) SysCloseSocket(m);
    };
    if (h.result != 1) {
        closeMedia();
        return -100;
    }
    if (h.length <= 3) {
        closeMedia();
        return -101;
    }
    r = gather(fd, reply, sdvr::kHeaderSize + h.length);
    if (reply.size() < sdvr::kHeaderSize + 4) return r;
    m_playbackId = le32(reply.data() + sdvr::kHeaderSize);
    reply.consume(sdvr::kHeaderSize + h.length);
    if (!reply.empty()) ParseMediaData(reply.data(), static_cast<int>(reply.size()));  // media right behind the reply
    m_playback = true;
    if (!startMediaThread()) {
        m_playback = false;
        return -1;
    }
    return 1;
}

int HbParser::PausePlayBack() {
    if (!m_playback) return 0;
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live) return 0;  // the session ended: no playback to pause
    SetStatus(Statue_PAUSE);
    const auto body = sdvr::BuildPlaybackControl(m_playbackId.load(), true, false, 0);
    const auto req = request(sdvr::kPlaybackControl, body, false, false, sdvr::kPlaybackBodySize);
    sendCtrl(req);
    const int r = sendCtrl(req);
    return r <= 0 ? r : 0;
}

int HbParser::ResumePlayBack() {
    if (!m_playback) return 0;
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live) return 0;
    SetStatus(Statue_PLAYING);
    const auto body = sdvr::BuildPlaybackControl(m_playbackId.load(), false, false, 0);
    const auto req = request(sdvr::kPlaybackControl, body, false, false, sdvr::kPlaybackBodySize);
    sendCtrl(req);
    const int r = sendCtrl(req);
    if (r <= 0) return r;
    SetStatus(Statue_PLAYING);
    return 0;
}

int HbParser::SeekPlayBack(TimeInfo target) {
    VideoFileInfo record;
    {
        std::lock_guard<std::mutex> l(m_textMutex);
        record = m_playRecord;
    }
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live) return -1;  // no session to send it in
    const int percent = sdvr::SeekPercent(record.StartTime, record.EndTime, target);
    const auto body = sdvr::BuildPlaybackControl(m_playbackId.load(), false, true, static_cast<uint8_t>(percent));
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    const int s = sendCtrl(request(sdvr::kPlaybackControl, body, false, false, sdvr::kPlaybackBodySize));
    if (s <= 0) return s;
    sdvr::Header h;
    const int r = readReply(&h, nullptr);
    if (r <= 0) return r;
    setSessionHeader(h);
    if (h.result == 1 || h.command == sdvr::kPlaybackControl) {
        m_videoList.ClearDataNote();
        return 0;
    }
    return -1;
}

// ---- record search ----

int HbParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    auto lock = m_session.lock();
    m_fileList.ClearDataNote();
    int first = fileType, second = 0;
    if (fileType == 1) second = 4;
    if (fileType == 2) second = 5;
    const int a = searchOnce(start, end, channel, first);
    if (second == 0) return a;
    m_session.abort().sleepMs(kSearchGapMs);
    const int b = searchOnce(start, end, channel, second);
    return a + b;
}

int HbParser::searchPage(int page, int channel, uint8_t mask, const TimeInfo& start, const TimeInfo& end,
                         int wantedMax, std::vector<uint8_t>* body) {
    (void)wantedMax;
    const auto req = sdvr::BuildSearchBody(channel, mask, start, end,
                                           static_cast<uint16_t>(page * sdvr::kSearchPageEntries));
    const int s = sendCtrl(request(sdvr::kSearch, req, true, false, sdvr::kSearchBodySize));
    if (s <= 0) return s;
    // Alarm statuses before the reply are dropped: one before the first page, two before later ones.
    const int drops = page == 0 ? 1 : 2;
    sdvr::Header h;
    for (int i = 0;; ++i) {
        const int r = readMessage(&h, body);
        if (r <= 0) return r;
        if (h.command == sdvr::kAlarmStatus && i < drops) continue;
        break;
    }
    if (h.command != sdvr::kSearch || h.result != 1) body->clear();  // no page
    else VOR_LOG_DEBUG("iRet recv %zu/%u", body->size(), h.length);
    return 1;
}

int HbParser::searchOnce(const TimeInfo& start, const TimeInfo& end, int channel, int fileType) {
    if (!m_loggedIn) {
        const int r = login();
        if (r <= 0) return r;
    }
    m_session.abort().sleepMs(kSearchSettleMs);
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    m_alarmPolling = false;
    struct Restore {
        std::atomic<bool>& f;
        ~Restore() { f = true; }
    } restore{m_alarmPolling};
    const uint8_t mask = sdvr::SearchTypeMask(fileType);
    std::vector<uint8_t> body;
    int r = searchPage(0, channel, mask, start, end, sdvr::kSearchPageEntries, &body);
    if (r <= 0) return r;
    const sdvr::SearchPage first = sdvr::ReadSearchPage(body, sdvr::kSearchPageEntries);
    const int64_t total = first.total;
    const int pages = std::min(sdvr::SearchPageCount(total), kMaxSearchPages);
    auto queue = [&](const sdvr::SearchPage& page, int pageNo) {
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
            char* name = static_cast<char*>(std::calloc(100, 1));
            if (name)
                std::snprintf(name, 100, "channal:%d:%d-%d-%d:%d:%d.mp4", page.firstCode, e.start.year - 2000,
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
    };
    auto wanted = [&](int page) {
        if (page < pages - 1) return sdvr::kSearchPageEntries;
        const int64_t rest = total - int64_t(pages - 1) * sdvr::kSearchPageEntries;
        return static_cast<int>(std::clamp<int64_t>(rest, 0, sdvr::kSearchPageEntries));
    };
    if (pages > 0) {
        const sdvr::SearchPage p0 = sdvr::ReadSearchPage(body, wanted(0));
        queue(p0, 0);
        if (p0.entries.empty()) return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
    }
    for (int page = 1; page < pages; ++page) {
        r = searchPage(page, channel, mask, start, end, wanted(page), &body);
        if (r <= 0) return 0;
        const sdvr::SearchPage p = sdvr::ReadSearchPage(body, wanted(page));
        if (p.entries.empty()) break;  // nothing more to be had
        queue(p, page);
    }
    return total > 0 ? static_cast<int>(std::min<int64_t>(total, INT32_MAX)) : static_cast<int>(total);
}

// ---- PTZ ----

int HbParser::DoPtzControl(int cmd, int data, int /*channel*/) { return startPtz(cmd, data, false); }

int HbParser::DoPtzControlEx(int cmd, int data, int /*channel*/) { return startPtz(cmd, data, true); }

int HbParser::startPtz(int cmd, int data, bool extended) {
    m_ptzCommand = cmd;
    m_ptzData = data;
    return m_ptz.start([this, cmd, data, extended](const vor::StopSignal& stop) {
        ptzThread(cmd, data, extended, stop);
    }) ? 1 : 0;
}

bool HbParser::ptzExchange(int channel, uint32_t code, int data, const vor::StopSignal& stop) {
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live || stop.requested()) return false;  // the stop sends what the camera still needs
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    if (sendCtrl(request(sdvr::kPtz, sdvr::BuildPtzRecord(channel, code, data), false, false, sdvr::kPtzRecordSize)) <= 0)
        return false;
    if (code == sdvr::kPtzStop) m_moving = false;
    else if (code != 0) m_moving = true;
    // The reply waits on the abort: a stop or a silent device holds nobody up.
    return readUnexamined() > 0;
}

void HbParser::ptzThread(int command, int data, bool extended, const vor::StopSignal& stop) {
    const int channel = m_channel.load();
    if (!ptzExchange(channel, sdvr::PtzCode(command, extended), data, stop) || extended) return;
    // A stop cuts the hold short and sends the stop code itself.
    if (stop.sleepMs(kPtzHoldMs)) ptzExchange(channel, sdvr::kPtzStop, data, stop);
}

// ---- channel settings ----

int HbParser::GetDeviceChanelInfo() {
    auto lock = m_session.lock();
    m_session.abort().sleepMs(kSettingsSettleMs);
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    struct Restore {
        std::atomic<bool>& f;
        ~Restore() { f = true; }
    } restore{m_alarmPolling};
    bool maskKnown = false;
    if (sendCtrl(request(sdvr::kAlarmMask, {}, false, false, 0)) <= 0) SetStatus(Statue_CONNECT_FAIL);
    {
        sdvr::Header h;
        std::vector<uint8_t> b;
        if (readReply(&h, &b) > 0 && h.command == sdvr::kAlarmMask && h.result == 1 && b.size() >= 3) {
            m_alarmMask = static_cast<uint16_t>(b[1] | b[2] << 8);
            maskKnown = true;
        }
    }
    uint8_t body[sdvr::kSettingsBodySize] = {};
    const int count = m_channelCount.load();
    for (int i = 0; i < count; ++i) {
        body[0] = static_cast<uint8_t>(i);
        body[5] = 0x0F;
        if (sendCtrl(request(sdvr::kSettings, body, false, false, sdvr::kSettingsBodySize)) <= 0) return -1;
        m_alarmPolling = false;
        std::vector<uint8_t> reply;
        bool got = false;
        for (int tries = 0; tries < 3 && !got; ++tries) {
            sdvr::Header h;
            if (readMessage(&h, &reply) <= 0) return -1;
            if (h.command == sdvr::kSettings && h.result == 1) got = true;
        }
        if (!got) return -1;
        std::memcpy(body, reply.data(), std::min(reply.size(), sizeof body));  // only bytes that came
        _ChannelInfoSetting* r = m_channelList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        r->nChannel = i;
        if (sdvr::kDeviceInfoNames + (size_t(i) + 1) * sdvr::kChannelNameSize <= sdvr::kDeviceInfoSize) {
            const char* name = reinterpret_cast<const char*>(m_deviceInfo + sdvr::kDeviceInfoNames + i * sdvr::kChannelNameSize);
            vor::CopyFixedText(r->szName, sizeof r->szName, name, sdvr::kChannelNameSize);
        }
        r->stMain.nLevel = sdvr::FirstValueFromCode(body[9]);
        r->stMain.nFormat = sdvr::SecondValueFromCode(body[7]);
        r->stMain.nFrameRate = static_cast<int32_t>(le32(body + 14));
        std::memset(r->stMain.abyOption1, 1, 6);
        const uint8_t mainOpt[7] = {0, 0, 1, 0, 1, 0, 0};
        std::memcpy(r->stMain.abyOption2, mainOpt, 7);
        r->stSub.nLevel = sdvr::FirstValueFromCode(body[21]);
        r->stSub.nFormat = sdvr::SecondValueFromCode(body[19]);
        r->stSub.nFrameRate = static_cast<int32_t>(le32(body + 26));
        std::memset(r->stSub.abyOption1, 1, 6);
        const uint8_t subOpt[7] = {1, 0, 1, 0, 0, 0, 0};
        std::memcpy(r->stSub.abyOption2, subOpt, 7);
        const uint8_t bit = maskKnown && i < 16 ? static_cast<uint8_t>(m_alarmMask >> i & 1) : 0;
        std::memset(r->stAlarm.abyAlarm2, bit, 6);
        if (i < kChannelCaches) {
            m_cacheByte[i] = body[5];
            std::memcpy(m_cacheMain[i], body + 6, sdvr::kStreamBlockSize);
            std::memcpy(m_cacheSub[i], body + 18, sdvr::kStreamBlockSize);
        }
        m_channelList.AddDataNote(r);
    }
    return count;
}

int HbParser::SetDeviceChanelInfo(_ChannelInfoSetting setting) {
    auto lock = m_session.lock();
    m_session.abort().sleepMs(kSettingsSettleMs);
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    struct Restore {
        std::atomic<bool>& f;
        ~Restore() { f = true; }
    } restore{m_alarmPolling};
    const int channel = setting.nChannel;
    // Reads until a message with the wanted command; alarm statuses met are dropped.
    // The whole wait is one receive limit, so a device that talks of other things
    // does not hold the caller for ever.
    auto readUntil = [&](uint16_t command, sdvr::Header* h, std::vector<uint8_t>* b) {
        const vor::Deadline until = vor::RecvDeadline();
        for (;;) {
            const int r = readMessage(h, b, &until);
            if (r <= 0) return r;
            if (h->command == command) return 1;
            if (std::chrono::steady_clock::now() >= until) return 0;
        }
    };
    if (channel != 255) {
        const uint8_t ch = static_cast<uint8_t>(channel);
        int r = sendCtrl(request(sdvr::kNameBlock, {&ch, 1}, false, false, 1));
        if (r <= 0) return r;
        m_alarmPolling = false;
        sdvr::Header h;
        std::vector<uint8_t> b;
        r = readUntil(sdvr::kNameBlock, &h, &b);
        if (r <= 0) return r;
        if (h.result == 1) {
            const std::vector<uint8_t> block = sdvr::BuildNameBlock(
                b, std::string_view(setting.szName, vor::FixedTextLength(setting.szName)));
            r = sendCtrl(request(sdvr::kWriteNameBlock, block, false, false, sdvr::kNameBlockSize));
            if (r <= 0) return r;
            r = readUntil(sdvr::kWriteNameBlock, &h, &b);
            if (r <= 0) return r;
        }
    }
    {
        bool on = false;
        for (uint8_t v : setting.stAlarm.abyAlarm2) on = on || v == 1;
        uint16_t mask = 0xFFFF;
        if (on && channel != 255) mask = channel >= 0 && channel < 16 ? static_cast<uint16_t>(1u << channel) : 0;
        const uint8_t sw[3] = {static_cast<uint8_t>(on ? 1 : 0), static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)};
        if (sendCtrl(request(sdvr::kAlarmSwitch, sw, false, false, 3)) > 0) {
            sdvr::Header h;
            if (readReply(&h, nullptr) > 0 && h.result == 1) VOR_LOG_DEBUG("SDVR: alarm output switched");
        }
    }
    uint8_t body[sdvr::kSettingsBodySize] = {};
    body[0] = static_cast<uint8_t>(channel);
    if (channel >= 0 && channel < kChannelCaches) {
        body[5] = m_cacheByte[channel];
        std::memcpy(body + 6, m_cacheMain[channel], sdvr::kStreamBlockSize);
        std::memcpy(body + 18, m_cacheSub[channel], sdvr::kStreamBlockSize);
    } else {
        body[5] = 1;
    }
    body[19] = static_cast<uint8_t>(sdvr::SecondValueToCode(setting.stSub.nFormat));
    body[21] = static_cast<uint8_t>(sdvr::FirstValueToCode(setting.stSub.nLevel));
    put32(body + 22, static_cast<uint32_t>(setting.stSub.nLevel));
    put32(body + 26, static_cast<uint32_t>(setting.stSub.nFrameRate));
    const int r = sendCtrl(request(sdvr::kWriteSettings, body, false, false, sdvr::kSettingsBodySize));
    return r > 0 ? r : 0;
}
