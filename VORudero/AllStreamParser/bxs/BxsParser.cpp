#include "VORudero/AllStreamParser/bxs/BxsParser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VORudero/AllStreamParser/common/DeviceIdLookup.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr int kRecvChunk = 131072;
constexpr int kCycleMs = 30;     // the receive thread's pause; each empty cycle adds 1 ms to it
constexpr int kIdleLimit = 200;  // cycles without a frame before the stream times out
constexpr size_t kMaxText = 63;
constexpr int kRelayLookupFailed = -7;
constexpr int kRelayNotFound = -4;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string cutText(const char* s, size_t max) {
    std::string t = s ? s : "";
    if (t.size() > max) t.resize(max);
    return t;
}

}  // namespace

BxsParser::~BxsParser() {
    // Stops a session its owner left running, so the thread never outlives the
    // object, and closes a login the add-device check left open.
    m_session.close([this](const vor::StopWindow&) { stopLocked(); });
}

void BxsParser::closeLogin() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_loggedIn = false;
    const int fd = m_loginSocket.exchange(-1);
    if (fd >= 0) SysCloseSocket(fd);
}

bool BxsParser::sendPacket(const uint8_t* p, size_t n, const vor::StopSignal& stop, bool login) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_loginSocket.load();
    if (!login && !m_loggedIn) return false;
    return vor::SendWithin(fd, p, n, stop) > 0;
}

int BxsParser::Prepare(char* address, int /*port*/, char* user, char* password, int channel, int /*streamType*/) {
    auto lock = m_session.lock();
    const std::string a = address ? address : "";
    m_servers.set(a);  // a new session: the servers' names are looked up anew
    const size_t colon = a.find(':');
    const std::string host = lower(a.substr(0, colon));
    const std::string relay = lower(vor::ProtocolSetting(vor::kBxsRelayHostName));
    if (!relay.empty() && host == relay) {
        m_relayPort = vor::ProtocolSettingInt(vor::kBxsRegistrationPort, bxs::kRelayPort);
        m_deviceId = colon == std::string::npos ? std::string() : a.substr(colon + 1, bxs::kDeviceIdMax);
    } else {
        m_relayPort = 0;
        m_deviceId.clear();
    }
    m_user = cutText(user, kMaxText);
    m_password = cutText(password, kMaxText);
    m_channel = channel;
    m_status = Statue_CONNECTING;
    return 1;
}

int BxsParser::StartStream() {
    auto lock = m_session.lock();
    if (m_coreThread.joinable()) {
        // A start over a running session ends that one first.
        m_stop.request();
        m_coreThread.join();
    }
    if (m_relayPort > 0 && QueryRelay(lock.stop()) < 0) {
        m_status = Statue_CONNECT_FAIL;
        return -1;
    }
    if (login(lock.stop()) < 0) return -1;  // no connection to the login server: status 3
    if (m_loginRefused) {
        // Too many users or a refused password: no stream is asked for.
        closeLogin();
        return -1;
    }
    const int sent = SendStartRequest(lock.stop());
    if (sent < 0) {
        m_status = Statue_CONNECT_FAIL;
        return sent;
    }
    // A new connection's bytes: nothing left of the last one's belongs with them.
    m_assembly.clear();
    m_skip = 0;
    m_resync = false;
    m_stop.reset();
    m_threadEnded = false;
    m_coreThread = std::thread([this] { CoreThread(); });
    return 1;
}

int BxsParser::QueryRelay(const vor::StopSignal& stop) {
    m_status = Statue_CONNECTING;
    vor::DeviceIdLookupOptions o;
    o.host = vor::ProtocolSetting(vor::kBxsRegistrationHost);
    o.port = m_relayPort;
    o.unreachableStatus = kRelayLookupFailed;
    o.notFoundStatus = kRelayNotFound;
    o.stop = &stop;
    o.session = &m_servers;
    char address[vor::kResolvedAddressSize];
    int port = 0;
    const int r = vor::LookupDeviceId(this, m_deviceId.c_str(), address, &port, o);
    if (r == 1) return 1;
    if (r < 0) return kRelayLookupFailed;
    if (m_status.load() == kRelayNotFound) return kRelayNotFound;
    // Nothing sent or no answer: the device's presence is unknown, so the start ends.
    VOR_LOG_WARN("BXS: the registration server did not answer the lookup");
    return -1;
}

int BxsParser::DoLogin() {
    // A new login connection replaces the session's: the session ends first, so
    // its receive thread reads nothing of the new connection.
    return m_session.restart([this](const vor::StopWindow&) { stopLocked(); },
                             [this](const vor::SessionFrame::Held& lock) { return login(lock.stop()); });
}

int BxsParser::login(const vor::StopSignal& stop) {
    closeLogin();
    m_loginRefused = false;
    const std::string host = vor::ProtocolSetting(vor::kBxsLoginHost);
    const int port = vor::ProtocolSettingInt(vor::kBxsLoginPort, bxs::kLoginPort);
    if (host.empty()) {
        VOR_LOG_WARN("BXS: no login server configured (setting %s)", vor::kBxsLoginHost);
        m_status = Statue_CONNECT_FAIL;
        return -1;
    }
    const int fd = SysSocketCreateByType(1, 0);
    if (fd < 0 || m_servers.connect(fd, host, port, stop) != 0) {
        m_status = Statue_CONNECT_FAIL;
        return -1;
    }
    m_loginSocket = fd;
    const auto request = bxs::BuildLogin(m_user, m_password);
    if (!sendPacket(request.data(), request.size(), stop, true)) return 0;
    // The 20-byte reply, gathered within the receive limit.
    uint8_t reply[bxs::kHeaderSize] = {};
    size_t got = 0;
    vor::ReadExactly(fd, reply, sizeof reply, vor::RecvDeadline(), stop, &got);
    if (got == 0) return 0;  // a part of it is read as far as it goes
    const bxs::LoginReply r = bxs::ReadLoginReply({reply, got});
    if (r.word0 == bxs::kTooManyUsers) {
        m_status = Statue_MAX_USER;
        m_loginRefused = true;
    }
    if (r.word1 == bxs::kRefused) {
        m_status = Statue_PASSWORD_ERROR;
        m_loginRefused = true;
    }
    m_streamMode = static_cast<int>(r.streamMode);
    std::lock_guard<std::mutex> sending(m_sendMutex);
    m_loggedIn = true;
    return 1;
}

int BxsParser::SendStartRequest(const vor::StopSignal& stop) {
    const auto request = bxs::BuildStartRequest(m_streamMode.load(), m_channel);
    return sendPacket(request.data(), request.size(), stop) ? 0 : -1;
}

void BxsParser::StopStream() {
    // No message ends a session: it ends with its connection.
    m_session.stop([this](const vor::StopWindow&) { stopLocked(); });
}

void BxsParser::stopLocked() {
    m_stop.request();
    if (m_coreThread.joinable()) m_coreThread.join();
    closeLogin();
}

void BxsParser::CoreThread() {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecvChunk]);
    // While frames are due, only frames cut reset the idle count: bytes that never
    // make one (a stream out of step, junk) end in -10 as silence does. A refused
    // session keeps reading while bytes come.
    int empty = 0;
    uint64_t frames = m_framesCut;
    while (!m_stop.requested()) {
        const int n = SysRecvPoll(m_loginSocket.load(), buf.get(), kRecvChunk);
        if (n < 0) {
            VOR_LOG_WARN("CoreThread recv:%d", n);
            m_status = Statue_NET_ERROR;
            break;
        }
        if (n > 0) InputData(buf.get(), static_cast<size_t>(n));
        const int st = m_status.load();
        const bool framesDue = st == Statue_PLAYING || st == Statue_CONNECTING;
        if (m_framesCut != frames || (n > 0 && !framesDue)) {
            frames = m_framesCut;
            empty = 0;
        } else {
            ++empty;
        }
        if (empty > kIdleLimit) {
            VOR_LOG_WARN("checkDataindex:%d", empty);
            m_status = Statue_NODATA_ERROR;
            break;
        }
        if (!m_stop.sleepMs(kCycleMs + empty)) break;
    }
    m_threadEnded = true;
}

int BxsParser::InputData(const uint8_t* bytes, size_t count) {
    VOR_LOG_DEBUG("InputData size is:%zu, total:%zu", count, m_assembly.size());
    size_t taken = 0;
    while (taken < count) {
        if (m_skip > 0) {
            const size_t drop = static_cast<size_t>(std::min<uint64_t>(m_skip, count - taken));
            m_skip -= drop;
            taken += drop;
            continue;
        }
        // Packets are bounded well below the buffer, so cutting always makes room.
        const size_t n = m_assembly.appendSome(bytes + taken, count - taken);
        if (n == 0) return -1;
        taken += n;
        for (;;) {
            if (m_resync) {
                const auto v = m_assembly.view();
                const size_t skip = bxs::FindMediaHead(v);
                const bool found = skip + bxs::kMediaHeadLookahead <= v.size();
                m_assembly.consume(skip);
                if (!found) break;
                m_resync = false;
            }
            const bxs::Cut cut = bxs::CutPacket(m_assembly.view());
            if (cut.kind == bxs::Cut::NeedMore) break;
            if (cut.kind == bxs::Cut::Lost) {
                // No frame has that length: sync is lost. Go on at the next media
                // head instead of waiting for or skipping that many bytes.
                VOR_LOG_WARN("BXS: media packet of %llu bytes announced, on to the next media packet",
                             static_cast<unsigned long long>(cut.length));
                m_assembly.consume(1);
                m_resync = true;
                continue;
            }
            if (cut.kind == bxs::Cut::Skip) {
                VOR_LOG_DEBUG("BXS: %llu bytes dropped", static_cast<unsigned long long>(cut.length));
                const size_t held = static_cast<size_t>(std::min<uint64_t>(cut.length, m_assembly.size()));
                m_assembly.consume(held);
                m_skip = cut.length - held;
                if (m_skip > 0) break;
                continue;
            }
            const size_t total = static_cast<size_t>(cut.length);
            VOR_LOG_DEBUG("get a package:%zu bytes", total);
            if (total > bxs::kHeaderSize) HandleMedia(m_assembly.data(), total);
            m_assembly.consume(total);
        }
    }
    return 0;
}

void BxsParser::addFrame(std::span<const uint8_t> data, bool key) {
    FrameInfo* r = m_videoList.GetFreeNote();
    std::memset(r, 0, sizeof *r);
    r->pContent = static_cast<char*>(std::malloc(data.size()));
    std::memcpy(r->pContent, data.data(), data.size());
    r->nLength = static_cast<uint32_t>(data.size());
    r->nCodecType = CODEC_H264;
    r->nFrameType = key ? 1 : 0;
    m_videoList.AddDataNote(r);
    ++m_framesCut;
}

void BxsParser::HandleMedia(const uint8_t* packet, size_t total) {
    // The cutter has checked the kind and bounded the data length.
    const bxs::MediaHeader h = bxs::ReadMediaHeader(packet + bxs::kHeaderSize);
    m_status = Statue_PLAYING;
    if (h.channel != static_cast<uint32_t>(m_channel)) return;
    const std::span<const uint8_t> data(packet + bxs::kHeaderSize + bxs::kMediaHeaderSize,
                                        total - bxs::kHeaderSize - bxs::kMediaHeaderSize);
    if (!h.severalFrames()) {
        if (h.kind == 'V' && !data.empty()) addFrame(data, h.frameType == 1);
        return;
    }
    bxs::ForEachFrame(data, h.frameCount, [this](const bxs::Frame& f) { addFrame(f.data, f.key); });
}

int BxsParser::DoPtzControl(int cmd, int /*data*/, int channel) {
    const int code = bxs::PtzCode(cmd);
    if (code < 0) return -1;
    // One send on the caller's thread, nothing that could pile up; it goes only on
    // a logged-in session, and a stop cuts it. Without the session lock: the send
    // lock orders it with the login connection's other messages, and a command
    // waits behind no start's login.
    const auto call = m_session.call();
    SendPtz(static_cast<uint32_t>(code), channel, call.stop());
    // The caller does not read the result.
    return -1;
}

int BxsParser::SendPtz(uint32_t code, int channel, const vor::StopSignal& stop) {
    if (m_streamMode.load() != bxs::kStreamModeParams) return -1;
    const auto packet = bxs::BuildPtz(code, channel);
    return sendPacket(packet.data(), packet.size(), stop) ? 0 : -1;
}
