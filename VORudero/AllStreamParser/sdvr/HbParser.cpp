// SDVR session: the control connection and its login, the live stream, the stop,
// the alarm and media threads, and camera commands.
#include "VORudero/AllStreamParser/sdvr/HbParser.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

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

std::string bounded(const char* s) {
    if (s == nullptr) return {};
    return std::string(s, strnlen(s, kTextMax));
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

HbParser::HbParser() { m_settingsHeld.fill(sdvr::UnreadSettings()); }

HbParser::~HbParser() {
    m_session.close([&](const vor::StopWindow& w) { endSession(w); });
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

int HbParser::sendBytes(int fd, std::span<const uint8_t> bytes, bool isRequest, const vor::StopSignal& stop) {
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> l(m_sendMutex);
    switch (vor::SendAll(fd, bytes.data(), bytes.size(), vor::SendDeadline(), stop)) {
        case vor::ReadResult::Ok:
            if (isRequest) sent(bytes);
            return static_cast<int>(bytes.size());
        case vor::ReadResult::TimedOut:
        case vor::ReadResult::Stopped: return 0;
        default: return -1;
    }
}

int HbParser::sendOn(int fd, std::span<const uint8_t> request, const vor::StopSignal& stop) {
    return sendBytes(fd, request, true, stop);
}

int HbParser::sendCtrl(std::span<const uint8_t> bytes, const vor::StopSignal& stop) {
    return sendOn(m_ctrlSock.load(), bytes, stop);
}

int HbParser::gather(int fd, vor::ByteBuffer& buf, size_t need, const vor::StopSignal& stop, const vor::Deadline* until) {
    need = std::min(need, buf.capacity());  // so the buffer never fills before need is met
    // Each receive takes what the free room holds, more than need when it is there.
    switch (vor::ReadUntil(fd, buf, until ? *until : vor::RecvDeadline(), stop, [&] { return buf.size() >= need; })) {
        case vor::ReadResult::Ok: return 1;
        case vor::ReadResult::Error: return -1;
        default: return 0;  // time-out, close or stop
    }
}

int HbParser::readMessage(sdvr::Header* h, std::vector<uint8_t>* body, const vor::StopSignal& stop,
                          const vor::Deadline* until) {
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
        const int r = gather(fd, m_ctrl, controlNeed(), stop, until);
        if (r <= 0) return r;
    }
}

size_t HbParser::controlNeed() const {
    // At least a header, then the whole body it announces.
    size_t need = m_ctrl.size() + 1;
    if (m_ctrl.size() >= sdvr::kHeaderSize && sdvr::HasMagic(m_ctrl.view()))
        need = sdvr::kHeaderSize + sdvr::ReadHeader(m_ctrl.data()).length;
    else if (sdvr::HasMagic(m_ctrl.view()) || m_ctrl.size() < 4)
        need = std::max(need, sdvr::kHeaderSize);
    return need;
}

int HbParser::readReply(sdvr::Header* h, std::vector<uint8_t>* body, const vor::StopSignal& stop, int maxMessages) {
    std::vector<uint8_t> tmp;
    std::vector<uint8_t>* b = body ? body : &tmp;
    for (int i = 0; i < maxMessages; ++i) {
        const int r = readMessage(h, b, stop);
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

int HbParser::readUntilCommand(uint16_t command, sdvr::Header* h, std::vector<uint8_t>* body,
                               const vor::StopSignal& stop) {
    // The whole wait is one receive limit, so a device that talks of other things
    // does not hold the caller for ever.
    const vor::Deadline until = vor::RecvDeadline();
    for (;;) {
        const int r = readMessage(h, body, stop, &until);
        if (r <= 0) return r;
        if (h->command == command) return 1;
        if (std::chrono::steady_clock::now() >= until) return 0;
    }
}

int HbParser::readUnexamined(const vor::StopSignal& stop) {
    const int fd = m_ctrlSock.load();
    const vor::Deadline until = vor::RecvDeadline();
    const int r = gather(fd, m_ctrl, m_ctrl.size() + 1, stop, &until);
    if (r <= 0) return r;
    takeControlMessages();
    // A reply that comes in pieces is taken whole: its tail would be the next
    // reader's first message, taken for the answer to another request.
    while (!m_ctrl.empty() && gather(fd, m_ctrl, controlNeed(), stop, &until) > 0) takeControlMessages();
    return 1;
}

// ---- login ----

int HbParser::login(const vor::StopSignal& stop) {
    SetStatus(Statue_CONNECTING);
    const int port = m_port.load();
    // Lock order everywhere: socket life, then the read lock.
    std::unique_lock<std::shared_mutex> life(m_sockLife);
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    m_commands.close();  // nothing an earlier session left owed goes out in this one
    if (!reconnectControl(port, stop)) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    int r = askChallenge(stop);
    if (r <= 0) return r;
    LoginRecord record;
    if (!buildLoginRecord(&record)) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    r = sendLogin(record, port, stop);
    if (r <= 0) return r;
    const int fd = m_ctrlSock.load();
    r = gather(fd, m_ctrl, sdvr::kHeaderSize + 1, stop);
    if (r <= 0) return r;
    const sdvr::Header h = sdvr::ReadHeader(m_ctrl.data());
    setSessionHeader(h);
    m_savedSession = h.session;
    if (h.result == 0) {
        noteRefusal(static_cast<int8_t>(m_ctrl.data()[sdvr::kHeaderSize]));
        m_ctrl.clear();
        return -1;
    }
    const int received = takeDeviceInfo(fd, h, stop);
    startAlarmThread();
    // The session is on: its commands may go out from now.
    m_loggedIn = true;
    m_live = true;
    m_ptz.open();
    return received;
}

bool HbParser::reconnectControl(int port, const vor::StopSignal& stop) {
    // One an earlier login left connected (refused, or cut short) would carry
    // this challenge to a connection the device has already judged. Without a
    // socket (after a stop) there is no login until a new Prepare.
    if (const int old = m_ctrlSock.load(); old >= 0) {
        m_ctrlSock = SysSocketCreate();
        SysCloseSocket(old);
    }
    const int fd = m_ctrlSock.load();
    if (fd >= 0 && m_host.connect(fd, port, stop) == 0) return true;
    m_ctrlSock = -1;  // a failed connect closed it
    return false;
}

int HbParser::askChallenge(const vor::StopSignal& stop) {
    m_ctrl.clear();
    setSessionHeader(sdvr::Header{});
    int r = sendCtrl(request(sdvr::kChallenge, {}), stop);
    if (r <= 0) return r;
    r = gather(m_ctrlSock.load(), m_ctrl, sdvr::kHeaderSize + 1, stop);
    if (r <= 0) return r;
    setSessionHeader(sdvr::ReadHeader(m_ctrl.data()));
    m_challenge = m_ctrl.data()[sdvr::kHeaderSize];
    m_ctrl.clear();
    return r;
}

bool HbParser::buildLoginRecord(LoginRecord* record) {
    uint8_t salt[sdvr::kSaltSize];
    if (!sdvr::ParseSalt(vor::ProtocolSetting(vor::kSdvrLoginSalt), salt)) {
        VOR_LOG_ERROR("SDVR: the login salt setting is not 32 hex digits, no login");
        return false;
    }
    uint8_t digest[16];
    sdvr::MakeLoginDigest(digest, m_challenge, m_password.c_str(), static_cast<int>(m_password.size() % 256), salt);
    *record = sdvr::BuildLoginRecord(m_user, digest);
    std::memset(digest, 0, sizeof digest);
    return true;
}

int HbParser::sendLogin(const LoginRecord& record, int port, const vor::StopSignal& stop) {
    if (const int old = m_ctrlSock.exchange(-1); old >= 0) SysCloseSocket(old);
    const int fd = SysSocketCreate();
    if (fd >= 0 && m_host.connect(fd, port, stop) == 0) m_ctrlSock = fd;
    std::vector<uint8_t> req = sdvr::BuildLoginRequest(sessionHeader(), record);
    const int r = sendCtrl(req, stop);
    std::fill(req.begin(), req.end(), 0);
    return r;
}

void HbParser::noteRefusal(int8_t code) {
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
}

int HbParser::takeDeviceInfo(int fd, const sdvr::Header& h, const vor::StopSignal& stop) {
    // As much of it as the reply states and brings.
    const size_t stated = std::max<size_t>(1, std::min<size_t>(h.length, sdvr::kDeviceInfoSize));
    gather(fd, m_ctrl, sdvr::kHeaderSize + stated, stop);
    const size_t got = std::min(m_ctrl.size() - sdvr::kHeaderSize, sdvr::kDeviceInfoSize);
    std::memset(m_deviceInfo, 0, sizeof m_deviceInfo);
    std::memcpy(m_deviceInfo, m_ctrl.data() + sdvr::kHeaderSize, got);
    const int received = static_cast<int>(std::min<size_t>(m_ctrl.size(), sdvr::kHeaderSize + h.length));
    m_ctrl.consume(sdvr::kHeaderSize + h.length);  // what follows stays for the alarm thread
    m_channelCount = m_deviceInfo[sdvr::kDeviceInfoChannelCount];
    VOR_LOG_DEBUG("SDVR login: %d channels", m_channelCount.load());
    return received;
}

void HbParser::startAlarmThread() {
    if (m_alarmThread.joinable()) {
        m_alarmStop.request();
        m_alarmThread.join();
    }
    m_alarmStop.reset();
    vor::StartThread(m_alarmThread, m_alarmEnded, [this] { alarmThread(); }, "SDVR: alarm thread not started: %s");
}

// ---- operations ----

int HbParser::InitConnect(char* address, int port) {
    return m_session.restart([&](const vor::StopWindow& w) { endSession(w); }, [&] {
        keepInitTarget(address, port);
        m_mediaStop.reset();
        std::unique_lock<std::shared_mutex> life(m_sockLife);
        return openSocket(m_ctrlSock, Statue_READY);
    });
}

int HbParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    // A new session ends the old.
    return m_session.restart(
        [&](const vor::StopWindow& w) {
            if (m_loggedIn || m_alarmThread.joinable() || m_mediaThread.joinable()) endSession(w);
        },
        [&](const vor::SessionFrame::Held& lock) {
            m_host.set(bounded(address));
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
            if (login(lock.stop()) > 0) return 1;
            m_loggedIn = false;
            if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
            return -1;
        });
}

int HbParser::StartStream() {
    auto lock = m_session.lock();
    SetStatus(Statue_CONNECTING);
    if (!m_loggedIn && login(lock.stop()) <= 0) return noLogin();
    // The live stream on a media connection of its own. The media socket is
    // touched only under the session lock and by the media thread, joined here.
    endMediaThread();
    if (const int old = m_mediaSock.exchange(-1); old >= 0) SysCloseSocket(old);
    connectMedia(lock.stop());
    const int fd = m_mediaSock.load();
    int outcome = openLive(fd, lock.stop());
    // A stop has begun: the stream it is about to end is not started.
    if (outcome > 0 && lock.stop().requested()) outcome = 0;
    if (outcome <= 0) {
        VOR_LOG_INFO("SDVR: live stream refused (%d)", outcome);
        SetStatus(Statue_CONNECT_FAIL);
        return outcome;
    }
    SetStatus(Statue_CONNECTED);
    startLive(fd, lock.stop());
    return 1;
}

int HbParser::noLogin() {
    if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
    const int count = m_channelCount.load();
    if (count > 0 && m_channel.load() >= count) {
        SetStatus(Statue_CHANNEL_ERROR);
        return -1;
    }
    return 0;
}

void HbParser::endMediaThread() {
    if (m_mediaThread.joinable()) {
        m_mediaStop.request();
        m_mediaThread.join();
    }
    m_mediaStop.reset();
}

bool HbParser::connectMedia(const vor::StopSignal& stop) {
    const int fd = SysSocketCreate();
    if (fd < 0 || m_host.connect(fd, m_port.load(), stop) != 0) return false;
    m_mediaSock = fd;
    return true;
}

int HbParser::openLive(int fd, const vor::StopSignal& stop) {
    const auto body = sdvr::BuildLiveOpenBody(m_channel.load(), m_streamType);
    m_mediaAwaited = true;  // until the reply: a stop that cuts it lets the device take the request first
    int outcome = sendOn(fd, request(sdvr::kOpenLive, body, true, false, sdvr::kLiveOpenBodySize), stop);
    if (outcome <= 0) {
        m_mediaAwaited = false;
        return outcome;
    }
    vor::ByteBuffer reply(kMediaReadSize);
    outcome = gather(fd, reply, sdvr::kHeaderSize, stop);
    if (outcome > 0 || !stop.requested() || !reply.empty()) m_mediaAwaited = false;
    if (outcome <= 0) return outcome;
    outcome = sdvr::ReadHeader(reply.data()).result;
    reply.consume(sdvr::kHeaderSize);
    if (outcome > 0 && !reply.empty()) ParseMediaData(reply.data(), static_cast<int>(reply.size()));
    return outcome;
}

void HbParser::startLive(int fd, const vor::StopSignal& stop) {
    m_mediaAwaited = true;  // before the thread that clears it runs
    if (!startMediaThread()) m_mediaAwaited = false;
    const uint8_t ch = static_cast<uint8_t>(m_channel.load());
    if (sendOn(fd, request(sdvr::kStartLive, {&ch, 1}, true, false, 0), stop) <= 0) m_mediaAwaited = false;
}

bool HbParser::startMediaThread() {
    return vor::StartThread(m_mediaThread, m_mediaEnded, [this] { mediaThread(); },
                            "SDVR: media thread not started: %s");
}

void HbParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { endSession(w); });
}

void HbParser::endSession(const vor::StopWindow& w) {
    endCommands();
    awaitMediaRequest(w);
    endThreads();
    if (m_loggedIn) {
        // Nothing else sends on the control connection now.
        const int fd = m_ctrlSock.load();
        sendOwedCameraStop(fd, w);
        sendInStop(fd, request(sdvr::kStopLive, sdvr::BuildStopLiveBody(m_channel.load()), false, true), w);
        sendInStop(fd, request(sdvr::kEndSession, {}, false, true), w);
    }
    closeSession();
}

void HbParser::endCommands() {
    m_ptz.close();  // no camera command starts now; one in its hold ends at once
    {
        // Whoever looked at the session before has sent (a command waiting for its
        // reply gives up on its stop); whoever looks now finds it over.
        std::unique_lock<std::shared_mutex> life(m_sockLife);
        m_live = false;
    }
    m_ptz.stop();
}

void HbParser::awaitMediaRequest(const vor::StopWindow& w) {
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
}

bool HbParser::awaitMediaAnswer(const vor::StopWindow& w) {
    // On a connection the live stream or a playback used before, its last
    // packets come first: the answer is the first header behind them.
    const int fd = m_mediaSock.load();
    uint8_t seen[4096];
    size_t held = 0;
    for (;;) {
        size_t got = 0;
        const vor::ReadResult r = vor::ReadSome(fd, seen + held, sizeof seen - held, w, &got);
        held += got;
        if (sdvr::FindMagic({seen, held}) < held) return true;
        if (r != vor::ReadResult::Ok) return false;
        const size_t keep = std::min(held, sdvr::kMagicSize - 1);  // a magic the read cut in two
        std::memmove(seen, seen + held - keep, keep);
        held = keep;
    }
}

void HbParser::endThreads() {
    m_mediaStop.request();
    m_alarmStop.request();  // no keep-alive after the end-session command
    if (m_mediaThread.joinable()) m_mediaThread.join();
    if (m_alarmThread.joinable()) m_alarmThread.join();
}

bool HbParser::sendInStop(int fd, const std::vector<uint8_t>& message, const vor::StopWindow& w) {
    if (fd < 0 || vor::SendAll(fd, message.data(), message.size(), w) != vor::ReadResult::Ok) return false;
    sent(message);
    return true;
}

void HbParser::sendOwedCameraStop(int fd, const vor::StopWindow& w) {
    std::optional<sdvr::PtzRecord> owed;
    {
        std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
        owed = m_commands.close();
    }
    if (owed && sendInStop(fd, request(sdvr::kPtz, *owed, false, false, sdvr::kPtzRecordSize), w)) {
        uint8_t reply[sdvr::kHeaderSize + sdvr::kPtzRecordSize];  // up to 33 bytes, not examined
        vor::ReadSome(fd, reply, sizeof reply, w);
    }
}

void HbParser::closeSession() {
    {
        std::unique_lock<std::shared_mutex> life(m_sockLife);
        vor::CloseSignedOff(m_ctrlSock.exchange(-1));  // the end-session reaches the device
        if (const int m = m_mediaSock.exchange(-1); m >= 0) SysCloseSocket(m);
    }
    SetStatus(Statue_STOPPED);
    ClearAllList();
    m_playback = false;
    m_loggedIn = false;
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
            // A call of its own, entered before the send lock: blocked on a device
            // that reads nothing, the keep-alive holds that lock, which a camera
            // command, a playback control or an operation under the session lock
            // waits for, and m_alarmStop comes only in the stop's body. Every stop
            // raises the call's signal as it begins.
            const auto call = m_session.threadCall();
            sendBytes(m_ctrlSock.load(), keepAlive, false, call.stop());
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

// ---- PTZ ----

int HbParser::DoPtzControl(int cmd, int data, int /*channel*/) { return startPtz(cmd, data, false); }

int HbParser::DoPtzControlEx(int cmd, int data, int /*channel*/) { return startPtz(cmd, data, true); }

int HbParser::startPtz(int cmd, int data, bool extended) {
    return m_ptz.start([this, cmd, data, extended](const vor::StopSignal& stop) {
        ptzThread(cmd, data, extended, stop);
    }) ? 1 : 0;
}

bool HbParser::ptzExchange(int channel, uint32_t code, int data, const vor::StopSignal& stop) {
    std::shared_lock<std::shared_mutex> life(m_sockLife);
    if (!m_live || stop.requested()) return false;  // the stop sends what the camera still needs
    std::lock_guard<std::mutex> readLock(m_ctrlReadMutex);
    if (sendCtrl(request(sdvr::kPtz, sdvr::BuildPtzRecord(channel, code, data), false, false, sdvr::kPtzRecordSize),
                 stop) <= 0)
        return false;
    // A move leaves its stop code owed until that goes (code 0 changes nothing).
    if (code == sdvr::kPtzStop) m_commands.sent(std::nullopt);
    else if (code != 0) m_commands.sent(sdvr::BuildPtzRecord(channel, sdvr::kPtzStop, data));
    // The reply waits on the owner's signal: a stop or a silent device holds nobody up.
    return readUnexamined(stop) > 0;
}

void HbParser::ptzThread(int command, int data, bool extended, const vor::StopSignal& stop) {
    const int channel = m_channel.load();
    if (!ptzExchange(channel, sdvr::PtzCode(command, extended), data, stop) || extended) return;
    // A stop cuts the hold short and sends the stop code itself.
    if (stop.sleepMs(kPtzHoldMs)) ptzExchange(channel, sdvr::kPtzStop, data, stop);
}

