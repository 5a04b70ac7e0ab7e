#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/Log.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr size_t kAddressMax = 255;  // the longest device address kept

using Clock = std::chrono::steady_clock;
constexpr int kLoginReplyPauseMs = 500;  // the login reply is read after this
constexpr int kDeviceInfoPollMs = 300;   // the device-information reply is polled at this pace
constexpr int kControlCycleMs = 300;     // the control (heartbeat) thread's cycle
constexpr int kMediaCycleMs = 30;        // the media thread's cycle
constexpr int kPtzStopDelayMs = 300;     // a PTZ command's stop code follows it after this
constexpr int kIdleLimit = 200;
constexpr int kHeartbeatEvery = 5;
constexpr int kDeviceInfoEmptyPolls = 4;
constexpr const char* kThreadFailed = "Create pthread error: %s\n";

}  // namespace

ZsxwParser::ZsxwParser() : m_demux(ps::CreatePsDemux(&m_videoList)) {}

ZsxwParser::~ZsxwParser() {
    m_session.close([&](const vor::StopWindow& w) { stopLocked(w); });
}

// ---- helpers ----

int ZsxwParser::sendControl(const uint8_t* p, size_t n, const vor::StopSignal& cut) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return vor::SendWithin(m_controlSock.load(), p, n, cut);
}

bool ZsxwParser::sendPtz(const PtzPacket& packet, unsigned session, const vor::StopSignal& cut) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_controlSock.load();
    if (!m_commands.admits(session) || vor::SendWithin(fd, packet.data(), packet.size(), cut) <= 0) return false;
    std::optional<PtzPacket> owes;
    if (packet[1] != zsxw::kPtzStop) {
        owes = packet;
        (*owes)[1] = zsxw::kPtzStop;
    }
    m_commands.sent(owes);
    return true;
}

void ZsxwParser::closeSockets() {
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        vor::CloseSignedOff(m_controlSock.exchange(-1));  // a camera's stop form reaches the device
    }
    const int fd = m_mediaSock.exchange(-1);
    if (fd >= 0) SysCloseSocket(fd);
}

// ---- session ----

int ZsxwParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); }, [&] {
        m_host.set(address ? std::string(address, strnlen(address, kAddressMax)) : std::string());
        m_port = port;
        SysStrCpy(m_user, user ? user : "", sizeof m_user);
        SysStrCpy(m_password, password ? password : "", sizeof m_password);
        m_channel = channel;
        m_streamType = streamType;
        m_stop.reset();
        m_controlSock = SysSocketCreate();
        m_mediaSock = SysSocketCreate();
        SetStatus(Statue_READY);
        return m_controlSock.load() >= 0 && m_mediaSock.load() >= 0 ? 1 : 0;
    });
}

int ZsxwParser::InitConnect(char* /*address*/, int /*port*/) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); }, [&] {
        m_stop.reset();
        return openSocket(m_controlSock, Statue_READY);
    });
}

int ZsxwParser::StartStream() {
    auto lock = m_session.lock();
    // A session whose threads are still there is stopped (Prepare, StopStream)
    // first: a connect over its control connection would close that socket under
    // the heartbeat thread, which would read on whatever took its number next.
    if (m_controlThread.joinable() || m_mediaThread.joinable()) return 0;
    SetStatus(Statue_CONNECTING);
    const int ctrl = m_controlSock.load();
    if (ctrl < 0 || m_host.connect(ctrl, m_port, lock.stop()) != 0) {
        // The connect closed the socket.
        int expected = ctrl;
        if (ctrl >= 0) m_controlSock.compare_exchange_strong(expected, -1);
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (LoginDevice(lock.stop()) <= 0) {
        if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (OpenMediaStream(lock.stop()) == 0) return 0;
    SetStatus(Statue_CONNECTED);
    {
        std::lock_guard<std::mutex> send(m_sendMutex);
        m_commands.open();
    }
    // Every session walks its stream from the start.
    if (m_demux) ResetPsDemux(m_demux.get());
    if (!vor::StartThread(m_controlThread, m_controlEnded, [this] { HeartbeatThread(); }, kThreadFailed)) {
        m_mediaAwaited = false;
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_stop.reset();
    if (!vor::StartThread(m_mediaThread, m_mediaEnded, [this] { MediaRecvThread(); }, kThreadFailed)) {
        m_mediaAwaited = false;
        m_stop.request();
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

void ZsxwParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { stopLocked(w); });
}

// The courtesies of a stop: the device takes a media request that went out
// before the control connection, which holds its login, closes; the camera a
// cut command left moving stops.
void ZsxwParser::stopLocked(const vor::StopWindow& w) {
    m_ptz.close();  // no command starts; one in its hold or its send ends now
    awaitMediaRequest(w);
    endThreads();
    sendOwedStop(w);
    endSession();
}

void ZsxwParser::awaitMediaRequest(const vor::StopWindow& w) {
    vor::AwaitWithin(w, [&] { return !m_mediaAwaited.load(); });
    m_mediaAwaited = false;
}

void ZsxwParser::endThreads() {
    m_stop.request();
    if (m_controlThread.joinable()) m_controlThread.join();
    m_controlEnded = true;
    if (m_mediaThread.joinable()) m_mediaThread.join();
    m_mediaEnded = true;
    m_ptz.stop();
}

void ZsxwParser::sendOwedStop(const vor::StopWindow& w) {
    std::lock_guard<std::mutex> send(m_sendMutex);
    m_commands.closeAndSendOwed(m_controlSock.load(), w);
}

void ZsxwParser::endSession() {
    closeSockets();
    ClearAllList();
}

int ZsxwParser::ClearAllList() {
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    m_alarmList.ClearDataNote();
    m_firstHeartbeat = true;
    return 0;
}

int ZsxwParser::LoginDevice(const vor::StopSignal& stop) {
    const uint32_t number = zsxw::NumericPassword(m_password);
    const auto login = zsxw::BuildLogin(number);
    const int sent = sendControl(login.data(), login.size(), stop);
    if (sent <= 0) return sent;
    if (!stop.sleepMs(kLoginReplyPauseMs)) return 0;
    // The reply is gathered until its 8 bytes are in, within the receive limit;
    // what came before a close, a failure or the limit is judged as it is.
    uint8_t reply[zsxw::kLoginReplySize] = {};
    size_t have = 0;
    const vor::ReadResult got =
        vor::ReadExactly(m_controlSock.load(), reply, sizeof reply, vor::RecvDeadline(), stop, &have);
    if (have == 0) return got == vor::ReadResult::Error ? -1 : 0;
    switch (zsxw::ReadLoginReply({reply, have})) {
    case zsxw::LoginReply::Accepted: break;
    case zsxw::LoginReply::WrongPassword:
        // A refusal stays a refusal, whatever the device sends after it.
        VOR_LOG_INFO("ZSXW: wrong password");
        SetStatus(Statue_PASSWORD_ERROR);
        return 0;
    default: return 0;
    }
    return GetDeviceInfo(stop) > 0 ? 8 : 0;
}

int ZsxwParser::GetDeviceInfo(const vor::StopSignal& stop) {
    const auto request = zsxw::BuildDeviceInfoRequest();
    const int sent = sendControl(request.data(), request.size(), stop);
    if (sent <= 0) return sent;
    zsxw::DeviceInfoReader reader;
    const int fd = m_controlSock.load();
    int empty = 0;
    // One receive limit for the whole wait, whatever the reads bring: bytes that
    // do not begin the reply are thrown away a read at a time, and a device that
    // sends them would otherwise hold the start without end.
    const vor::Deadline until = vor::RecvDeadline();
    while (!reader.complete()) {
        if (Clock::now() >= until) {
            VOR_LOG_INFO("ZSXW: no device information within the receive limit");
            return 0;
        }
        if (!stop.sleepUntil(std::min(vor::CadenceDeadline(kDeviceInfoPollMs), until))) return 0;
        // One read of what is there, without waiting.
        uint8_t buf[zsxw::kDeviceInfoReplySize];
        size_t n = 0;
        const vor::ReadResult r = vor::ReadSome(fd, buf, reader.want(), Clock::now(), stop, &n);
        if (r == vor::ReadResult::TimedOut) {
            if (++empty >= kDeviceInfoEmptyPolls) return 0;
            continue;
        }
        if (r != vor::ReadResult::Ok) return 0;  // closed, failed or stopped
        reader.input(buf, n);
    }
    m_deviceInfo = reader.info();
    return m_deviceInfo.MediaPort() != 0 && m_deviceInfo.ChannelCount() > 0 ? 1 : 0;
}

int ZsxwParser::OpenMediaStream(const vor::StopSignal& stop) {
    const int fd = m_mediaSock.load();
    if (fd < 0 || m_host.connect(fd, m_deviceInfo.MediaPort(), stop) != 0) {
        int expected = fd;
        if (fd >= 0) m_mediaSock.compare_exchange_strong(expected, -1);
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const auto request = zsxw::BuildMediaRequest(zsxw::NumericPassword(m_password), m_channel.load(),
                                                 m_deviceInfo.ChannelCount(), m_streamType);
    // The checksum is not logged: it gives the numeric password away.
    VOR_LOG_DEBUG("ZSXW: media request for channel %d", m_channel.load());
    if (vor::SendAll(fd, request.data(), request.size(), vor::SendDeadline(), stop) != vor::ReadResult::Ok) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_mediaAwaited = true;
    return 1;
}

int ZsxwParser::SendHeartbeat() {
    uint8_t packet[8];
    const size_t n = zsxw::BuildHeartbeat(m_firstHeartbeat.exchange(false), packet);
    return sendControl(packet, n, m_stop);
}

// ---- threads ----

void ZsxwParser::HeartbeatThread() {
    int idle = 0, beats = 0;
    const int fd = m_controlSock.load();
    std::vector<uint8_t> buf(zsxw::kMediaChunk);
    while (!m_stop.requested()) {
        if (!m_stop.sleepMs(kControlCycleMs)) break;
        const int r = SysRecvPoll(fd, buf.data(), static_cast<int>(buf.size()));
        if (r < 0) break;
        if (r > 0) idle = 0;
        if (idle > kIdleLimit) {
            VOR_LOG_INFO("ZSXW: no control data");
            SetStatus(Statue_NODATA_ERROR);
            m_stop.request();
            break;
        }
        if (beats > kHeartbeatEvery) {
            SendHeartbeat();
            VOR_LOG_DEBUG("发送心跳");
            beats = 0;
        }
        ++beats;
        ++idle;
    }
    m_controlEnded = true;
}

void ZsxwParser::MediaRecvThread() {
    // The idle count runs in cycles of 30 ms and only pictures reset it: bytes
    // that never complete one (junk, a stream the walk cannot follow) run it out
    // as silence does.
    const auto cycle = std::chrono::milliseconds(vor::ScaledMs(kMediaCycleMs));
    auto cycleStart = Clock::now();
    int idle = 0;
    const int fd = m_mediaSock.load();
    std::vector<uint8_t> buf(zsxw::kMediaChunk);
    while (!m_stop.requested()) {
        // A cycle waits for data up to 30 ms instead of sleeping it out, so a
        // stream faster than one read per cycle is not held back.
        size_t got = 0;
        const vor::ReadResult w =
            vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kMediaCycleMs), m_stop, &got);
        if (w == vor::ReadResult::Stopped) break;
        // An orderly close reads as no data; the cycle still takes its time.
        if (w == vor::ReadResult::Closed && !m_stop.sleepMs(kMediaCycleMs)) break;
        const int r = static_cast<int>(got);
        if (w == vor::ReadResult::Error) {
            VOR_LOG_INFO("ZSXW: media connection failed");
            SetStatus(Statue_NET_ERROR);
            break;
        }
        if (r > 0) {
            m_mediaAwaited = false;
            if (m_stop.requested()) break;
            if (OnMediaData(buf.data(), static_cast<size_t>(r)) > 0) {
                idle = 0;
                cycleStart = Clock::now();
            }
        }
        if (idle > kIdleLimit) {
            VOR_LOG_INFO("ZSXW: no media data");
            SetStatus(Statue_NODATA_ERROR);
            m_stop.request();
            break;
        }
        // A read that came before the cycle's 30 ms were up does not end the cycle.
        const auto now = Clock::now();
        if (r == 0 || now - cycleStart >= cycle) {
            ++idle;
            cycleStart = now;
        }
    }
    m_mediaAwaited = false;  // nothing more will come for a stop to wait for
    m_mediaEnded = true;
}

uint64_t ZsxwParser::OnMediaData(const uint8_t* bytes, size_t length) {
    // A connection already reported dead stays so: the page restarts the tile on it.
    for (int st = m_status.load(); st != Statue_NODATA_ERROR && st != Statue_NET_ERROR;)
        if (m_status.compare_exchange_weak(st, Statue_PLAYING)) break;
    if (!m_demux) return 0;
    const uint64_t before = m_demux->videoFrames;
    ps::InputPsData(m_demux.get(), bytes, length);
    return m_demux->videoFrames - before;
}

// ---- PTZ ----

int ZsxwParser::DoPtzControl(int cmd, int /*data*/, int /*channel*/) {
    const int code = zsxw::PtzDeviceCode(cmd);
    if (code < 0) {
        VOR_LOG_DEBUG("ZSXW: PTZ command %d has no device code", cmd);
        return 0;
    }
    const int channel = m_channel.load();
    const unsigned session = m_commands.session();
    // Without a session no command goes out, and none waits for the next one.
    if (session == 0) return 0;
    return m_ptz.start([this, code, channel, session](const vor::StopSignal& stop) {
        PtzControlThread(static_cast<uint8_t>(code), channel, session, stop);
    }) ? 1 : 0;
}

void ZsxwParser::PtzControlThread(uint8_t code, int channel, unsigned session, const vor::StopSignal& stop) {
    PtzPacket packet = zsxw::BuildPtz(code, channel);
    if (!sendPtz(packet, session, stop)) return;
    // A stop cuts the hold short and sends the stop code itself.
    if (!stop.sleepMs(kPtzStopDelayMs)) return;
    packet[1] = zsxw::kPtzStop;
    sendPtz(packet, session, stop);
}
