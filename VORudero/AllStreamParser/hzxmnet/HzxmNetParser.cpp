#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "base/Log.h"
#include "base/SessionKit.h"
#include "p2p/UdpSafe.h"
#include "p2p/wz_nat.h"

namespace {

// Uses of the shared client, taken by Prepare and given back by StopStream (or
// by a Prepare that failed). Never held by a callback: stopping the client
// joins the threads that run them.
std::mutex g_clientMutex;
int g_clientUsers = 0;

constexpr size_t kSliceCopy = 1400;

// Prepare's limits and waits.
constexpr size_t kSerialMax = 127, kUserMax = 255, kPasswordMax = 255;
constexpr int kClientOnlineTries = 10;
constexpr int kClientOnlineWaitMs = 1000;
constexpr int kLinkConnectPolls = 500;
constexpr int kLinkConnectPollMs = 30;

// The operations' waits, in polls of kPollMs.
constexpr int kPollMs = 30;
constexpr int kSessionPolls = 500;   // a login's reply (its session id)
constexpr int kSearchPolls = 201;    // a search's login, then its file list
constexpr int kChannelPolls = 400;   // GetChannelNum's login reply
constexpr int kClaimSettleMs = 500;  // a live claim settles before the stream counts as live
constexpr int kPtzHoldMs = 100;      // a camera move runs this long before its stop form
constexpr int kDrainBurst = 32;  // slices a drain pass sends at most (a receiver takes 128 ahead)

// The link threads' cadences.
constexpr int kLink1PumpMs = 150;    // link 1's send pass; keep-alives are counted in these
constexpr int kLink2PumpMs = 300;    // link 2's send pass
constexpr int kRecvIdleMs = 90;      // a receive pass that found no frame
constexpr int kRecvCycleMs = 30;     // a receive pass that handled one
constexpr int kLink2IdlePasses = 160;  // link-2 passes without a frame cut before the stream times out

}  // namespace

void HzxmNetParser::onLinkConnected(int link) { (link == 1 ? m_link1Connected : m_link2Connected).store(true); }

void HzxmNetParser::onLinkClosed(int link) {
    if (link == 1) {
        m_loggedIn = false;
        m_link1Connected = false;
        m_link2Connected = false;
        // Media still buffered or on their way over link 2 must not revive it.
        std::lock_guard<std::mutex> sk(m_statusMutex);
        m_closed = true;
        SetStatus(Statue_CONNECT_FAIL);
    } else if (m_live.load() || m_playback.load()) {
        // Nothing reopens the media link: a stream on it has ended, and saying
        // "playing" until the idle limit runs out would be false.
        std::lock_guard<std::mutex> sk(m_statusMutex);
        m_closed = true;
        SetStatus(Statue_CONNECT_FAIL);
    }
}

void HzxmNetParser::onLinkDatagram(int link, int connId, const unsigned char* data, int len) {
    p2p::I_UdpSafeRecvHelper* recv = link == 1 ? m_link1Recv : m_link2Recv;
    p2p::I_UdpSafeSendHelper* send = link == 1 ? m_link1Send : m_link2Send;
    if (!recv || !send) return;
    const int r = recv->InputData(data, len);
    int ackLen = 0;
    if (r >= 0) {
        const uint8_t* ack = recv->GetAck(&ackLen);
        if (ack && ackLen > 0) wz_nat_send(connId, ack, ackLen);
    } else if (len == 12) {
        const uint32_t seq = data[4] | data[5] << 8 | data[6] << 16 | static_cast<uint32_t>(data[7]) << 24;
        send->OnRecvAck(static_cast<int>(seq), data[9]);
    } else {
        const uint8_t* ack = recv->GetAck(&ackLen);
        if (ack && ackLen > 0) wz_nat_send(connId, ack, ackLen);
    }
}

HzxmNetParser::HzxmNetParser() {
    // No link thread runs yet.
    m_link1RecvStop.request();
    m_link1SendStop.request();
    m_link2RecvStop.request();
    m_link2SendStop.request();
}

HzxmNetParser::~HzxmNetParser() {
    m_session.close([this](const vor::StopWindow& w) { stopLocked(w); });
    std::lock_guard<std::mutex> lk(m_helperMutex);
    delete m_link1Recv;
    delete m_link1Send;
    delete m_link2Recv;
    delete m_link2Send;
}

void HzxmNetParser::releaseClient() {
    std::lock_guard<std::mutex> lk(g_clientMutex);
    if (!m_clientUse) return;
    m_clientUse = false;
    if (g_clientUsers > 0 && --g_clientUsers == 0) wz_nat_uninit();
}

int HzxmNetParser::Prepare(char* address, int, char* user, char* password, int channel, int streamType) {
    bool loggedIn = false;
    return m_session.restart(
        [&](const vor::StopWindow& w) {
            // A session logged in is not replaced: the call is refused.
            loggedIn = m_loggedIn.load();
            if (!loggedIn) endEarlierSession(w);
        },
        [&](const vor::SessionFrame::Held& lock) {
            // A StopStream from now on makes every step give up (it raises the
            // operation's signal).
            if (loggedIn || lock.stop().requested()) return 0;
            return prepareLocked(address, user, password, channel, streamType, lock.stop());
        });
}

int HzxmNetParser::prepareLocked(const char* serial, const char* user, const char* password, int channel,
                                 int streamType, const vor::StopSignal& stop) {
    takeSessionValues(serial, user, password, channel, streamType);
    m_ptz.open();
    if (m_serverHost.empty()) {
        VOR_LOG_ERROR("P2P server host not set (%s)", p2p::kP2pServerHost);
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (!useClient(stop) || !waitClientOnline(stop) || !openLinks(stop) || !waitLinksConnected(stop)) return 0;
    createHelpers();
    return startLink1Threads(stop) ? 1 : 0;
}

void HzxmNetParser::endEarlierSession(const vor::StopWindow& w) {
    // What an earlier Prepare left open (threads, links, a table entry) ends first.
    const bool registered = HasP2pLinks(this);
    bool threads;
    {
        std::lock_guard<std::mutex> lk(m_threadMutex);
        threads = m_link1RecvThread.joinable() || m_link2RecvThread.joinable();
    }
    bool use;
    {
        std::lock_guard<std::mutex> lk(g_clientMutex);
        use = m_clientUse;
    }
    if (registered || use || threads) stopLocked(w);
}

void HzxmNetParser::takeSessionValues(const char* serial, const char* user, const char* password, int channel,
                                      int streamType) {
    std::string host;
    int port = p2p::kDefaultServerPort;
    p2p::ServerFromSettings(&host, &port);
    m_serverHost = host;
    m_serverPort = port;
    m_deviceSerial = std::string(serial ? serial : "").substr(0, kSerialMax);
    m_userName = std::string(user ? user : "").substr(0, kUserMax);
    m_password = std::string(password ? password : "").substr(0, kPasswordMax);
    m_channel = channel;
    m_streamType = streamType;
    std::lock_guard<std::mutex> lk(m_statusMutex);
    m_closed = false;
    SetStatus(Statue_CONNECTING);
}

bool HzxmNetParser::useClient(const vor::StopSignal& stop) {
    // The first user starts the shared client.
    std::lock_guard<std::mutex> lk(g_clientMutex);
    if (stop.requested()) return false;
    if (g_clientUsers == 0)
        wz_nat_init(m_serverHost.c_str(), static_cast<uint16_t>(m_serverPort), nullptr, 0, P2pLinkCallbacks());
    ++g_clientUsers;
    m_clientUse = true;
    return true;
}

bool HzxmNetParser::waitClientOnline(const vor::StopSignal& stop) {
    // The client must hear the rendezvous server before it can broker links.
    bool fresh = false;
    for (int i = 0; i < kClientOnlineTries && !fresh && !stop.requested(); ++i) {
        fresh = wz_nat_get_status() == 1;
        if (!fresh) stop.sleepMs(kClientOnlineWaitMs);
    }
    if (fresh) return true;
    std::printf("wz_nat_get_status failed \n");
    SetStatus(Statue_CONNECT_FAIL);
    releaseClient();
    return false;
}

bool HzxmNetParser::openLinks(const vor::StopSignal& stop) {
    {
        // Connected callbacks wait here until the entry names both ids.
        std::lock_guard<std::mutex> lk(P2pLinkTableMutex());
        if (stop.requested()) return false;
        m_link1Id = wz_nat_connect(m_deviceSerial.c_str(), 0);
        if (m_link1Id > 0) m_link2Id = wz_nat_connect(m_deviceSerial.c_str(), 0);
        if (m_link1Id < 1 || m_link2Id < 1) {
            if (m_link1Id > 0) wz_nat_close(m_link1Id);
            if (m_link2Id > 0) wz_nat_close(m_link2Id);
            m_link1Id = 0;
            m_link2Id = 0;
        } else {
            // A full table leaves the links unheard: the wait for them then fails the session.
            RegisterP2pLinksLocked(this, m_link1Id, m_link2Id);
        }
    }
    if (m_link1Id > 0) return true;
    SetStatus(Statue_CONNECT_FAIL);
    releaseClient();
    return false;
}

bool HzxmNetParser::waitLinksConnected(const vor::StopSignal& stop) {
    for (int i = 0; i < kLinkConnectPolls; ++i) {
        stop.sleepMs(kLinkConnectPollMs);
        if (m_link1Connected && m_link2Connected) return true;
        if (GetStatus() == Statue_CONNECT_FAIL || stop.requested()) return false;
    }
    SetStatus(Statue_CONNECT_FAIL);
    return false;
}

void HzxmNetParser::createHelpers() {
    // Under the table's lock: a datagram callback sees all four or none.
    std::lock_guard<std::mutex> tk(P2pLinkTableMutex());
    std::lock_guard<std::mutex> lk(m_helperMutex);
    if (!m_link1Send) m_link1Send = p2p::CreateUdpSafeSendHelper();
    if (!m_link1Recv) m_link1Recv = p2p::CreateUdpSafeRecvHelper();
    if (!m_link2Send) m_link2Send = p2p::CreateUdpSafeSendHelper();
    if (!m_link2Recv) m_link2Recv = p2p::CreateUdpSafeRecvHelper();
}

bool HzxmNetParser::startLink1Threads(const vor::StopSignal& stop) {
    std::lock_guard<std::mutex> lk(m_threadMutex);
    if (stop.requested()) return false;
    m_link1RecvStop.reset();
    m_link1SendStop.reset();
    m_link1RecvThread = std::thread(&HzxmNetParser::link1RecvThread, this);
    m_link1SendThread = std::thread(&HzxmNetParser::link1SendThread, this);
    return true;
}

int HzxmNetParser::queue(int link, const std::vector<uint8_t>& message) {
    if (message.empty()) return 0;
    std::lock_guard<std::mutex> lk(m_helperMutex);
    p2p::I_UdpSafeSendHelper* s = link == 1 ? m_link1Send : m_link2Send;
    if (!s) return 0;
    return s->InputData(message.data(), static_cast<int>(message.size()), 1, 1) > 0 ? 1 : 0;
}

void HzxmNetParser::setSessionStatus(int status) {
    std::lock_guard<std::mutex> lk(m_statusMutex);
    if (!m_closed) SetStatus(status);
}

void HzxmNetParser::markPlaying() {
    std::lock_guard<std::mutex> lk(m_statusMutex);
    if (!m_closed && GetStatus() != Statue_PAUSE) SetStatus(Statue_PLAYING);
}

int HzxmNetParser::SendLoginMsg(const char* user, const char* password) {
    // A login opens a new session on the device, which drops the old id: the
    // waiters must see the id of this login's reply, and nothing queued after
    // it may carry the one before.
    std::lock_guard<std::mutex> lk(m_idMutex);
    m_sessionId = 0;
    queue(1, hzxmnet::Message(dvrip::LOGIN_REQ, 0, hzxmnet::LoginBody(user, password)));
    return 1;
}

bool HzxmNetParser::queueLogin() {
    std::lock_guard<std::mutex> lk(m_idMutex);
    m_sessionId = 0;
    return queue(1, hzxmnet::Message(dvrip::LOGIN_REQ, 0, hzxmnet::LoginBody(m_userName.c_str(), m_password.c_str()))) > 0;
}

int HzxmNetParser::SendKeepAlive() {
    queueForSession(dvrip::KEEPALIVE_REQ, [](int32_t sid) { return hzxmnet::KeepAliveBody(sid); });
    return 1;
}

int HzxmNetParser::SendAlarmGuard() {
    queue(1, hzxmnet::Message(dvrip::GUARD_REQ, m_sessionId, hzxmnet::GuardBody(m_sessionId)));
    return 1;
}

int HzxmNetParser::SendAlarmUnguard() {
    return queueForSession(dvrip::UNGUARD_REQ, [](int32_t sid) { return hzxmnet::GuardBody(sid); }) ? 1 : 0;
}

int HzxmNetParser::ClaimLiveStream(int channel, int streamType, const vor::StopSignal& stop) {
    queue(2, hzxmnet::Message(dvrip::MONITOR_CLAIM, m_sessionId,
                              hzxmnet::MonitorBody(dvrip::MONITOR_CLAIM, m_sessionId, channel, streamType)));
    stop.sleepMs(kClaimSettleMs);  // a stop cuts it short; the stop then clears m_live
    m_live = true;
    return 1;
}

bool HzxmNetParser::waitSession(const vor::StopSignal& stop) {
    for (int i = 0; i < kSessionPolls; ++i) {
        if (m_sessionId.load() != 0) return true;
        if (!stop.sleepMs(kPollMs)) return false;
    }
    SetStatus(Statue_CONNECT_FAIL);
    return false;
}

bool HzxmNetParser::startLink2Threads(const vor::StopSignal& stop, const VideoFileInfo& file) {
    std::lock_guard<std::mutex> lk(m_threadMutex);
    if (stop.requested()) return false;
    m_link2RecvStop.request();
    m_link2SendStop.request();
    if (m_link2RecvThread.joinable()) m_link2RecvThread.join();
    if (m_link2SendThread.joinable()) m_link2SendThread.join();
    m_link2RecvStop.reset();
    m_link2SendStop.reset();
    m_link2RecvThread = std::thread(&HzxmNetParser::link2RecvThread, this, file, m_sessionId.load());
    m_link2SendThread = std::thread(&HzxmNetParser::link2SendThread, this);
    return true;
}

void HzxmNetParser::endLink2Stream(const vor::StopWindow& w) {
    {
        std::lock_guard<std::mutex> lk(m_threadMutex);
        m_link2RecvStop.request();
        m_link2SendStop.request();
        if (m_link2RecvThread.joinable()) m_link2RecvThread.join();
        if (m_link2SendThread.joinable()) m_link2SendThread.join();
    }
    drainLink(2, w);
}

void HzxmNetParser::replaceStream(const vor::SessionFrame::Held& held) {
    m_session.stop(held, [this](const vor::StopWindow& w) { endLink2Stream(w); });
}

int HzxmNetParser::StartStream() {
    const auto lock = m_session.lock();
    if (m_live.load() || GetStatus() == Statue_CONNECT_FAIL || lock.stop().requested()) return 0;
    // A stream this one replaces ends before the login below ends its session.
    replaceStream(lock);
    // No link (not prepared): no reply could come to wait for.
    if (!queueLogin()) return 0;
    if (!waitSession(lock.stop())) return 0;
    if (GetStatus() != Statue_CONNECTED) return 0;
    ClaimLiveStream(m_channel, m_streamType, lock.stop());
    // A stop that came during the claim's settling leaves the session alone.
    if (lock.stop().requested()) return 0;
    SendAlarmGuard();
    if (!startLink2Threads(lock.stop())) return 0;
    m_playback = false;
    m_live = true;
    return 1;
}

void HzxmNetParser::StopStream() {
    m_session.stop([this](const vor::StopWindow& w) { stopLocked(w); });
}

void HzxmNetParser::stopLocked(const vor::StopWindow& w) {
    const std::optional<PtzMove> pressed = endSessionThreads();
    // A camera pressed with DoPtzControlEx and not released is not left moving.
    if (pressed) queuePtzRelease(*pressed);
    // A claim link 2 carries reaches the device before link 1 closes: a device
    // that takes its links apart would otherwise take it after the session ended.
    endLink2Stream(w);
    endLink1Threads();
    if (m_loggedIn.load() && m_link1Connected.load()) {
        // The unguard names the session. No id (a login whose reply the
        // operation that sent it gave up on): none can come now, and none goes.
        SendAlarmUnguard();
        drainLink(1, w);
    }
    closeLinks();
}

std::optional<HzxmNetParser::PtzMove> HzxmNetParser::endSessionThreads() {
    m_ptz.close();  // no camera move starts; one in its hold queues its stop form now
    std::optional<PtzMove> pressed;
    {
        // DoPtzControlEx queues nothing from here on.
        std::lock_guard<std::mutex> lk(m_exMutex);
        m_playback = false;
        m_live = false;
        pressed = m_exMoves.close();
    }
    m_link1RecvStop.request();
    m_link2RecvStop.request();
    m_link2SendStop.request();
    m_channelNum = 0;
    m_ptz.stop();  // their stop forms are queued on link 1
    return pressed;
}

void HzxmNetParser::queuePtzRelease(const PtzMove& move) {
    std::lock_guard<std::mutex> lk(m_idMutex);
    queue(1, hzxmnet::Message(dvrip::PTZ_REQ, m_sessionId,
                              hzxmnet::PtzBody(m_sessionId, m_channel, move.cmd, move.data, false)));
}

void HzxmNetParser::endLink1Threads() {
    // The stop sends what link 1 still holds itself; the keep-alives end here.
    // The reader ends with them: a login reply it is taking in sets the
    // logged-in flag before the session id, and once it has ended the id is final.
    std::lock_guard<std::mutex> lk(m_threadMutex);
    m_link1SendStop.request();
    m_link1RecvStop.request();
    if (m_link1SendThread.joinable()) m_link1SendThread.join();
    if (m_link1RecvThread.joinable()) m_link1RecvThread.join();
}

void HzxmNetParser::closeLinks() {
    joinThreads();
    m_loggedIn = false;
    m_link2Connected = false;
    m_link1Connected = false;
    const P2pLinkEntry freed = FreeP2pLinks(this);
    if (m_link2Id > 0 && !freed.link2Dead) wz_nat_close(m_link2Id);
    if (m_link1Id > 0 && !freed.link1Dead) wz_nat_close(m_link1Id);
    m_link2Id = 0;
    m_link1Id = 0;
    releaseClient();
    ClearAllList();
    SetStatus(Statue_STOPPED);
}

void HzxmNetParser::drainLink(int link, const vor::StopWindow& w) {
    auto* sender = static_cast<p2p::CUdpSafeSendHelper*>(link == 1 ? m_link1Send : m_link2Send);
    if (!sender) return;
    const std::atomic<bool>& connected = link == 1 ? m_link1Connected : m_link2Connected;
    vor::AwaitWithin(w, [&] {
        if (!connected.load()) return true;  // closed: nothing will be acknowledged
        // What is left queued behind the pump's cadence goes in a burst (on link 1
        // camera moves, the unguard last).
        for (int k = 0; k < kDrainBurst && pump(link, link == 1 ? m_link1Id.load() : m_link2Id.load()); ++k) {
        }
        return sender->unacknowledged() == 0;
    });
}

void HzxmNetParser::joinThreads() {
    std::lock_guard<std::mutex> lk(m_threadMutex);
    m_link1RecvStop.request();
    m_link1SendStop.request();
    m_link2RecvStop.request();
    m_link2SendStop.request();
    for (std::thread* t : {&m_link1RecvThread, &m_link1SendThread, &m_link2RecvThread, &m_link2SendThread})
        if (t->joinable()) t->join();
}

int HzxmNetParser::ClearAllList() {
    clearLists();
    {
        std::lock_guard<std::mutex> lk(m_mediaMutex);
        m_media.Clear();
    }
    m_sessionId = 0;
    m_channelNum = 0;
    m_channel = 0;
    m_aliveInterval = 0;
    m_live = false;
    m_playback = false;
    m_fileCount = -1;
    m_link1Connected = false;
    m_link2Connected = false;
    m_ptzCmd = 0;
    m_ptzData = 0;
    m_prevPtzCmd = 0;
    m_prevPtzData = 0;
    // The helpers go only once no table entry and no thread can reach them.
    const bool registered = HasP2pLinks(this);
    bool threads;
    {
        std::lock_guard<std::mutex> lk(m_threadMutex);
        threads = m_link1RecvThread.joinable() || m_link1SendThread.joinable() || m_link2RecvThread.joinable() ||
                  m_link2SendThread.joinable();
    }
    if (!registered && !threads) {
        std::lock_guard<std::mutex> lk(m_helperMutex);
        delete m_link1Recv;
        delete m_link2Recv;
        delete m_link1Send;
        delete m_link2Send;
        m_link1Recv = m_link2Recv = nullptr;
        m_link1Send = m_link2Send = nullptr;
    }
    m_link1Id = 0;
    m_link2Id = 0;
    return 0;
}

bool HzxmNetParser::pump(int link, int connId) {
    uint8_t slice[kSliceCopy];
    int n = 0;
    {
        std::lock_guard<std::mutex> lk(m_helperMutex);
        auto* s = static_cast<p2p::CUdpSafeSendHelper*>(link == 1 ? m_link1Send : m_link2Send);
        if (s) n = s->CopySendSlice(slice, sizeof slice);
    }
    if (n <= 0) return false;
    wz_nat_send(connId, slice, n);
    return true;
}

void HzxmNetParser::link1SendThread() {
    const vor::StopSignal& stop = m_link1SendStop;
    int k = 0;
    while (!stop.requested()) {
        if (m_link1Connected.load()) pump(1, m_link1Id);
        const int alive = m_aliveInterval.load();
        if (alive != 0) {
            ++k;
            // Not between a login and its reply: no id would be a valid one.
            if (k * kLink1PumpMs >= alive / 2 && m_sessionId.load() != 0) {
                SendKeepAlive();
                k = 0;
            }
        }
        stop.sleepMs(kLink1PumpMs);
    }
}

void HzxmNetParser::link2SendThread() {
    const vor::StopSignal& stop = m_link2SendStop;
    while (!stop.requested()) {
        if (m_link2Connected.load()) pump(2, m_link2Id);
        stop.sleepMs(kLink2PumpMs);
    }
}

namespace {
// A whole received frame copied out of the receiver; empty when none waits.
std::vector<uint8_t> takeFrame(std::mutex& mu, p2p::I_UdpSafeRecvHelper* const& recv) {
    std::lock_guard<std::mutex> lk(mu);
    if (!recv) return {};
    int len = 0;
    const uint8_t* f = recv->GetFrame(&len);
    if (!f || len <= 0) return {};
    return std::vector<uint8_t>(f, f + len);
}
}  // namespace

void HzxmNetParser::link1RecvThread() {
    const vor::StopSignal& stop = m_link1RecvStop;
    while (!stop.requested()) {
        const std::vector<uint8_t> msg = takeFrame(m_helperMutex, m_link1Recv);
        if (msg.empty()) {
            stop.sleepMs(kRecvIdleMs);
            continue;
        }
        if (msg.size() >= dvrip::kHeaderSize) {  // shorter frames hold no message
            switch (hzxmnet::MessageIdOf(msg.data(), msg.size())) {
            case dvrip::LOGIN_RSP:
            case dvrip::FILESEARCH_RSP:
            case dvrip::ALARM_REPORT: HandleReplyMsg(msg.data(), msg.size()); break;
            case dvrip::MONITOR_DATA:
            case dvrip::PLAYBACK_DATA: InputMediaData(msg.data(), msg.size()); break;
            default: break;
            }
        }
        stop.sleepMs(kRecvCycleMs);
    }
}

void HzxmNetParser::link2RecvThread(VideoFileInfo file, int32_t claimSession) {
    vor::StopSignal& stop = m_link2RecvStop;
    // Passes without a frame cut; a paused playback is not idle.
    int idle = 0;
    while (!stop.requested()) {
        if (GetStatus() != Statue_PAUSE && ++idle > kLink2IdlePasses) {
            setSessionStatus(Statue_NODATA_ERROR);
            stop.request();  // this pass still ends
        }
        const std::vector<uint8_t> msg = takeFrame(m_helperMutex, m_link2Recv);
        if (msg.empty()) {
            stop.sleepMs(kRecvIdleMs);
            continue;
        }
        if (msg.size() >= dvrip::kHeaderSize) {
            switch (hzxmnet::MessageIdOf(msg.data(), msg.size())) {
            case dvrip::MONITOR_DATA:
            case dvrip::PLAYBACK_DATA:
                if (cutMedia(msg.data(), msg.size()) > 0) idle = 0;
                break;
            case dvrip::MONITOR_CLAIM_RSP:
                if (dvrip::ReadHeader(msg.data()).sessionId != claimSession) break;
                queueForSession(dvrip::MONITOR_REQ, [&](int32_t sid) {
                    return hzxmnet::MonitorBody(dvrip::MONITOR_REQ, sid, m_channel, m_streamType);
                });
                break;
            case dvrip::PLAYBACK_CLAIM_RSP:
                if (dvrip::ReadHeader(msg.data()).sessionId != claimSession) break;
                queueForSession(dvrip::PLAYBACK_REQ, [&](int32_t sid) {
                    return hzxmnet::PlayBackBody(hzxmnet::kActStart, sid, m_channel, file);
                });
                break;
            default: break;
            }
        }
        stop.sleepMs(kRecvCycleMs);
    }
}

int HzxmNetParser::HandleReplyMsg(const uint8_t* message, size_t length) {
    const uint16_t id = hzxmnet::MessageIdOf(message, length);
    const hzxmnet::Payload body = hzxmnet::PayloadOf(message, length);
    if (id == dvrip::LOGIN_RSP) {
        const int32_t sid = dvrip::ReadHeader(message).sessionId;
        const dvrip::LoginReply r = dvrip::ReadLoginReply(body.data, body.size);
        m_aliveInterval = dvrip::KeepAliveMs(r.aliveSeconds);
        m_channelNum = r.channels;
        if (r.channels >= 1 && r.channels <= 64 && m_channel.load() >= r.channels) {
            setSessionStatus(Statue_CHANNEL_ERROR);
            m_link1RecvStop.request();
            m_link1SendStop.request();
        } else {
            const int status = dvrip::LoginStatus(r.result);
            if (r.result == dvrip::kResultOk) m_loggedIn = true;
            setSessionStatus(status);
        }
        // Last: the waiters read the status once they see the session id.
        m_sessionId = sid;
    } else if (id == dvrip::FILESEARCH_RSP) {
        bool four = false;
        const std::vector<VideoFileInfo> files = hzxmnet::ReadFileList(body.data, body.size, &four);
        for (const VideoFileInfo& f : files) {
            VideoFileInfo* r = m_fileList.GetFreeNote();
            char* keep = r->pFileName;
            *r = f;
            r->pFileName = keep;
            m_fileList.AddDataNote(r);
        }
        m_fileCount = four ? static_cast<int>(files.size()) : 0;
    } else if (id == dvrip::ALARM_REPORT) {
        AlarmInfo a{};
        const bool ok = hzxmnet::ReadAlarm(body.data, body.size, &a);
        AlarmInfo* r = m_alarmList.GetFreeNote();
        if (r == nullptr) return 1;
        if (ok) {
            r->Channel = a.Channel;
            r->nAlarmType = a.nAlarmType;
            r->AlarmTime = a.AlarmTime;
            m_alarmList.AddDataNote(r);
        } else {
            m_alarmList.AddFreeNote(r);  // back to the pool
        }
    }
    return 1;
}

int HzxmNetParser::InputMediaData(const uint8_t* message, size_t length) {
    cutMedia(message, length);
    return 0;
}

size_t HzxmNetParser::cutMedia(const uint8_t* message, size_t length) {
    const hzxmnet::Payload body = hzxmnet::PayloadOf(message, length);
    std::lock_guard<std::mutex> lk(m_mediaMutex);
    return m_media.Input(
        body.data, body.size,
        [this](const hzxmnet::MediaFrame& f) {
            CFrameList& list = f.kind == hzxmnet::MediaFrame::Audio ? m_audioList : m_videoList;
            FrameInfo* r = list.GetFreeNote();
            r->pContent = static_cast<char*>(std::malloc(f.length ? f.length : 1));
            if (!r->pContent) {
                list.AddFreeNote(r);
                return;
            }
            std::memcpy(r->pContent, f.payload, f.length);
            r->nLength = static_cast<uint32_t>(f.length);
            if (f.kind == hzxmnet::MediaFrame::Audio) {
                r->nCodecType = 11;
                list.AddDataNote(r);
                return;
            }
            r->nTimeStamp = (f.time.hour * 3600u + f.time.minute * 60u + f.time.second) * 1000u;
            r->nFrameType = f.kind == hzxmnet::MediaFrame::IFrame ? 1 : 0;
            r->nReserved6 = 0;
            r->nCodecType = 0;
            list.AddDataNote(r);
            markPlaying();
        },
        &m_link1RecvStop.flag());
}

int HzxmNetParser::SendPlayBackControl(const VideoFileInfo& file, int op) {
    auto send = [&](int link, uint16_t id, const char* action) {
        queue(link, hzxmnet::Message(id, m_sessionId, hzxmnet::PlayBackBody(action, m_sessionId, m_channel, file)));
    };
    switch (op) {
    case 0: send(2, dvrip::PLAYBACK_CLAIM, hzxmnet::kActClaim); break;
    case 1: send(1, dvrip::PLAYBACK_REQ, hzxmnet::kActPause); break;
    case 2:
        send(1, dvrip::PLAYBACK_REQ, hzxmnet::kActFast);
        send(1, dvrip::PLAYBACK_REQ, hzxmnet::kActContinue);
        break;
    case 3:
        send(1, dvrip::PLAYBACK_REQ, hzxmnet::kActLocate);
        send(1, dvrip::PLAYBACK_REQ, hzxmnet::kActContinue);
        break;
    default: break;
    }
    return 1;
}

int HzxmNetParser::PlayVideoFile(VideoFileInfo file) {
    const auto lock = m_session.lock();
    if (GetStatus() == Statue_CONNECT_FAIL || lock.stop().requested()) return 0;
    // A stream this one replaces ends before the login below ends its session on
    // the device: nothing of it goes after, and its claim reaches the device first.
    replaceStream(lock);
    if (!queueLogin()) return 0;  // not prepared: no link
    if (!waitSession(lock.stop())) return 0;
    if (GetStatus() != Statue_CONNECTED) return 0;
    file.pFileName = nullptr;  // the caller's text stays the caller's
    {
        std::lock_guard<std::mutex> lk(m_ptzMutex);
        m_playFile = file;
        m_playStart = file.StartTime;
    }
    SendPlayBackControl(file, 0);
    m_playback = true;
    if (!startLink2Threads(lock.stop(), file)) return 0;
    m_live = false;
    return 1;
}

int HzxmNetParser::PausePlayBack() { return controlPlayback(1, Statue_PAUSE); }

int HzxmNetParser::ResumePlayBack() { return controlPlayback(2, Statue_PLAYING); }

int HzxmNetParser::controlPlayback(int op, int status) {
    const auto lock = m_session.lock();
    if (m_playback.load()) {
        VideoFileInfo file;
        {
            std::lock_guard<std::mutex> lk(m_ptzMutex);
            file = m_playFile;
        }
        SendPlayBackControl(file, op);
        setSessionStatus(status);
    }
    return 0;
}

int HzxmNetParser::SeekPlayBack(TimeInfo time) {
    const auto lock = m_session.lock();
    if (!m_playback.load()) return 0;
    VideoFileInfo copy;
    TimeInfo start;
    {
        std::lock_guard<std::mutex> lk(m_ptzMutex);
        copy = m_playFile;
        start = m_playStart;
    }
    TimeInfo at{};
    if (!hzxmnet::SeekStart(copy, start, time, &at)) return 0;
    copy.StartTime = at;
    SendPlayBackControl(copy, 1);
    SendPlayBackControl(copy, 3);
    return 1;
}

int HzxmNetParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    // The session values, the user name and password among them, are Prepare's:
    // read under the same lock.
    const auto lock = m_session.lock();
    const vor::StopSignal& stop = lock.stop();
    if (GetStatus() == Statue_CONNECT_FAIL || stop.requested()) return 0;
    if (!m_loggedIn.load()) {
        if (!queueLogin()) return 0;  // not prepared: no link
        for (int i = 0; i < kSearchPolls && !m_loggedIn.load() && stop.sleepMs(kPollMs); ++i) {
        }
        if (!m_loggedIn.load()) return 0;
    }
    if (GetStatus() != Statue_CONNECTED) return 0;
    m_fileCount = -1;
    queue(1, hzxmnet::Message(dvrip::FILESEARCH_REQ, m_sessionId,
                              hzxmnet::FileQueryBody(m_sessionId, start, end, channel, fileType)));
    for (int i = 0; i < kSearchPolls; ++i) {
        const int n = m_fileCount.load();
        if (n != -1) return n;
        if (!stop.sleepMs(kPollMs)) break;
    }
    return 0;
}

int HzxmNetParser::GetChannelNum() {
    const auto lock = m_session.lock();
    const int known = m_channelNum.load();
    if (known >= 1 && known <= 32) return known;
    if (queueLogin()) {
        for (int i = 0; i < kChannelPolls && m_channelNum.load() <= 0 && lock.stop().sleepMs(kPollMs); ++i) {
        }
    }
    const int n = m_channelNum.load();
    m_session.stop(lock, [this](const vor::StopWindow& w) { stopLocked(w); });
    return n;
}

bool HzxmNetParser::queueForSession(uint16_t messageId, const std::function<std::string(int32_t)>& body) {
    std::lock_guard<std::mutex> lk(m_idMutex);
    const int32_t sid = m_sessionId.load();
    if (sid == 0) return false;  // a login on its way: its reply gives the id
    return queue(1, hzxmnet::Message(messageId, sid, body(sid))) > 0;
}

void HzxmNetParser::ptzThread(int cmd, int data, const vor::StopSignal& stop) {
    // Nothing of a move a stop overtook: no start form, so no stop form.
    if (stop.requested()) return;
    const auto form = [&](bool start) {
        return queueForSession(dvrip::PTZ_REQ,
                               [&](int32_t sid) { return hzxmnet::PtzBody(sid, m_channel, cmd, data, start); });
    };
    if (!form(true)) return;
    {
        // The move went out: a release through DoPtzControlEx now repeats it.
        std::lock_guard<std::mutex> lk(m_exMutex);
        notePtzSent(cmd, data);
    }
    if (hzxmnet::PtzHasNoStop(cmd)) return;
    // A stop cuts the hold short; the stop form still goes, so the camera is not
    // left moving (the stop drains link 1 after this).
    stop.sleepMs(kPtzHoldMs);
    form(false);
}

void HzxmNetParser::notePtzSent(int cmd, int data) {
    m_prevPtzCmd = m_ptzCmd.load();
    m_prevPtzData = m_ptzData.load();
    m_ptzCmd = cmd;
    m_ptzData = data;
}

int HzxmNetParser::DoPtzControl(int cmd, int data, int) {
    // The command is noted once its thread has queued it (ptzThread).
    if (!m_live.load() || cmd == 0) return 0;
    return m_ptz.start([this, cmd, data](const vor::StopSignal& stop) { ptzThread(cmd, data, stop); }) ? 1 : 0;
}

int HzxmNetParser::DoPtzControlEx(int cmd, int data, int) {
    // With the stop's clearing of m_live: nothing is queued once it has begun.
    std::lock_guard<std::mutex> lk(m_exMutex);
    // Only a command that reached link 1 becomes the one a release repeats: one
    // given with no session would have the next session stop a move it never made.
    if (!m_live.load()) return 0;
    const auto form = [&](int c, int d, bool start) {
        return queueForSession(dvrip::PTZ_REQ,
                               [&](int32_t sid) { return hzxmnet::PtzBody(sid, m_channel, c, d, start); });
    };
    if (cmd != 0) {
        if (!form(cmd, data, true)) return 1;
        m_exMoves.sent(hzxmnet::PtzHasNoStop(cmd) ? std::nullopt : std::optional<PtzMove>(PtzMove{cmd, data}));
    } else {
        const int prevCmd = m_ptzCmd.load();
        if (prevCmd != 0 && !hzxmnet::PtzHasNoStop(prevCmd)) form(prevCmd, m_ptzData.load(), false);
        m_exMoves.sent(std::nullopt);
    }
    notePtzSent(cmd, data);
    return 1;
}
