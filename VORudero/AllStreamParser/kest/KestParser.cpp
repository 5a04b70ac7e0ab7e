#include "VORudero/AllStreamParser/kest/KestParser.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr size_t kMaxText = 255;
constexpr int kLiveChunk = 10240;
constexpr int kAlarmChunk = 256;
constexpr int kAlarmIdleLimit = 400;  // alarm-thread cycles without a byte
constexpr size_t kDataChunk = 64 * 1024;
constexpr int kLiveCycleMs = 5;         // the live thread's pause after each chunk
constexpr int kAlarmCycleMs = 25;       // the alarm thread's pause after each read
constexpr int kPlaybackCycleMs = 30;    // the playback thread's pause after each data request
constexpr int kPausedPollMs = 100;      // and its look at the status while paused
constexpr int kPlaybackFrameMs = 30;    // pacing after each video frame of a playback

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Each message goes out as it is written, not held for the acknowledgement of
// the one before: a stop writes its last ones back to back and then closes.
void sendsAtOnce(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The id an answer gives the stream it names: only an accepted one names it.
std::optional<uint8_t> LiveIdOf(const kest::StartLiveReply& r) {
    return r.read && r.result != 0 ? std::optional<uint8_t>(r.connectId) : std::nullopt;
}
std::optional<uint16_t> PlaybackIdOf(const std::optional<kest::OpenPlaybackReply>& r) {
    return r && r->accepted ? std::optional<uint16_t>(r->playbackId) : std::nullopt;
}

}  // namespace

KestParser::KestParser()
    : m_commandPort(vor::ProtocolSettingInt(vor::kKestCommandPort, kest::kDefaultCommandPort)) {
    m_alarmStop.request();
    m_mediaStop.request();
}

KestParser::~KestParser() {
    // As a stop: a stop under way is cut, not waited out. A session without a
    // stream (a search's) is not signed off: its connection just closes.
    m_session.close([this](const vor::StopWindow& w) { endSession(w, false); });
}

// ---- sockets ----

void KestParser::closeMedia() {
    std::lock_guard<std::mutex> lock(m_mediaSendMutex);
    const int fd = m_mediaSock.exchange(-1);
    if (fd < 0) return;
    // An answer to a request may still be on its way: a close over it would reset
    // the connection, and the device lose what it had not read yet.
    if (std::exchange(m_mediaRequested, false)) vor::CloseSignedOff(fd);
    else SysCloseSocket(fd);
}

void KestParser::closeCommand() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_loggedIn = false;
    vor::CloseSignedOff(m_cmdSock.exchange(-1));  // the logout and what went before reach the device
}

bool KestParser::sendCommand(const kest::Bytes& m, vor::Deadline until, const vor::StopSignal& stop) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_cmdSock.load();
    if (fd < 0 || !m_loggedIn) return false;
    return vor::SendAll(fd, m.data(), m.size(), until, stop) == Read::Ok;
}

bool KestParser::sendCommand(const kest::Bytes& m, const vor::StopSignal& stop) {
    return sendCommand(m, vor::SendDeadline(), stop);
}

bool KestParser::sendSignOff(const kest::Bytes& m, const vor::StopWindow& w) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return sendSignOffLocked(m, w);
}

bool KestParser::sendSignOffLocked(const kest::Bytes& m, const vor::StopWindow& w) {
    const int fd = m_cmdSock.load();
    if (fd < 0 || !m_loggedIn) return false;
    const Read r = vor::SendAll(fd, m.data(), m.size(), w);
    // The device does not take them, or one went in part: the rest would not frame.
    if (r != Read::Ok) m_loggedIn = false;
    return r == Read::Ok;
}

bool KestParser::sendPtz(int cmd, int data, unsigned session, const vor::StopSignal& stop) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_cmdSock.load();
    if (fd < 0 || !m_commands.admits(session)) return false;
    const kest::PtzCall c = kest::MapPtz(cmd, data, m_ptzCode);
    const kest::Bytes m = kest::BuildPtz(m_channel.load(), c.code, c.argument, c.speed);
    if (vor::SendAll(fd, m.data(), m.size(), vor::SendDeadline(), stop) != Read::Ok) return false;
    m_ptzCode = c.code;  // the device has it: a stop or an unmapped command repeats it
    return true;
}

int KestParser::sendMedia(const uint8_t* p, size_t n, const vor::StopSignal& stop) {
    std::lock_guard<std::mutex> lock(m_mediaSendMutex);
    const int fd = m_mediaSock.load();
    if (fd < 0) return -1;
    m_mediaRequested = true;
    return vor::SendAll(fd, p, n, vor::SendDeadline(), stop) == Read::Ok ? static_cast<int>(n) : -1;
}

size_t KestParser::nextMessage(int fd, vor::Deadline until, const vor::StopSignal& stop, uint8_t awaited,
                               size_t answerBody) {
    // The connection is read into the walker's buffer as much at a time as it
    // holds, not a read or two a message: a device that talks without pause is
    // read through at once, and what comes after the message stays for the next
    // reader or the walker.
    while (true) {
        const auto v = m_alarmBytes.view();
        if (v.size() >= kest::kHeaderSize) {
            const size_t total = kest::CommandLength(kest::ReadHeader(v.data()), awaited, answerBody);
            if (total <= v.size()) return total;
        }
        // The buffer holds a message of any length, so there is room for the rest.
        const std::span<uint8_t> room = m_alarmBytes.writable();
        size_t got = 0;
        const Read r = vor::ReadSome(fd, room.data(), room.size(), until, stop, &got);
        m_alarmBytes.commit(got);
        if (r != Read::Ok) return 0;
    }
}

std::vector<uint8_t> KestParser::takeMessage(size_t n) {
    std::vector<uint8_t> m(m_alarmBytes.data(), m_alarmBytes.data() + n);
    m_alarmBytes.consume(n);
    return m;
}

std::vector<uint8_t> KestParser::readMessage(int fd, vor::Deadline until, const vor::StopSignal& stop, uint8_t awaited,
                                             size_t answerBody) {
    const size_t n = nextMessage(fd, until, stop, awaited, answerBody);
    return n ? takeMessage(n) : std::vector<uint8_t>{};
}

KestParser::Read KestParser::readCommandData(int fd, uint8_t* out, uint64_t n, const vor::StopSignal& stop) {
    const size_t held = static_cast<size_t>(std::min<uint64_t>(n, m_alarmBytes.size()));
    if (out) std::memcpy(out, m_alarmBytes.data(), held);
    m_alarmBytes.consume(held);
    if (held == n) return Read::Ok;
    if (out) return vor::ReadExactly(fd, out + held, static_cast<size_t>(n - held), vor::RecvDeadline(), stop);
    return readData(fd, n - held, stop, nullptr);
}

std::vector<uint8_t> KestParser::awaitReply(int fd, uint8_t cmd, vor::Deadline until, const vor::StopSignal& stop,
                                            size_t answerBody) {
    while (true) {
        const size_t n = nextMessage(fd, until, stop, cmd, answerBody);
        if (n == 0) return {};
        const auto m = m_alarmBytes.view().first(n);
        if (m[1] == cmd) return takeMessage(n);
        if (m[1] == kest::ALARM) onAlarm(m);
        m_alarmBytes.consume(n);
        // A read finds the socket readable past the deadline while the device
        // keeps sending: the deadline ends the wait all the same.
        if (Clock::now() >= until) return {};
    }
}

KestParser::Read KestParser::readData(int fd, uint64_t n, const vor::StopSignal& stop,
                                      void (KestParser::*sink)(const uint8_t*, size_t)) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(n, kDataChunk)));
    while (n > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        size_t got = 0;
        const Read r = vor::ReadExactly(fd, buf.data(), want, vor::RecvDeadline(), stop, &got);
        if (got && sink) (this->*sink)(buf.data(), got);
        if (r != Read::Ok) return r;
        n -= want;
    }
    return Read::Ok;
}

// ---- session ----

int KestParser::InitConnect(char* address, int port) {
    keepInitTarget(address, port);
    return 1;
}

int KestParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    // A session whose threads run is stopped first; a search session's
    // connection just closes.
    return m_session.restart(
        [this](const vor::StopWindow& w) { endSession(w, false); },
        [&](const vor::SessionFrame::Held& lock) {
            const std::string a = address ? address : "", u = user ? user : "", p = password ? password : "";
            if (a.size() > kMaxText || u.size() > kMaxText || p.size() > kMaxText) {
                VOR_LOG_WARN("Kest: address, user or password longer than %zu bytes", kMaxText);
                SetStatus(Statue_CONNECT_FAIL);
                return 0;
            }
            m_host.set(a);  // a new session: the name is looked up anew
            m_mediaPort = port;
            m_user = u;
            m_password = p;
            m_channel = channel;
            m_streamType = streamType;
            return login(lock.stop());
        });
}

bool KestParser::threadsRunLocked() const { return m_mediaThread.joinable() || m_alarmThread.joinable(); }

int KestParser::login(const vor::StopSignal& stop) {
    closeCommand();
    m_alarmBytes.clear();  // a new connection
    const int fd = SysSocketCreate();
    if (fd < 0 || m_host.connect(fd, m_commandPort.load(), stop) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_cmdSock = fd;
    sendsAtOnce(fd);
    const auto request = kest::BuildLogin(m_user, m_password);
    if (vor::SendAll(fd, request.data(), request.size(), vor::SendDeadline(), stop) != Read::Ok) {
        closeCommand();
        return 0;
    }
    // Nothing else comes on a new connection before the login is answered.
    const auto reply = readMessage(fd, vor::RecvDeadline(), stop, kest::LOGIN);
    if (kest::ReplyResult(reply) == 0) {
        VOR_LOG_INFO("Kest: login refused or not answered");
        SetStatus(Statue_CONNECT_FAIL);
        closeCommand();
        return 0;
    }
    m_liveName.clear();  // a new session names no stream yet
    m_playbackName.clear();
    std::lock_guard<std::mutex> sending(m_sendMutex);
    m_loggedIn = true;
    m_commands.open();
    return 1;
}

int KestParser::logout(const vor::StopWindow& w) {
    const int fd = m_cmdSock.load();
    {
        // Nothing of the session goes out after its logout.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        const bool sent = sendSignOffLocked(kest::BuildLogout(), w);
        m_loggedIn = false;
        if (!sent) {
            m_cmdSock = -1;
            vor::CloseSignedOff(fd);  // what went before the logout still reaches the device
            return 0;
        }
    }
    const auto reply = awaitReply(fd, kest::LOGOUT, w);
    const uint8_t result = kest::ReplyResult(reply);
    if (reply.size() >= kest::kHeaderSize) {
        const kest::Header h = kest::ReadHeader(reply.data());
        vor::Log(vor::LogLevel::Debug, "Logout\t\t DIR :%d,TYPE :%d,CMD :%d,LEN :%d,RESULT :%d\n", h.dir, h.type, h.cmd,
                 h.length, result);
    }
    closeCommand();
    return result != 0 ? 1 : 0;
}

bool KestParser::mediaConnect(uint32_t* key, const vor::StopSignal& stop) {
    *key = 0;
    closeMedia();
    const int fd = SysSocketCreate();
    if (fd < 0 || m_host.connect(fd, m_mediaPort, stop) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return false;
    }
    m_mediaSock = fd;
    // Only the greeting's own bytes: what follows belongs to the media stream.
    uint8_t g[kest::kGreetingSize] = {};
    if (vor::ReadExactly(fd, g, sizeof g, vor::RecvDeadline(), stop) != Read::Ok) return false;
    const kest::Greeting gr = kest::ReadGreeting(g);
    vor::Log(vor::LogLevel::Debug, "Media Packet ID %x,SEQ %x,FLAG %d,KEY %x,LEN %x\n", gr.id, gr.seq, gr.flag, gr.key,
             gr.length);
    *key = gr.key;
    return true;
}

int KestParser::StartStream() {
    auto lock = m_session.lock();
    if (m_mediaThread.joinable()) return 0;  // a stream runs: stop it first
    if (startLive(lock.stop()) == 0) return 0;
    alarmListening(lock.stop());
    if (!sendCommand(kest::BuildAlarmSubscription(), lock.stop())) VOR_LOG_INFO("AlarmSubscription Send Fail");
    return 1;
}

int KestParser::startLive(const vor::StopSignal& stop) {
    SetStatus(Statue_CONNECTING);
    m_live = true;
    m_prevTime = 0;
    m_elapsed = 0;
    m_timeBase = 0;
    m_file = VideoFileInfo{};
    m_media.clear();
    m_scanned = 0;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (!m_loggedIn) {  // no session to start a stream in
            SetStatus(Statue_CONNECT_FAIL);
            return 0;
        }
    }
    uint32_t key = 0;
    // No media connection or no greeting: no key to bind the stream to.
    if (!mediaConnect(&key, stop)) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const int channel = m_channel.load();
    std::vector<uint8_t> reply;
    {
        AlarmHold hold(*this, stop);
        if (!sendCommand(kest::BuildStartLive(channel, key), stop)) {
            SetStatus(Statue_CONNECT_FAIL);
            return 0;
        }
        m_liveName.asked();
        reply = awaitReply(m_cmdSock.load(), kest::START_LIVE, vor::RecvDeadline(), stop);
    }
    const kest::StartLiveReply r = kest::ReadStartLiveReply(reply);
    // Without the reply the answer stays owed: the stop reads it.
    if (!reply.empty()) m_liveName.answered(LiveIdOf(r));
    if (r.read) {
        vor::Log(vor::LogLevel::Debug, "StartLiveStream\t\tcmd %d,connect id %d,result %d\n", r.cmd, r.connectId, r.result);
        if (r.result == 0) {
            SetStatus(Statue_CONNECT_FAIL);
            return 0;
        }
    }
    SetStatus(Statue_CONNECTED);
    m_mediaStop.reset();
    return vor::StartThread(m_mediaThread, m_mediaEnded, [this] { LiveThread(); }) ? 1 : 0;
}

int KestParser::alarmListening(const vor::StopSignal& stop) {
    if (m_alarmThread.joinable()) return 1;
    if (sendCommand(kest::BuildAlarmListening(), stop)) startAlarmThread();
    return 1;
}

void KestParser::startAlarmThread() {
    m_alarmStop.reset();
    vor::StartThread(m_alarmThread, m_alarmEnded, [this] { AlarmThread(); });
}

bool KestParser::holdAlarmThread() {
    if (!m_alarmThread.joinable()) return false;
    const bool running = !m_alarmEnded.load();
    m_alarmStop.request();
    m_alarmThread.join();
    m_alarmEnded = true;
    return running;
}

KestParser::AlarmHold::~AlarmHold() {
    if (m_held && !m_stop.requested()) m_p.startAlarmThread();
}

void KestParser::StopStream() {
    m_session.stop([this](const vor::StopWindow& w) { endSession(w, true); });
}

void KestParser::endSession(const vor::StopWindow& w, bool idleSignsOff) {
    const bool signOff = idleSignsOff || threadsRunLocked();
    endThreads(w);
    if (signOff) {
        // The courtesy messages and their answers, within the stop's window.
        if (m_live) stopLive(w);
        else stopPlayback(w);
        if (sendSignOff(kest::BuildAlarmUnsubscription(), w)) VOR_LOG_DEBUG("AlarmUnsubscriptionRes successful");
        logout(w);
        clearLists(true);
        SetStatus(Statue_STOPPED);
    }
    closeCommand();
    m_liveName.clear();
    m_playbackName.clear();
    std::lock_guard<std::mutex> lock(m_seekMutex);
    m_seekPending = false;
}

void KestParser::endThreads(const vor::StopWindow& w) {
    {
        // No camera command goes out from here on; none may follow the logout.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_commands.close();
    }
    m_ptz.close();
    m_mediaStop.request();
    if (m_mediaThread.joinable()) m_mediaThread.join();
    m_mediaEnded = true;
    {
        // A pause or resume under way goes out before; none after.
        std::lock_guard<std::mutex> control(m_controlMutex);
        m_playbackOpen = false;
    }
    if (m_mediaAwaited.exchange(false)) {
        // The device takes the request in flight before the stream is ended on the
        // command connection: its answer, or the start of it, is the sign.
        uint8_t answer[kest::kControlSize];
        vor::ReadSome(m_mediaSock.load(), answer, sizeof answer, w);
    }
    closeMedia();
    m_alarmStop.request();
    if (m_alarmThread.joinable()) m_alarmThread.join();
    m_alarmEnded = true;
    m_ptz.stop();
}

void KestParser::stopLive(const vor::StopWindow& w) {
    if (m_liveName.owed()) {
        // The device may have started the stream: its reply names it.
        const auto reply = awaitReply(m_cmdSock.load(), kest::START_LIVE, w);
        // No reply within the window: no id names a stream of this start, and the
        // logout ends whatever the device started.
        if (reply.empty()) return;
        m_liveName.answered(LiveIdOf(kest::ReadStartLiveReply(reply)));
    }
    // A start that never went, or that the device refused or answered without an
    // id, names nothing to stop.
    const std::optional<uint8_t>& connectId = m_liveName.given();
    if (!connectId) return;
    if (sendSignOff(kest::BuildStopLive(m_channel.load(), *connectId), w))
        awaitReply(m_cmdSock.load(), kest::STOP_LIVE, w);
}

void KestParser::stopPlayback(const vor::StopWindow& w) {
    if (m_playbackName.owed()) {
        // The device may have opened the playback: its reply names it.
        const auto reply = awaitReply(m_cmdSock.load(), kest::PLAYBACK, w);
        if (reply.empty()) return;
        m_playbackName.answered(PlaybackIdOf(kest::ReadOpenPlaybackReply(reply)));
    }
    if (const std::optional<uint16_t>& playbackId = m_playbackName.given())
        sendSignOff(kest::BuildStopPlayback(*playbackId), w);
}

int KestParser::ClearAllList() {
    // The media buffer belongs to the media thread while it runs: it empties it
    // at its next chunk.
    clearLists(m_mediaEnded.load());
    if (!m_mediaEnded.load()) ++m_resetGeneration;
    return 0;
}

void KestParser::clearLists(bool buffer) {
    ListedParser::clearLists();
    if (buffer) {
        m_media.clear();
        m_scanned = 0;
    }
}

// ---- device information ----

int KestParser::GetChannelNum() {
    auto lock = m_session.lock();
    const vor::StopSignal& stop = lock.stop();
    uint8_t record[kest::kDeviceInfoSize] = {};
    const int fd = m_cmdSock.load();
    AlarmHold hold(*this, stop);
    if (sendCommand(kest::BuildDeviceInfoQuery(), stop)) {
        const auto head = awaitReply(fd, kest::CONFIG, vor::RecvDeadline(), stop, kest::kDeviceInfoHeadBody);
        if (!head.empty()) {
            const uint32_t field = uint32_t(head[12]) | uint32_t(head[13]) << 8 | uint32_t(head[14]) << 16 |
                                   uint32_t(head[15]) << 24;
            const uint64_t length = field > 12 ? field - 12 : 0;
            // The record is bounded by its size; the rest of the item is read and dropped.
            uint8_t tmp[kest::kDeviceInfoSize] = {};
            const size_t take = static_cast<size_t>(std::min<uint64_t>(length, sizeof tmp));
            if (readCommandData(fd, tmp, take, stop) == Read::Ok &&
                readCommandData(fd, nullptr, length - take, stop) == Read::Ok) {
                std::memcpy(record, tmp, take);
                const kest::DeviceInfo info = kest::ReadDeviceInfo(record);
                vor::Log(vor::LogLevel::Debug, "ChannelNumb %d,DVRType %d,0x%lx\n", info.channels, info.deviceType,
                         static_cast<unsigned long>(info.value));
            }
        }
    }
    return record[127];
}

// ---- media ----

void KestParser::InputMedia(const uint8_t* bytes, size_t length) { cutMedia(bytes, length, nullptr); }

void KestParser::takeMedia(const uint8_t* bytes, size_t length) { cutMedia(bytes, length, &m_mediaStop.flag()); }

void KestParser::cutMedia(const uint8_t* bytes, size_t length, const std::atomic<bool>* stop) {
    if (bytes == nullptr) return;
    const unsigned gen = m_resetGeneration.load();
    if (m_resetSeen != gen) {
        m_resetSeen = gen;
        m_media.clear();
        m_scanned = 0;
    }
    size_t off = 0;
    while (off < length) {
        off += m_media.appendSome(bytes + off, length - off);
        while (m_media.size() >= 4) {
            // The session is ending: what is left of the read goes with the buffer.
            if (stop && stop->load()) return;
            const auto v = m_media.view();
            if (!kest::IsStartCode(v.data())) {
                const size_t at = kest::FindStartCode(v, 1);
                m_scanned = 0;
                if (at == kest::npos) {
                    m_media.consume(v.size() - 3);  // the tail may begin a start code
                    break;
                }
                m_media.consume(at);
                continue;
            }
            const kest::Packet p = kest::CutPacket(v, m_media.capacity());
            if (p.kind == kest::Packet::TooLarge) {
                // No packet is that long: the length is corrupt and the stream out of
                // step. Taking it at its word would swallow what follows, so go on at
                // the next start code.
                VOR_LOG_DEBUG("Kest: media packet length %u out of range, resynchronising", p.payloadLength);
                m_media.consume(1);
                m_scanned = 0;
                continue;
            }
            // A packet that starts inside a video packet's claimed length: that
            // length is false too, and waiting it out would stall the stream.
            const size_t inside = kest::StartInsideVideoPacket(v, p, m_scanned > 3 ? m_scanned - 3 : 0);
            if (inside != kest::npos) {
                VOR_LOG_DEBUG("Kest: media packet length %u runs into the next packet, resynchronising", p.payloadLength);
                m_media.consume(inside);
                m_scanned = 0;
                continue;
            }
            if (p.kind == kest::Packet::NeedMore) {
                m_scanned = v.size();
                break;
            }
            m_scanned = 0;
            onPacket(v.data(), p);
            m_media.consume(p.total);
        }
    }
}

void KestParser::onPacket(const uint8_t* packet, const kest::Packet& p) {
    const uint8_t* payload = packet + kest::kPacketHeader;
    switch (p.frameType) {
    case kest::KEY_FRAME:
    case kest::VIDEO_FRAME: {
        FrameInfo* r = m_videoList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        // Not over a pause that came meanwhile.
        for (int st = m_status.load(); st != Statue_PAUSE && st != Statue_PLAYING;)
            if (m_status.compare_exchange_weak(st, Statue_PLAYING)) break;
        r->pContent = static_cast<char*>(std::malloc(p.payloadLength ? p.payloadLength : 1));
        if (p.payloadLength) std::memcpy(r->pContent, payload, p.payloadLength);
        if (m_prevTime != 0) m_elapsed += (p.time - m_prevTime) / 90u;
        m_prevTime = p.time;
        const bool live = m_live.load();
        if (!live && m_timeBase == 0) m_timeBase = static_cast<uint32_t>(kest::SecondsOfDay(m_file.StartTime)) * 1000u;
        r->nTimeStamp = m_timeBase + m_elapsed;
        r->nLength = p.payloadLength;
        r->nFrameType = p.frameType == kest::KEY_FRAME ? 1 : 0;
        m_videoList.AddDataNote(r);
        ++m_framesCut;
        // Playback is paced by the frames; live video comes at the device's rate.
        if (!live && !m_mediaStop.requested()) m_mediaStop.sleepMs(kPlaybackFrameMs);
        break;
    }
    case kest::AUDIO_FRAME: {
        if (p.payloadLength < 4) break;  // not even its block header
        FrameInfo* r = m_audioList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        const uint32_t n = p.payloadLength - 4;
        r->pContent = static_cast<char*>(std::malloc(n ? n : 1));
        if (n) std::memcpy(r->pContent, payload + 4, n);
        r->nLength = n;
        r->nTimeStamp = p.time;
        r->nCodecType = CODEC_IMA_ADPCM;
        m_audioList.AddDataNote(r);
        ++m_framesCut;
        break;
    }
    default: break;
    }
}

void KestParser::failMedia(Read r) {
    if (m_mediaStop.requested() || r == Read::Stopped) return;
    SetStatus(r == Read::TimedOut ? Statue_NODATA_ERROR : Statue_NET_ERROR);
    VOR_LOG_INFO("Kest: media connection %s", r == Read::TimedOut ? "idle" : "failed");
}

void KestParser::LiveThread() {
    std::vector<uint8_t> buf(kLiveChunk);
    const int fd = m_mediaSock.load();
    // The receive limit runs from the last frame cut, not the last byte: a stream
    // that has lost its packets still keeps the socket busy.
    auto lastFrame = Clock::now();
    uint64_t frames = m_framesCut.load();
    while (!m_mediaStop.requested()) {
        const long long left = vor::Limits().recvMs.load() - msSince(lastFrame);
        // One byte gathered waits out what is left of the limit; then whatever else is there.
        const Read r = left > 0 ? vor::ReadExactly(fd, buf.data(), 1, vor::DeadlineAfterMs(left), m_mediaStop)
                                : Read::TimedOut;
        if (r != Read::Ok) {
            failMedia(r);
            break;
        }
        const int more = SysRecvPoll(fd, buf.data() + 1, kLiveChunk - 1);
        takeMedia(buf.data(), 1 + static_cast<size_t>(more > 0 ? more : 0));
        if (const uint64_t n = m_framesCut.load(); n != frames) {
            frames = n;
            lastFrame = Clock::now();
        }
        m_mediaStop.sleepMs(kLiveCycleMs);
    }
    m_mediaEnded = true;
}

FrameInfo* KestParser::GetNextFrame() {
    if (m_seekPending.load()) return nullptr;
    return m_videoList.GetNextNote();
}

// ---- alarms ----

void KestParser::AlarmThread() {
    m_alarmIdle = 0;
    uint8_t buf[kAlarmChunk];
    const int fd = m_cmdSock.load();
    walkCommand();  // what a request's reader took with its answer
    while (!m_alarmStop.requested()) {
        const Read r = vor::ReadExactly(fd, buf, 1, vor::RecvDeadline(), m_alarmStop);
        if (r == Read::Stopped) break;
        if (r == Read::Ok) {
            const int more = SysRecvPoll(fd, buf + 1, kAlarmChunk - 1);
            m_alarmIdle = 0;
            InputCommand(buf, 1 + static_cast<size_t>(more > 0 ? more : 0));
        } else if (r == Read::TimedOut || r == Read::Closed) {
            if (++m_alarmIdle > kAlarmIdleLimit) {
                SetStatus(Statue_NODATA_ERROR);
                m_mediaStop.request();  // the media side ends too
                break;
            }
        } else {
            SetStatus(Statue_NET_ERROR);
            // The media side ends too. The stop hands both connections to the
            // closer, their reading sides open for the device's last answers.
            m_mediaStop.request();
            break;
        }
        m_alarmStop.sleepMs(kAlarmCycleMs);
    }
    m_alarmEnded = true;
}

void KestParser::InputCommand(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return;
    size_t off = 0;
    while (off < length) {
        off += m_alarmBytes.appendSome(bytes + off, length - off);
        walkCommand();
    }
}

void KestParser::walkCommand() {
    // The buffer holds a message of any length: one not whole waits for more.
    while (m_alarmBytes.size() >= kest::kHeaderSize) {
        const auto v = m_alarmBytes.view();
        const kest::Header h = kest::ReadHeader(v.data());
        const size_t total = kest::kHeaderSize + h.length;
        if (total > v.size()) break;
        if (h.cmd == kest::ALARM) onAlarm(v.first(total));
        m_alarmBytes.consume(total);
    }
}

void KestParser::onAlarm(std::span<const uint8_t> message) {
    kest::Alarm a;
    if (!kest::ReadAlarm(message, &a)) return;
    const int type = kest::AlarmType(a.code);  // an unknown code is reported as type 0
    pushAlarm(static_cast<int16_t>(type >= 0 ? type : 0), a.channel, localNow());
}

// ---- records ----

void KestParser::takeRecords(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        m_record.push_back(bytes[i]);
        if (m_record.size() < kest::kDeviceRecordSize) continue;
        VideoFileInfo* f = m_fileList.GetFreeNote();
        kest::ReadDeviceRecord(m_record.data(), m_searchChannel, f);
        m_fileList.AddDataNote(f);
        ++m_searchCount;
        m_record.clear();
    }
}

int KestParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    const int code = kest::SearchTypeCode(fileType);
    if (code < 0) return 0;
    auto lock = m_session.lock();
    const vor::StopSignal& stop = lock.stop();
    endMediaThread();
    uint32_t key = 0;
    mediaConnect(&key, stop);
    {
        AlarmHold hold(*this, stop);
        if (sendCommand(kest::BuildSearch(channel, static_cast<uint32_t>(code), kest::SearchSeconds(start),
                                          kest::SearchSeconds(end), key),
                        stop))
            awaitReply(m_cmdSock.load(), kest::SEARCH, vor::RecvDeadline(), stop, kest::kSearchAnswerBody);
    }
    m_searchChannel = channel;
    m_searchCount = 0;
    const int fd = m_mediaSock.load();
    for (uint32_t number = 1;; ++number) {
        const auto req = kest::BuildDataRequest(number);
        m_mediaAwaited = true;
        if (sendMedia(req.data(), req.size(), stop) <= 0) {
            m_mediaAwaited = false;
            break;
        }
        uint8_t reply[kest::kDataRequestSize];
        if (vor::ReadExactly(fd, reply, sizeof reply, vor::RecvDeadline(), stop) != Read::Ok) break;
        m_mediaAwaited = false;
        const uint32_t count = uint32_t(reply[8]) | uint32_t(reply[9]) << 8 | uint32_t(reply[10]) << 16 |
                               uint32_t(reply[11]) << 24;
        if (count == 0) break;
        m_record.clear();  // a remainder of the previous data is ignored
        if (readData(fd, count, stop, &KestParser::takeRecords) != Read::Ok) {
            m_record.clear();
            return 0;
        }
    }
    m_record.clear();
    // A stop cut the wait for an answer: the stop lets the device take the request
    // and closes the media connection itself.
    if (m_mediaAwaited && stop.requested()) return m_searchCount;
    m_mediaAwaited = false;
    sendCommand(kest::BuildSearchEnd(), stop);
    closeMedia();
    return m_searchCount;
}

// ---- playback ----

void KestParser::endMediaThread() {
    if (m_mediaThread.joinable()) {
        m_mediaStop.request();
        m_mediaThread.join();
        m_mediaEnded = true;
    }
    m_mediaAwaited = false;  // its connection gives way to the new one
    {
        std::lock_guard<std::mutex> control(m_controlMutex);
        m_playbackOpen = false;
    }
    std::lock_guard<std::mutex> lock(m_seekMutex);
    m_seekPending = false;  // a seek in the old file is none in the new one
}

int KestParser::PlayVideoFile(VideoFileInfo file) {
    auto lock = m_session.lock();
    endMediaThread();
    m_live = false;
    m_mediaSeq = 0;
    m_prevTime = 0;
    m_elapsed = 0;
    m_timeBase = 0;
    m_media.clear();
    m_scanned = 0;
    m_file = file;
    m_file.pFileName = nullptr;  // the caller's text stays the caller's
    uint32_t key = 0;
    mediaConnect(&key, lock.stop());
    std::vector<uint8_t> reply;
    {
        AlarmHold hold(*this, lock.stop());
        if (sendCommand(kest::BuildOpenPlayback(m_file.VideoFileName, sizeof m_file.VideoFileName, key),
                        lock.stop())) {
            m_playbackName.asked();
            reply = awaitReply(m_cmdSock.load(), kest::PLAYBACK, vor::RecvDeadline(), lock.stop());
        }
    }
    // A stop that cut the wait reads the reply itself: it names the playback to stop.
    if (reply.empty() && lock.stop().requested()) return 0;
    const std::optional<uint16_t> playbackId = PlaybackIdOf(kest::ReadOpenPlaybackReply(reply));
    m_playbackName.answered(playbackId);
    if (!playbackId) return 0;
    m_playbackOpen = true;
    m_mediaStop.reset();
    if (!vor::StartThread(m_mediaThread, m_mediaEnded, [this] { PlaybackThread(); })) return 0;
    alarmListening(lock.stop());
    return 1;
}

int KestParser::PausePlayBack() { return controlPlayback(kest::CTRL_PAUSE, "Pause send %d\n", Statue_PAUSE); }

// A request of its own: the device takes the first Cmd 1 after a pause as the
// resume and answers only the requests after it.
int KestParser::ResumePlayBack() { return controlPlayback(kest::CTRL_DATA, "Resume send %d\n", Statue_PLAYING); }

int KestParser::controlPlayback(kest::ControlCmd control, const char* sentText, int status) {
    // Without the session lock: a pause goes out at once, not behind a search or
    // an open waiting on the device. Its own stop signal ends the send when a stop
    // begins, before the stop's body waits for m_controlMutex.
    const auto call = m_session.call();
    std::lock_guard<std::mutex> lock(m_controlMutex);
    // Only on a media connection that a playback bound: with none open (never
    // started, or stopped) there is nothing to pause or resume.
    if (!m_playbackOpen) return 1;
    const auto req = kest::BuildControl(++m_mediaSeq, control, 0);
    const int sent = sendMedia(req.data(), req.size(), call.stop());
    if (sent > 0) m_mediaAwaited = true;  // a stop lets the device take it first
    vor::Log(vor::LogLevel::Debug, sentText, sent);
    SetStatus(status);
    return 1;
}

int KestParser::SeekPlayBack(TimeInfo time) {
    std::lock_guard<std::mutex> lock(m_seekMutex);
    // Without a playback open it would stay pending for the next session (and
    // hold back a live stream's frames).
    if (!m_playbackOpen) return 1;
    m_seekTarget = time;
    m_seekPending = true;
    return 1;
}

// Sends one control request and reads its 16-byte answer. Answers to a pause that
// came late are passed over, so they cannot stand in for this request's answer.
std::optional<KestParser::Read> KestParser::requestControl(uint32_t cmd, uint32_t param, kest::Control* reply,
                                                          bool skipPauseAnswers) {
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        if (GetStatus() == Statue_PAUSE) return std::nullopt;
        const auto req = kest::BuildControl(++m_mediaSeq, cmd, param);
        m_mediaAwaited = true;
        if (sendMedia(req.data(), req.size(), m_mediaStop) <= 0) {
            m_mediaAwaited = false;
            return Read::Error;
        }
    }
    const int fd = m_mediaSock.load();
    for (int i = 0; i < 4; ++i) {
        uint8_t head[kest::kControlSize];
        const Read r = vor::ReadExactly(fd, head, sizeof head, vor::RecvDeadline(), m_mediaStop);
        if (r != Read::Ok) {
            if (r != Read::Stopped) m_mediaAwaited = false;  // no answer will come
            return r;
        }
        m_mediaAwaited = false;
        *reply = kest::ReadControl(head);
        if (!(skipPauseAnswers && reply->cmd == kest::CTRL_PAUSE && cmd != kest::CTRL_PAUSE)) return Read::Ok;
        const Read d = readData(fd, reply->dataLength, m_mediaStop, &KestParser::takeMedia);
        if (d != Read::Ok) return d;
    }
    return Read::Ok;
}

// The seek stays pending when a pause comes between its requests; it runs again
// after the resume.
std::optional<KestParser::Read> KestParser::doSeek() {
    kest::Control c;
    std::optional<Read> r = requestControl(kest::CTRL_LENGTH, 0, &c, true);
    if (r != Read::Ok) return r;
    const uint32_t length = c.param;
    vor::Log(vor::LogLevel::Debug, "time %d\n", static_cast<int>(length));
    if (c.dataLength) readData(m_mediaSock.load(), c.dataLength, m_mediaStop, nullptr);
    if (length == 0) {
        VOR_LOG_INFO("Kest: no file length, seek dropped");
        m_seekPending = false;
        return Read::Ok;
    }
    TimeInfo target;
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
        target = m_seekTarget;
    }
    const uint32_t percent = kest::SeekPercent(target, m_file.StartTime, length);
    r = requestControl(kest::CTRL_SEEK, percent, &c, true);
    if (!r) return r;
    m_timeBase = kest::SeekTimeBase(m_file.StartTime, percent, length);
    if (r == Read::Ok) {
        vor::Log(vor::LogLevel::Debug, "Seek Res Seq:%x,Cmd %x,Param %x\n", c.seq, c.cmd, c.param);
        if (c.dataLength) r = readData(m_mediaSock.load(), c.dataLength, m_mediaStop, nullptr);
    }
    clearLists(true);
    m_elapsed = 0;
    m_prevTime = 0;
    m_seekPending = false;
    return r;
}

void KestParser::PlaybackThread() {
    // Idle is time without a frame cut, as in live view; a pause does not count.
    // Answers without frames (the file's end) report -10 but the requests go on,
    // so a seek back still plays.
    auto lastFrame = Clock::now();
    uint64_t frames = m_framesCut.load();
    bool idleReported = false;
    while (!m_mediaStop.requested()) {
        if (GetStatus() == Statue_PAUSE) {
            lastFrame = Clock::now();
            idleReported = false;
            m_mediaStop.sleepMs(kPausedPollMs);
            continue;
        }
        if (m_seekPending.load()) {
            const std::optional<Read> r = doSeek();
            if (!r) continue;  // paused
            if (*r != Read::Ok) {
                failMedia(*r);
                break;
            }
        }
        kest::Control c;
        const std::optional<Read> r = requestControl(kest::CTRL_DATA, 0, &c, true);
        if (!r) continue;  // paused
        if (*r != Read::Ok) {
            failMedia(*r);
            break;
        }
        if (c.dataLength) {
            const Read d = readData(m_mediaSock.load(), c.dataLength, m_mediaStop, &KestParser::takeMedia);
            if (d == Read::Error || d == Read::Closed) {
                VOR_LOG_INFO("Media packet data error");
                failMedia(d);
                break;
            }
            if (d == Read::TimedOut) {
                failMedia(d);
                break;
            }
        }
        if (const uint64_t n = m_framesCut.load(); n != frames) {
            frames = n;
            lastFrame = Clock::now();
            idleReported = false;
        } else if (!idleReported && msSince(lastFrame) >= vor::Limits().recvMs.load()) {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            if (GetStatus() != Statue_PAUSE) {
                SetStatus(Statue_NODATA_ERROR);
                VOR_LOG_INFO("Kest: playback answers carry no frames");
            }
            idleReported = true;
        }
        m_mediaStop.sleepMs(kPlaybackCycleMs);
    }
    m_mediaEnded = true;
}

// ---- PTZ ----

int KestParser::DoPtzControl(int cmd, int data, int /*channel*/) {
    std::lock_guard<std::mutex> lock(m_ptzMutex);
    // Out only in the session open now: none is, nothing goes, then or later.
    const unsigned session = m_commands.session();
    if (session == 0) return 0;
    // Mapped when it goes out (one at a time), from the code of the last one that
    // went: a call the gate or a stop refuses leaves no code behind.
    // The send holds m_sendMutex, which an operation under the session lock and the
    // stop's body wait for: it waits on a call of its own, raised as a stop begins,
    // before the stop waits for the session lock (the owner's signal is raised only
    // in the stop's body).
    const bool started = m_ptz.start([this, cmd, data, session](const vor::StopSignal&) {
        const auto call = m_session.call();
        sendPtz(cmd, data, session, call.stop());
    });
    return started ? 1 : 0;
}
