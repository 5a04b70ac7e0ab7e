#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/Log.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitSliceMs = 50;
constexpr int kControlCycleMs = 300;
constexpr int kMediaCycleMs = 30;
constexpr int kIdleLimit = 200;
constexpr int kHeartbeatEvery = 5;
constexpr int kDeviceInfoEmptyPolls = 4;

// One read without waiting: bytes read, 0 when nothing is pending, -1 when the
// peer closed or the socket failed.
int readPending(int fd, uint8_t* out, size_t n) {
    const int w = SysWaitReadable(fd, 0);
    if (w <= 0) return w;
    const int r = SysRecv(fd, out, static_cast<int>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return r == 0 ? -1 : r;
}

}  // namespace

ZsxwParser::ZsxwParser() : m_demux(ps::CreatePsDemux(&m_videoList)) {}

ZsxwParser::~ZsxwParser() {
    StopStream();
    joinPtz(true);
}

// ---- helpers ----

void ZsxwParser::wake() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitCv.notify_all();
}

bool ZsxwParser::pause(int ms, bool session) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    auto cut = [&] { return session ? m_abort.load() : m_stop.load(); };
    return !m_waitCv.wait_for(lock, std::chrono::milliseconds(vor::ScaledMs(ms)), cut);
}

int ZsxwParser::sendControl(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_controlSock.load();
    if (fd < 0) return -1;
    return SysSend(fd, p, static_cast<int>(n));
}

void ZsxwParser::closeSockets() {
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        const int fd = m_controlSock.exchange(-1);
        if (fd >= 0) SysCloseSocket(fd);
    }
    const int fd = m_mediaSock.exchange(-1);
    if (fd >= 0) SysCloseSocket(fd);
}

void ZsxwParser::joinPtz(bool all) {
    std::lock_guard<std::mutex> lock(m_ptzMutex);
    for (auto it = m_ptzThreads.begin(); it != m_ptzThreads.end();) {
        if (all || it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = m_ptzThreads.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- session ----

int ZsxwParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    SysStrCpy(m_address, address ? address : "", sizeof m_address);
    m_port = port;
    SysStrCpy(m_user, user ? user : "", sizeof m_user);
    SysStrCpy(m_password, password ? password : "", sizeof m_password);
    m_channel = channel;
    m_streamType = streamType;
    StopStream();
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_stop = false;
    m_controlSock = SysSocketCreate();
    m_mediaSock = SysSocketCreate();
    SetStatus(Statue_READY);
    return m_controlSock.load() >= 0 && m_mediaSock.load() >= 0 ? 1 : 0;
}

int ZsxwParser::InitConnect(char* /*address*/, int /*port*/) {
    StopStream();
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_stop = false;
    m_controlSock = SysSocketCreate();
    SetStatus(Statue_READY);
    return m_controlSock.load() >= 0 ? 1 : 0;
}

int ZsxwParser::StartStream() {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    SetStatus(Statue_CONNECTING);
    const int ctrl = m_controlSock.load();
    if (ctrl < 0 || SysConnectServerCancel(ctrl, m_address, m_port, &m_abort) != 0) {
        // The connect closed the socket.
        int expected = ctrl;
        if (ctrl >= 0) m_controlSock.compare_exchange_strong(expected, -1);
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (LoginDevice() <= 0) {
        if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (OpenMediaStream() == 0) return 0;
    SetStatus(Statue_CONNECTED);
    // Every session walks its stream from the start.
    if (m_demux) ResetPsDemux(m_demux.get());
    m_controlEnded = false;
    try {
        m_controlThread = std::thread([this] { HeartbeatThread(); });
    } catch (const std::system_error& e) {
        m_controlEnded = true;
        vor::Log(vor::LogLevel::Error, "Create pthread error: %s\n", e.what());
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_stop = false;
    m_mediaEnded = false;
    try {
        m_mediaThread = std::thread([this] { MediaRecvThread(); });
    } catch (const std::system_error& e) {
        m_mediaEnded = true;
        m_stop = true;
        wake();
        vor::Log(vor::LogLevel::Error, "Create pthread error: %s\n", e.what());
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

void ZsxwParser::StopStream() {
    m_abort = true;
    wake();
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_abort = false;
    m_stop = true;
    wake();
    if (m_controlThread.joinable()) m_controlThread.join();
    m_controlEnded = true;
    if (m_mediaThread.joinable()) m_mediaThread.join();
    m_mediaEnded = true;
    // PTZ threads send on the control connection: they end (stop code sent) before it closes.
    joinPtz(true);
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

int ZsxwParser::LoginDevice() {
    const uint32_t number = zsxw::NumericPassword(m_password);
    const auto login = zsxw::BuildLogin(number);
    const int sent = sendControl(login.data(), login.size());
    if (sent <= 0) return sent;
    if (!pause(500, true)) return 0;
    // The reply is gathered until its 8 bytes are in, within the receive limit.
    uint8_t reply[zsxw::kLoginReplySize] = {};
    size_t have = 0;
    const int fd = m_controlSock.load();
    const auto deadline = Clock::now() + std::chrono::milliseconds(vor::Limits().recvMs.load());
    while (have < sizeof reply && !m_abort.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int w = SysWaitReadable(fd, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
        if (w < 0) return -1;
        if (w == 0) continue;
        const int r = SysRecv(fd, reply + have, static_cast<int>(sizeof reply - have), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (r <= 0) break;
        have += static_cast<size_t>(r);
    }
    if (have == 0) return 0;
    switch (zsxw::ReadLoginReply({reply, have})) {
    case zsxw::LoginReply::Accepted: break;
    case zsxw::LoginReply::WrongPassword:
        // A refusal stays a refusal, whatever the device sends after it.
        VOR_LOG_INFO("ZSXW: wrong password");
        SetStatus(Statue_PASSWORD_ERROR);
        return 0;
    default: return 0;
    }
    return GetDeviceInfo() > 0 ? 8 : 0;
}

int ZsxwParser::GetDeviceInfo() {
    const auto request = zsxw::BuildDeviceInfoRequest();
    const int sent = sendControl(request.data(), request.size());
    if (sent <= 0) return sent;
    zsxw::DeviceInfoReader reader;
    const int fd = m_controlSock.load();
    int empty = 0;
    while (!reader.complete()) {
        if (!pause(300, true)) return 0;
        uint8_t buf[zsxw::kDeviceInfoReplySize];
        const int r = readPending(fd, buf, reader.want());
        if (r < 0) return 0;
        if (r == 0) {
            if (++empty >= kDeviceInfoEmptyPolls) return 0;
            continue;
        }
        reader.input(buf, static_cast<size_t>(r));
    }
    m_deviceInfo = reader.info();
    return m_deviceInfo.MediaPort() != 0 && m_deviceInfo.ChannelCount() > 0 ? 1 : 0;
}

int ZsxwParser::OpenMediaStream() {
    const int fd = m_mediaSock.load();
    if (fd < 0 || SysConnectServerCancel(fd, m_address, m_deviceInfo.MediaPort(), &m_abort) != 0) {
        int expected = fd;
        if (fd >= 0) m_mediaSock.compare_exchange_strong(expected, -1);
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const auto request = zsxw::BuildMediaRequest(zsxw::NumericPassword(m_password), m_channel.load(),
                                                 m_deviceInfo.ChannelCount(), m_streamType);
    // The checksum is not logged: it gives the numeric password away.
    VOR_LOG_DEBUG("ZSXW: media request for channel %d", m_channel.load());
    if (SysSend(fd, request.data(), static_cast<int>(request.size())) < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

int ZsxwParser::SendHeartbeat() {
    uint8_t packet[8];
    const size_t n = zsxw::BuildHeartbeat(m_firstHeartbeat.exchange(false), packet);
    return sendControl(packet, n);
}

// ---- threads ----

void ZsxwParser::HeartbeatThread() {
    int idle = 0, beats = 0;
    const int fd = m_controlSock.load();
    std::vector<uint8_t> buf(zsxw::kMediaChunk);
    while (!m_stop.load()) {
        if (!pause(kControlCycleMs, false)) break;
        const int r = SysRecvPoll(fd, buf.data(), static_cast<int>(buf.size()));
        if (r < 0) break;
        if (r > 0) idle = 0;
        if (idle > kIdleLimit) {
            VOR_LOG_INFO("ZSXW: no control data");
            SetStatus(Statue_NODATA_ERROR);
            m_stop = true;
            wake();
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
    while (!m_stop.load()) {
        // A cycle waits for data up to 30 ms instead of sleeping it out, so a
        // stream faster than one read per cycle is not held back.
        const int w = SysWaitReadable(fd, vor::ScaledMs(kMediaCycleMs));
        int r = 0;
        if (w < 0) {
            r = -1;
        } else if (w > 0) {
            r = SysRecv(fd, buf.data(), static_cast<int>(buf.size()), 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) r = 0;
            // An orderly close reads as no data; the cycle still takes its time.
            if (r == 0 && !pause(kMediaCycleMs, false)) break;
        }
        if (r < 0) {
            VOR_LOG_INFO("ZSXW: media connection failed");
            SetStatus(Statue_NET_ERROR);
            break;
        }
        if (r > 0) {
            if (m_stop.load()) break;
            if (OnMediaData(buf.data(), static_cast<size_t>(r)) > 0) {
                idle = 0;
                cycleStart = Clock::now();
            }
        }
        if (idle > kIdleLimit) {
            VOR_LOG_INFO("ZSXW: no media data");
            SetStatus(Statue_NODATA_ERROR);
            m_stop = true;
            wake();
            break;
        }
        // A read that came before the cycle's 30 ms were up does not end the cycle.
        const auto now = Clock::now();
        if (r == 0 || now - cycleStart >= cycle) {
            ++idle;
            cycleStart = now;
        }
    }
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
    joinPtz(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int channel = m_channel.load();
    std::lock_guard<std::mutex> lock(m_ptzMutex);
    try {
        m_ptzThreads.push_back({std::thread([this, code, channel, done] {
                                    PtzControlThread(static_cast<uint8_t>(code), channel);
                                    *done = true;
                                }),
                                done});
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

void ZsxwParser::PtzControlThread(uint8_t code, int channel) {
    auto packet = zsxw::BuildPtz(code, channel);
    sendControl(packet.data(), packet.size());
    // A stop of the session cuts the wait short; the stop code still goes out.
    pause(300, false);
    packet[1] = zsxw::kPtzStop;
    sendControl(packet.data(), packet.size());
}
