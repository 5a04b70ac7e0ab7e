#include "VORudero/AllStreamParser/owsp/OwspParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "base/IdleCount.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr int kRecvCycleMs = 25;     // the receive thread's cycle
constexpr size_t kDrainChunk = 64 * 1024;  // one receive once data is there
constexpr int kIdleLimit = 400;      // cycles without a frame before the stream times out
constexpr int kPtzStopDelayMs = 200; // DoPtzControl's stop packet follows its command after this
constexpr int kMorePiecesMs = 200;   // a reply's further pieces follow within this

// A copy of the payload for a frame record; null when memory runs out.
char* copyPayload(const uint8_t* p, size_t n) {
    char* c = static_cast<char*>(std::malloc(n ? n : 1));
    if (c && n) std::memcpy(c, p, n);
    return c;
}

}  // namespace

OwspParser::OwspParser() = default;

OwspParser::~OwspParser() {
    m_session.close([&](const vor::StopWindow& w) { stopLocked(w); });
}

// ---- session ----

int OwspParser::InitConnect(char* address, int port) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); }, [&] {
        keepInitTarget(address, port);
        m_stop.reset();
        return openSocket(m_sock, Statue_CONNECTING);
    });
}

int OwspParser::Prepare(char* address, int port, char* user, char* password, int channel, int /*streamType*/) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); },
                             [&] { return prepareLocked(address, port, user, password, channel); });
}

int OwspParser::prepareLocked(char* address, int port, char* user, char* password, int channel) {
    std::string addr = address ? address : "";
    // A web address given for the device: the host follows the scheme.
    const size_t scheme = addr.find("http://");
    if (scheme != std::string::npos) addr.erase(0, scheme + 7);
    {
        std::lock_guard<std::mutex> text(m_textMutex);
        m_address = addr;
    }
    m_port = port;
    m_user = user ? user : "";
    m_password = password ? password : "";
    m_channel = channel;
    m_prevChannel = channel;
    m_stop.reset();
    return openSocket(m_sock, Statue_CONNECTING);
}

int OwspParser::StartStream() {
    auto lock = m_session.lock();
    SetStatus(Statue_CONNECTING);
    if (m_recvThread.joinable()) {  // a session that ended by itself
        m_stop.request();
        m_recvThread.join();
    }
    const int fd = m_sock.load();
    if (fd < 0 || lock.stop().requested()) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    // The login item holds 31 characters of user name and 15 of password: longer
    // ones would be cut and sent as different credentials.
    owsp::LoginPacket login;
    if (!owsp::BuildLogin(m_user, m_password, m_channel.load(), &login)) {
        VOR_LOG_WARN("OWSP: user name or password too long for the login");
        SetStatus(Statue_LOGIN_FAIL);
        return 0;
    }

    std::string target = Address();
    const std::string httpDomain = vor::ProtocolSetting(vor::kOwspHttpDdnsDomain);
    const std::string queryDomain = vor::ProtocolSetting(vor::kOwspQueryDdnsDomain);
    int looked = 1;
    bool lookedUp = false;
    if (!httpDomain.empty() && target.find(httpDomain) != std::string::npos) {
        lookedUp = true;
        looked = resolveByHttp(target.c_str(), lock.stop());
    } else if (!queryDomain.empty() && target.find(queryDomain) != std::string::npos) {
        lookedUp = true;
        looked = resolveByQuery(target.c_str(), lock.stop());
    }
    if (looked <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (lookedUp) target = ResolvedAddress();

    if (connectTo(fd, target, m_port, lock.stop()) != 0) {
        {
            std::lock_guard<std::mutex> send(m_sendMutex);
            m_sock = -1;  // closed by the failed connect
        }
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (sendPacket(login.data(), login.size(), lock.stop()) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    SetStatus(Statue_CONNECTED);
    m_stop.reset();
    {
        std::lock_guard<std::mutex> send(m_sendMutex);
        m_commands.open();
    }
    m_ptz.open();
    m_switch.open();
    if (!vor::StartThread(m_recvThread, m_recvEnded, [this] { RecvThread(); })) {
        m_stop.request();
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

void OwspParser::RecvThread() {
    // Waits up to one cycle for data and then drains what is there: a fixed sleep
    // per small read would cap a stream near 400 KB/s and let latency grow.
    std::vector<uint8_t> buf(kDrainChunk, 0);
    const int fd = m_sock.load();
    // While frames are due, only frames cut reset the idle count: bytes that never
    // make one (a stream out of step, junk) end in -10 as silence does. A refused
    // session (-2, -13, -14) queues none and keeps reading while bytes come.
    vor::IdleCount idle(kRecvCycleMs);
    uint64_t frames = m_framesCut;
    while (!m_stop.requested()) {
        size_t got = 0;
        const vor::ReadResult r =
            vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kRecvCycleMs), m_stop, &got);
        if (r == vor::ReadResult::Stopped) break;
        const int n = static_cast<int>(got);
        if (r == vor::ReadResult::Closed || r == vor::ReadResult::Error) {
            VOR_LOG_WARN("OWSP: receive failed");
            SetStatus(Statue_NET_ERROR);
            closeSession();
            break;
        }
        if (n > 0) InputData(buf.data(), n);
        const int st = GetStatus();
        const bool framesDue = st == Statue_PLAYING || st == Statue_CONNECTED || st == Statue_BUFFER_OVERFLOW;
        if (m_framesCut != frames || (n > 0 && !framesDue)) {
            frames = m_framesCut;
            idle.reset();
        }
        idle.pass(true);
        if (idle.cycles() > kIdleLimit) {
            int s = GetStatus();
            if (s == Statue_PLAYING || s == Statue_CONNECTED || s == Statue_BUFFER_OVERFLOW)
                m_status.compare_exchange_strong(s, Statue_NODATA_ERROR);
            VOR_LOG_WARN("OWSP: no frame, the stream timed out");
            m_stop.request();
            break;
        }
        if (GetStatus() == Statue_NET_ERROR) {  // a login result ends the session
            closeSession();
            break;
        }
    }
    m_recvEnded = true;
}

void OwspParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { stopLocked(w); });
}

// The one courtesy message of a stop: the stop form a cut camera command owes.
void OwspParser::stopLocked(const vor::StopWindow& w) {
    endThreads();
    sendOwedStop(w);
    endSession();
}

void OwspParser::endThreads() {
    m_ptz.close();  // no command or switch starts from here on; a hold or a send ends now
    m_switch.close();
    m_stop.request();
    if (m_recvThread.joinable() && m_recvThread.get_id() != std::this_thread::get_id()) m_recvThread.join();
    m_recvEnded = true;
    m_ptz.stop();
    m_switch.stop();
}

void OwspParser::sendOwedStop(const vor::StopWindow& w) {
    std::lock_guard<std::mutex> send(m_sendMutex);
    m_commands.closeAndSendOwed(m_sock.load(), w);
}

void OwspParser::endSession() {
    closeSession();
    ClearAllList();
    SetStatus(Statue_STOPPED);
}

void OwspParser::closeSession() {
    std::lock_guard<std::mutex> send(m_sendMutex);
    vor::CloseSignedOff(m_sock.exchange(-1));  // a camera's stop form reaches the device
}


int OwspParser::sendPacket(const uint8_t* bytes, size_t length, const vor::StopSignal& cut) {
    std::lock_guard<std::mutex> send(m_sendMutex);
    return vor::SendWithin(m_sock.load(), bytes, length, cut);
}

bool OwspParser::sendCommand(const owsp::CommandPacket& p, unsigned session, const vor::StopSignal& cut,
                             const owsp::CommandPacket* owes) {
    std::lock_guard<std::mutex> send(m_sendMutex);
    if (!m_commands.admits(session) || vor::SendWithin(m_sock.load(), p.data(), p.size(), cut) <= 0) return false;
    m_commands.sent(owes ? std::optional(*owes) : std::nullopt);
    return true;
}

int OwspParser::ClearAllList() {
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    m_alarmList.ClearDataNote();
    std::lock_guard<std::mutex> lock(m_streamMutex);
    m_stream.clear();
    m_resync = false;
    m_timeStamp = 0;
    return 0;
}

int OwspParser::GetChannelNum() {
    const int count = m_channelCount.load();
    return count > 3 ? count : 16;
}

std::string OwspParser::ResolvedAddress() const {
    std::lock_guard<std::mutex> text(m_textMutex);
    return m_resolved;
}

std::string OwspParser::Address() const {
    std::lock_guard<std::mutex> text(m_textMutex);
    return m_address;
}

// ---- packets ----

void OwspParser::InputData(const uint8_t* chunk, int length) {
    if (chunk == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> lock(m_streamMutex);
    const size_t total = static_cast<size_t>(length);
    size_t off = 0;
    while (off < total && !m_stop.requested()) {
        // Every packet we accept fits the buffer whole, so cutting always makes room.
        off += m_stream.appendSome(chunk + off, total - off);
        while (m_stream.size() > 3 && !m_stop.requested()) {
            if (m_resync) {
                const size_t skip = owsp::FindPacketHead(m_stream.data(), m_stream.size(), m_stream.capacity());
                const bool found = skip + owsp::kHeadLookahead <= m_stream.size();
                m_stream.consume(skip);
                if (!found) break;
                m_resync = false;
            }
            const owsp::Cut c = owsp::CutPacket(m_stream.data(), m_stream.size(), m_stream.capacity());
            if (c.kind == owsp::Cut::Bad) {
                // No packet of that length can be: sync is lost. Go on at the next
                // packet head rather than at the next chunk, which may begin anywhere.
                VOR_LOG_WARN("OWSP: impossible packet length, on to the next packet");
                SetStatus(Statue_BUFFER_OVERFLOW);
                m_stream.consume(1);
                m_resync = true;
                continue;
            }
            if (c.kind == owsp::Cut::NeedMore) break;
            walkItems(m_stream.data() + owsp::kPacketHeader, c.total - owsp::kPacketHeader);
            m_stream.consume(c.total);
        }
    }
}

void OwspParser::walkItems(const uint8_t* items, size_t n) {
    size_t at = 0;
    owsp::Item item;
    for (;;) {
        if (m_stop.requested()) return;
        const owsp::Next next = owsp::NextItem(items, n, &at, &item);
        if (next == owsp::Next::Overrun) VOR_LOG_DEBUG("OWSP: item runs past its packet, rest skipped");
        if (next != owsp::Next::Item) return;
        switch (item.type) {
        case owsp::ITEM_LOGIN_RESULT: {
            uint16_t code = 0;
            if (!owsp::ReadLoginResult(item, &code)) break;
            VOR_LOG_DEBUG("OWSP: login result %u", code);
            switch (code) {
            case 1: break;
            case 2: SetStatus(Statue_USER_ERROR); break;
            case 9:
            case 20: SetStatus(Statue_CHANNEL_ERROR); break;
            case 5: SetStatus(Statue_MAX_USER); break;
            default: SetStatus(Statue_NET_ERROR); break;
            }
            break;
        }
        case owsp::ITEM_ALARM: {
            owsp::Alarm a;
            if (!owsp::ReadAlarm(item, &a) || a.state != 1) break;
            AlarmInfo* rec = m_alarmList.GetFreeNote();
            std::memset(rec, 0, sizeof *rec);
            rec->nAlarmType = a.code;  // the device's own code
            rec->Channel = a.channel;
            rec->AlarmTime.year = static_cast<int16_t>(a.year);
            rec->AlarmTime.month = static_cast<int16_t>(a.month);
            rec->AlarmTime.day = a.day;
            rec->AlarmTime.hour = a.hour;
            rec->AlarmTime.minute = a.minute;
            rec->AlarmTime.second = a.second;
            m_alarmList.AddDataNote(rec);
            break;
        }
        case owsp::ITEM_DEVICE_INFO: {
            uint8_t channels = 0;
            if (!owsp::ReadDeviceChannels(item, &channels) || channels < 4 || channels > 32) break;
            m_channelCount = channels;
            if (channels < m_channel.load() + 1) SetStatus(Statue_CHANNEL_ERROR);
            break;
        }
        case owsp::ITEM_FRAME_INFO:
        case owsp::ITEM_FRAME_INFO_2: owsp::ReadFrameTimeStamp(item, &m_timeStamp); break;
        default:
            if (owsp::IsFrameData(item.type)) queueFrame(item);
            break;
        }
    }
}

void OwspParser::queueFrame(const owsp::Item& item) {
    const int s = GetStatus();
    if (s == Statue_CHANNEL_ERROR || s == Statue_NODATA_ERROR) return;
    SetStatus(Statue_PLAYING);
    char* copy = copyPayload(item.value, item.length);
    if (copy == nullptr) return;
    FrameInfo* f = m_videoList.GetFreeNote();
    std::memset(f, 0, sizeof *f);  // codec 0 (H.264); rate, width and height unknown
    f->pContent = copy;
    f->nLength = item.length;
    f->nTimeStamp = m_timeStamp;
    f->nFrameType = owsp::IsKeyFrame(item.type) ? 1 : 0;
    m_videoList.AddDataNote(f);
    ++m_framesCut;
}

// ---- PTZ and channel switch ----

int OwspParser::DoPtzControl(int cmd, int data, int /*channel: the session's is sent*/) {
    m_ptzCmd = cmd;
    m_ptzData = data;
    const int channel = m_channel.load();
    // A session whose socket went takes nothing more.
    const unsigned session = m_sock.load() >= 0 ? m_commands.session() : 0;
    if (session == 0) return 0;  // no session: nothing would go out
    return m_ptz.start([=, this](const vor::StopSignal& stop) { ptzThread(channel, cmd, true, session, stop); }) ? 1 : 0;
}

int OwspParser::DoPtzControlEx(int cmd, int data, int /*channel: the session's is sent*/) {
    m_ptzCmd = cmd;
    m_ptzData = data;
    const int channel = m_channel.load();
    const unsigned session = m_sock.load() >= 0 ? m_commands.session() : 0;
    if (session == 0) return 0;
    return m_ptz.start([=, this](const vor::StopSignal& stop) { ptzThread(channel, cmd, false, session, stop); }) ? 1
                                                                                                                   : 0;
}

int OwspParser::SwitchChannel(int channel) {
    if (channel == m_channel.load()) return 0;
    const unsigned session = m_sock.load() >= 0 ? m_commands.session() : 0;
    if (session == 0) return 0;  // no session
    const int previous = m_channel.exchange(channel);
    m_prevChannel = previous;
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    const owsp::CommandPacket p = owsp::BuildChannelSwitch(previous, channel);
    return m_switch.start([=, this](const vor::StopSignal& stop) { sendCommand(p, session, stop); }) ? 1 : 0;
}

void OwspParser::ptzThread(int channel, int cmd, bool delayedStop, unsigned session, const vor::StopSignal& stop) {
    // The delayed stop packet is owed from the moment the command went; a stop
    // that cuts the delay sends it itself.
    const owsp::CommandPacket end = owsp::BuildPtz(channel, 0);
    if (!sendCommand(owsp::BuildPtz(channel, cmd), session, stop, delayedStop ? &end : nullptr) || !delayedStop) return;
    if (!stop.sleepMs(kPtzStopDelayMs)) return;
    sendCommand(end, session, stop);
}

// ---- DDNS look-ups ----

int OwspParser::connectTo(int fd, const std::string& host, int port, const vor::StopSignal& stop) {
    const std::string mapped = owsp::MapHost(host);
    return vor::ConnectServer(fd, mapped.c_str(), port, stop);
}

int OwspParser::gather(int fd, uint8_t* buf, size_t want, const vor::StopSignal& stop,
                       const std::function<bool(size_t)>& done) {
    size_t fill = 0;
    vor::Deadline until = vor::RecvDeadline();
    vor::ReadResult r = vor::ReadResult::Ok;
    while (fill < want) {
        size_t n = 0;
        r = vor::ReadSome(fd, buf + fill, want - fill, until, stop, &n);
        if (r != vor::ReadResult::Ok) break;
        fill += n;
        if (done(fill)) break;
        // A reply cut into pieces: the rest follows at once or not at all.
        until = vor::DeadlineAfterMs(std::min(kMorePiecesMs, vor::Limits().recvMs.load()));
    }
    if (fill == 0 && r == vor::ReadResult::Error) return -1;
    return static_cast<int>(fill);
}

// A look-up on a connection of its own, which touches no session value but the
// resolved address (under its own lock): it needs no session lock.
int OwspParser::ResolveByHttp(const char* address) {
    const auto call = m_session.call();
    return resolveByHttp(address, call.stop());
}

int OwspParser::ResolveByQuery(const char* address) {
    const auto call = m_session.call();
    return resolveByQuery(address, call.stop());
}

int OwspParser::resolveByHttp(const char* address, const vor::StopSignal& stop) {
    const std::string host = vor::ProtocolSetting(vor::kOwspHttpDdnsHost);
    const int port = vor::ProtocolSettingInt(vor::kOwspHttpDdnsPort, 80);
    if (host.empty()) {
        VOR_LOG_WARN("OWSP: no DDNS web host configured");
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    const std::string request = owsp::BuildHttpRequest(address ? address : "");
    if (request.empty()) {
        VOR_LOG_WARN("OWSP: device address unfit for a DDNS request");
        return -1;
    }
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    if (connectTo(fd, host, port, stop) != 0) {  // closed by the failed connect
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    if (SysSend(fd, request.data(), static_cast<int>(request.size())) <= 0) {
        SysCloseSocket(fd);
        return -1;
    }
    uint8_t reply[owsp::kHttpBuffer + 1] = {};  // room for a terminator
    const int n = gather(fd, reply, owsp::kHttpBuffer, stop, [&reply](size_t fill) {
        return owsp::HttpReplyComplete(std::string_view(reinterpret_cast<const char*>(reply), fill));
    });
    SysCloseSocket(fd);
    if (n <= 0) {
        VOR_LOG_WARN("OWSP: no answer from the DDNS web host");
        return -1;
    }
    std::string resolved;
    if (!owsp::ReadHttpReply(std::string_view(reinterpret_cast<const char*>(reply), static_cast<size_t>(n)), &resolved)) {
        VOR_LOG_WARN("OWSP: DDNS web answer without an address");
        return -1;
    }
    std::lock_guard<std::mutex> text(m_textMutex);
    m_resolved = resolved;
    return 1;
}

int OwspParser::resolveByQuery(const char* address, const vor::StopSignal& stop) {
    const std::string addr = address ? address : "";
    owsp::AnswerRule rule;
    if (!rule.parse(vor::ProtocolSetting(vor::kOwspQueryAnswerRule))) {
        VOR_LOG_WARN("OWSP: no answer rule configured for the DDNS query");
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    if (addr.size() > owsp::kQueryAddressMax) {
        VOR_LOG_WARN("OWSP: device address too long for the DDNS query");
        return -1;
    }
    const int port = vor::ProtocolSettingInt(vor::kOwspQueryDdnsPort, 6060);
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    if (connectTo(fd, owsp::QueryHost(addr), port, stop) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    uint8_t buf[owsp::kHttpBuffer] = {};
    // The service speaks first.
    int n = gather(fd, buf, sizeof buf, stop, [](size_t fill) { return fill >= owsp::kQueryGreeting; });
    owsp::QueryPacket query;
    if (n <= 0 || !owsp::BuildQuery(buf, static_cast<size_t>(n), addr, rule, &query)) {
        SysCloseSocket(fd);
        return -1;
    }
    if (SysSend(fd, query.data(), static_cast<int>(query.size())) <= 0) {
        SysCloseSocket(fd);
        return -1;
    }
    std::memset(buf, 0, sizeof buf);
    n = gather(fd, buf, owsp::kQueryReply, stop, [](size_t fill) { return fill >= owsp::kQueryReply; });
    SysCloseSocket(fd);
    if (n <= 0) {
        VOR_LOG_WARN("OWSP: no answer from the DDNS query service");
        return -1;
    }
    std::lock_guard<std::mutex> text(m_textMutex);
    m_resolved.clear();
    m_resolved = owsp::ReadQueryReply(buf, static_cast<size_t>(n));
    return 1;
}
