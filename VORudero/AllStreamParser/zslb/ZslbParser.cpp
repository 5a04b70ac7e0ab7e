/*
 * Streams live video and alarms from a device with fixed-size binary requests on one port, and
 * reads or changes its users, rights and settings with MCTP calls on another. Prepare keeps the
 * target and login that StartStream needs, so it comes first; StartStream checks the user, opens
 * the media connection, then starts the data thread and the alarm channel. The data thread gathers
 * socket bytes in m_stream, cuts them into chunks and queues frames in m_videoList. Outside calls
 * that reach the device go through m_session and hand its stop signal to lower-case versions,
 * which a method already holding the session can call directly.
 */
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/BoundedCopy.h"
#include "VORudero/AllStreamParser/common/ChunkedH264.h"
#include "base/Log.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"
#include "VORudero/AllStreamParser/zslb/ZslbParserGather.h"

namespace {

constexpr int kPollMs = 20;        // the data thread's cycle, and the back-pressure pause
constexpr int kAlarmPollMs = 800;  // the alarm thread's cycle
constexpr size_t kTextMax = 255;       // address, user and password members
constexpr size_t kReplyBufferSize = 3072;
// Room for the longest head plus the longest record, because mctpGet keeps head and record
// together in one buffer until the record is complete.
constexpr size_t kMctpBufferSize = mctp::kHeadLimit + mctp::kMaxDataLength;
// What GetDeviceType answers when the device cannot be asked or its type text gives no usable
// number.
constexpr int kDefaultDeviceType = 38418;

// Copies at most kTextMax characters: null becomes an empty string, longer text is cut, and
// strnlen reads no further than that limit even where no terminator comes.
std::string bounded(const char* s) {
    if (s == nullptr) return {};
    return std::string(s, strnlen(s, kTextMax));
}

// The span only points into the request. Passing a freshly built one, as in sendAll(fd,
// asBytes(zslb::BuildLogin(...)), stop), works because the temporary lives until that whole
// expression ends; do not keep the span in a variable.
std::span<const uint8_t> asBytes(const zslb::Request& r) { return {r.data(), r.size()}; }

}  // namespace

ZslbParser::ZslbParser() = default;

// Both threads work on this object's members, so the stop that joins them has to run before the
// members are destroyed.
ZslbParser::~ZslbParser() {
    m_session.close([this](const vor::StopWindow& w) { stopSessionLocked(w); });
}

// Reverses the byte order: 0x11223344 gives 0x11, 0x2200, 0x330000 and 0x44000000, which join to
// 0x44332211.
uint32_t ZslbParser::SwapBytes32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// ---- sockets ----

int ZslbParser::connectTo(int port, const vor::StopSignal& stop) {
    // On success the caller owns the descriptor and must close it on every path; -1 means there is
    // nothing to close.
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    if (m_host.connect(fd, port, stop) != 0) return -1;  // closed by the failed connect
    return fd;
}

// The form used while stopping, when connect has to fit in the stop window instead of watching the
// stop signal.
int ZslbParser::connectTo(int port, const vor::StopWindow& w) {
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    if (m_host.connect(fd, port, w) != 0) return -1;
    return fd;
}

// Returns 1 only when the whole span went out; a timeout, a stop and a broken connection all give
// 0, and the socket stays open for the caller to close.
int ZslbParser::sendAll(int fd, std::span<const uint8_t> bytes, const vor::StopSignal& stop) {
    return vor::SendAll(fd, bytes.data(), bytes.size(), vor::SendDeadline(), stop) == vor::ReadResult::Ok ? 1 : 0;
}

int ZslbParser::sendAll(int fd, std::span<const uint8_t> bytes, const vor::StopWindow& w) {
    return vor::SendAll(fd, bytes.data(), bytes.size(), w) == vor::ReadResult::Ok ? 1 : 0;
}

// ---- session ----

int ZslbParser::InitConnect(char* address, int port) {
    return m_session.restart([this](const vor::StopWindow& w) { stopSessionLocked(w); }, [&] {
        keepInitTarget(address, port);
        // The earlier stop leaves m_dataStop requested through endDataThread, so it has to be
        // cleared before new work starts.
        m_dataStop.reset();
        return openSocket(m_mediaSock, Statue_READY);
    });
}

int ZslbParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    return m_session.restart([this](const vor::StopWindow& w) { stopSessionLocked(w); },
                             [&](const vor::SessionFrame::Held& lock) {
                                 return prepareLocked(lock.stop(), address, port, user, password, channel, streamType);
                             });
}

int ZslbParser::prepareLocked(const vor::StopSignal& stop, const char* address, int port, const char* user,
                              const char* password, int channel, int streamType) {
    // Target and login are copied into members, so the later steps do not depend on the caller's
    // buffers.
    m_host.set(bounded(address));
    m_user = bounded(user);
    m_password = bounded(password);
    m_port = port;
    m_channel = channel;
    m_streamType = streamType;
    m_dataStop.reset();
    SetStatus(Statue_CONNECTING);
    // This connection is only a probe and is closed at once. Login, live video and alarms each
    // open their own later.
    const int fd = connectTo(m_port, stop);
    if (fd < 0) {
        VOR_LOG_INFO("sock_test fail");
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    VOR_LOG_DEBUG("sock_test successful");
    SysCloseSocket(fd);
    {
        // Reached only after the probe succeeded, so commands are not opened for a device that did
        // not answer.
        std::lock_guard<std::mutex> l(m_commandMutex);
        m_commands.open();
    }
    m_ptz.open();  // the device is there: camera commands go to it until the stop
    return 1;
}

int ZslbParser::StartStream() {
    // Held through the whole start, so the checks, the live request and both thread starts run as
    // one operation. That is why only the lower-case versions, which take the stop signal, are
    // called below.
    const auto lock = m_session.lock();
    // A stream that runs, or one that ended by itself with its alarm channel
    // still open, ends first (joining a running data thread hung, and a second
    // alarm thread over the first ended the program).
    if (streamOpenLocked()) m_session.stop(lock, [this](const vor::StopWindow& w) { stopLocked(w); });
    // Cleared before the data thread starts, since cutChunks and dataThread read it to choose
    // between holding back and thinning, and whether silence ends the stream.
    m_playback = false;
    SetStatus(Statue_CONNECTING);
    // Read once, so the range check, the rights check and the live request all use the same
    // channel even if the member changes meanwhile.
    const int channel = m_channel.load();
    // The live request selects the channel by a 16-bit mask: refuse others before connecting.
    if (channel < 0 || channel > zslb::kMaxChannel) {
        VOR_LOG_WARN("ZSLB: channel %d outside 0-%d", channel, zslb::kMaxChannel);
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const vor::StopSignal& stop = lock.stop();
    if (checkUserRight(stop, m_user, m_password, channel) == 0) {
        // The checks may already have set a more exact status, such as Statue_USER_ERROR or
        // Statue_NO_RIGHT; the general one is set only where none of them did.
        if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    // Zero is a local or connection failure and a negative value is the device's own error code;
    // both end the start here.
    if (openLiveStream(stop, m_user, m_password, channel) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (!startDataThread("Create DoSocketDataThread_ZSLB pthread error: %s")) return 0;
    openAlarmChannel(stop);  // a failed subscription leaves the live view without alarms
    return 1;
}

void ZslbParser::StopStream() {
    m_session.stop([this](const vor::StopWindow& w) { stopSessionLocked(w); });
}

// Ends the commands as well as the stream. StartStream calls stopLocked alone instead, so
// restarting the stream does not close the commands that Prepare opened.
void ZslbParser::stopSessionLocked(const vor::StopWindow& w) {
    endCommands(w);
    stopLocked(w);
}

// The joinable tests catch a thread that has already returned: it has closed its socket, but it
// still has to be joined before another takes its place.
bool ZslbParser::streamOpenLocked() const {
    return m_dataThread.joinable() || m_alarmThread.joinable() || m_mediaSock.load() >= 0 || m_alarmSock.load() >= 0;
}

// The data thread is joined before the lists are cleared, so it can add no frame afterwards. The
// status comes last, so Statue_STOPPED replaces whatever the ended stream left.
void ZslbParser::stopLocked(const vor::StopWindow& w) {
    endDataThread();
    // The alarm channel's unsubscription, on a connection of its own.
    if (m_alarmThread.joinable() || m_alarmSock.load() >= 0) {
        closeAlarmChannel(w);
        VOR_LOG_DEBUG("close alarm sock");
    }
    ClearAllList();
    SetStatus(Statue_STOPPED);
    VOR_LOG_DEBUG("zslbparser end stop");
}

bool ZslbParser::startDataThread(const char* failText) {
    // Must come before the thread starts: dataThread leaves its loop as soon as it sees the signal
    // requested.
    m_dataStop.reset();
    if (vor::StartThread(m_dataThread, m_dataEnded, [this] { dataThread(); }, failText)) return true;
    m_dataStop.request();
    // The exchange takes the descriptor out of the member in one step, so it is closed once and
    // streamOpenLocked no longer counts it.
    const int fd = m_mediaSock.exchange(-1);
    if (fd >= 0) SysCloseSocket(fd);
    SetStatus(Statue_CONNECT_FAIL);
    return false;
}

void ZslbParser::endDataThread() {
    // Requested before the shutdown. The woken thread then sees a stop and not a broken
    // connection, and does not set Statue_NET_ERROR.
    m_dataStop.request();
    if (m_dataThread.joinable()) {
        const int fd = m_mediaSock.load();
        if (fd >= 0) SysShutdownSocket(fd);  // wakes the thread; it closes the socket itself
        m_dataThread.join();
    }
    // A thread that ran has already taken its socket out of the member. What is found here belongs
    // to no thread, such as the socket InitConnect opened.
    const int fd = m_mediaSock.exchange(-1);
    if (fd >= 0) {
        SysCloseSocket(fd);
        VOR_LOG_DEBUG("close_to_socket sock");
    }
}

int ZslbParser::ClearAllList() {
    VOR_LOG_DEBUG("ZSLB reset frameinfo list");
    // Queued frames and half-received bytes both go, so the next stream does not continue a chunk
    // begun by the last one.
    clearLists();
    std::lock_guard<std::mutex> l(m_streamMutex);
    m_stream.clear();
    return 0;
}

// ---- binary commands ----

int ZslbParser::LoginDevice(const std::string& user, const std::string& password) {
    const auto call = m_session.call();
    return loginDevice(call.stop(), user, password);
}

// Returns 0 for refused or failed, or 1 to 3 for the privilege taken from the reply's error code:
// code 10 gives 2, a manager. So a nonzero "error" can be a success. A failed send or short reply
// gives 0 and leaves the status alone.
int ZslbParser::loginDevice(const vor::StopSignal& stop, const std::string& user, const std::string& password) {
    const int fd = connectTo(m_port, stop);
    if (fd < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    int privilege = 0;
    vor::ByteBuffer reply(1024);
    if (sendAll(fd, asBytes(zslb::BuildLogin(user, password)), stop) &&
        gather(fd, reply, stop, [&] { return reply.size() >= zslb::kLoginReplySize; })) {
        zslb::LoginReply r;
        zslb::ReadLoginReply(reply.view(), &r);
        VOR_LOG_DEBUG("len %u,error code %u,user pri %u,remoteuserpri %u", r.length, r.error, r.privilege,
                      r.remotePrivilege);
        privilege = zslb::PrivilegeFor(r.error);
        if (privilege == 1) VOR_LOG_DEBUG("Normal user");
        if (privilege == 2) VOR_LOG_DEBUG("manager");
        if (privilege == 3) VOR_LOG_DEBUG("super user");
        // Reached with a code outside 9 to 11. Code 0 also gives no privilege but is not reported
        // as a wrong user or password.
        if (privilege == 0 && r.error != 0) {
            VOR_LOG_INFO("user or password error :%u", r.error);
            SetStatus(Statue_USER_ERROR);
        }
    }
    SysCloseSocket(fd);
    return privilege;
}

int ZslbParser::DoLogin() { return LoginDevice(m_user, m_password); }

int ZslbParser::CheckLoginPasswordEnable(SettingsPort* port) {
    const auto call = m_session.call();
    return checkLoginPasswordEnable(call.stop(), port);
}

int ZslbParser::checkLoginPasswordEnable(const vor::StopSignal& stop, SettingsPort* port) {
    _UserManage_ users{};
    SettingsPort own = SettingsPort::Reached;
    // On failure m_loginPasswordEnabled keeps its former value, so a caller must look at the
    // return value before trusting the member. The local port stands in when the caller does not
    // track one.
    if (readUserList(stop, &users, port ? port : &own) != 1) return 0;
    m_loginPasswordEnabled = users.byLoginPassword != 0;
    VOR_LOG_DEBUG("current have login password enable:%d", users.byLoginPassword);
    return 1;
}

int ZslbParser::CheckUserRight(const std::string& user, const std::string& password, int channel) {
    const auto call = m_session.call();
    return checkUserRight(call.stop(), user, password, channel);
}

int ZslbParser::checkUserRight(const vor::StopSignal& stop, const std::string& user, const std::string& password,
                               int channel) {
    // Only a device known to have its login password off is let in without a login:
    // one whose setting could not be read is logged in to as if it were on.
    // A settings port that cost a limit once in this start is not tried again:
    // each try would wait it out anew. That is a connect that failed (refused, or
    // dropped without a word by a router that forwards only the media port) or a
    // reply that never came (a firewall, or a forwarded port with a dead service
    // behind it, takes the connection and says nothing).
    SettingsPort settingsPort = SettingsPort::Reached;
    if (checkLoginPasswordEnable(stop, &settingsPort) == 1 && !m_loginPasswordEnabled) return 1;
    if (loginDevice(stop, user, password) == 0) return 0;
    // The comparison is exact, including case. This user has passed the login and is not looked up
    // in the rights table.
    if (user == "Admin") return 1;
    _USERPREWPRI_ rights{};
    // The login has checked the password. A device whose settings port cannot be
    // reached still streams: only a right the table denies refuses.
    if (readPrewPri(stop, &rights, &settingsPort) != 1) {
        VOR_LOG_WARN("ZSLB: preview rights could not be read, user let in");
        return 1;
    }
    // A table not marked valid restricts nobody. The channel test also keeps the index into
    // aabyRight within 0 to 15.
    if (rights.byValid != 1 || channel < 0 || channel > zslb::kMaxChannel) return 1;
    // The first slot with the user's name decides. If it is slot 2 and the channel is 5, a zero in
    // aabyRight[2][5] refuses and any other value admits. A user found in no slot is let in.
    for (int i = 0; i < 8; ++i) {
        if (vor::FixedText(rights.aszUserName[i]) != user) continue;
        if (rights.aabyRight[i][channel] == 0) {
            SetStatus(Statue_NO_RIGHT);
            return 0;
        }
        return 1;
    }
    return 1;
}

int ZslbParser::OpenLiveStream(const std::string& user, const std::string& password, int channel) {
    const auto call = m_session.call();
    return openLiveStream(call.stop(), user, password, channel);
}

int ZslbParser::openLiveStream(const vor::StopSignal& stop, const std::string& user, const std::string& password,
                               int channel) {
    // StartStream has tested this already, but OpenLiveStream comes here directly, and the channel
    // has to fit the 16-bit mask.
    if (channel < 0 || channel > zslb::kMaxChannel) return 0;
    const int fd = connectTo(m_port, stop);
    if (fd < 0) return 0;
    if (!sendAll(fd, asBytes(zslb::BuildLiveStream(channel, m_streamType, user, password)), stop)) {
        SysCloseSocket(fd);
        return 0;
    }
    // Larger than the 8-byte head because one read can also bring the rest of the reply and the
    // first media; dropReplyStartStream sorts them.
    vor::ByteBuffer reply(kReplyBufferSize);
    if (!gather(fd, reply, stop, [&] { return reply.size() >= zslb::kReplyHeadSize; })) {
        SysCloseSocket(fd);
        return 0;
    }
    zslb::ReplyHead head;
    zslb::ReadReplyHead(reply.view(), &head);
    if (head.error != 0) {
        SysCloseSocket(fd);
        // Device errors come back negated, 5 as -5. The cap keeps the conversion in range:
        // 0xffffffff becomes -2147483647.
        return -static_cast<int>(std::min<uint32_t>(head.error, INT32_MAX));
    }
    // The declared length decides how many bytes are thrown away below, so an oversized value
    // would swallow the video that follows.
    if (head.length > kMaxLiveReplyLength) {
        VOR_LOG_WARN("ZSLB: live reply declares %u bytes, refused", head.length);
        SysCloseSocket(fd);
        return 0;
    }
    // The device follows its head with length + 512 bytes in all before the media.
    dropReplyStartStream(fd, stop, reply, size_t(head.length) + 512);
    // The connection becomes the media socket only after the reply has been dropped; until then
    // each failure path closes fd itself.
    const int old = m_mediaSock.exchange(fd);
    if (old >= 0) SysCloseSocket(old);  // the socket InitConnect made
    return 1;
}

void ZslbParser::dropReplyStartStream(int fd, const vor::StopSignal& stop, vor::ByteBuffer& reply, size_t drop) {
    {
        std::lock_guard<std::mutex> l(m_streamMutex);
        // Bytes left from an earlier stream would otherwise stand in front of the new media.
        m_stream.clear();
    }
    size_t seen = 0;  // reply bytes counted, head included
    for (;;) {
        // Takes no more than is still to be dropped, so drop - seen cannot go below zero. With
        // length 40, drop is 552: a first read of 300 goes entirely, and from a next read of 400,
        // 252 go and the last 148 enter m_stream as media.
        const size_t take = std::min(reply.size(), drop - seen);
        seen += take;
        reply.consume(take);
        if (!reply.empty()) {
            std::lock_guard<std::mutex> l(m_streamMutex);
            m_stream.append(reply.view());
            reply.clear();
        }
        if (seen >= drop) break;
        if (!gather(fd, reply, stop, [&] { return !reply.empty(); })) break;  // a failed read ends the drop
    }
}

int ZslbParser::GetChannelNum() {
    const auto call = m_session.call();
    return channelCount(call.stop());
}

// Returns 0 for each kind of failure and also for a model not in the table, so 0 does not tell
// them apart.
int ZslbParser::channelCount(const vor::StopSignal& stop) {
    const int fd = connectTo(m_port, stop);
    if (fd < 0) return 0;
    if (!sendAll(fd, asBytes(zslb::BuildChannelCount()), stop)) {
        VOR_LOG_INFO("get number of channnel fail!");
        SysCloseSocket(fd);
        return 0;
    }
    vor::ByteBuffer reply(1024);
    const bool ok = gather(fd, reply, stop, [&] { return reply.size() >= zslb::kChannelReplySize; });
    SysCloseSocket(fd);
    if (!ok) return 0;
    zslb::ChannelReply r;
    zslb::ReadChannelReply(reply.view(), &r);
    if (r.state != 1) {
        VOR_LOG_INFO("chstate id = %u", r.state);
        return 0;
    }
    const int count = zslb::ChannelsForModel(r.model);
    VOR_LOG_DEBUG("type %x", r.model);
    VOR_LOG_DEBUG("channelnum %d", count);
    return count;
}

// ---- media ----

int ZslbParser::FindStreamChunk(const uint8_t* buffer, int length) {
    if (buffer == nullptr || length <= 0) return -1;
    return static_cast<int>(chunked::FindChunk({buffer, static_cast<size_t>(length)}));
}

size_t ZslbParser::StreamFill() {
    std::lock_guard<std::mutex> l(m_streamMutex);
    return m_stream.size();
}

void ZslbParser::ParseStreamData(const uint8_t* data, int n) { parseStream(data, n); }

// Returns the number of frames queued, not bytes used. dataThread takes that count as the sign of
// life, so bytes that complete no frame count as silence.
size_t ZslbParser::parseStream(const uint8_t* data, int n) {
    if (data == nullptr || n <= 0) return 0;
    {
        std::lock_guard<std::mutex> l(m_streamMutex);
        if (!m_stream.append(data, static_cast<size_t>(n))) return 0;  // would overflow: dropped whole
    }
    return cutChunks();
}

// Cuts chunks until the buffer holds no complete one or a stop is requested. The bytes of an
// incomplete chunk stay in m_stream for the next arrival.
size_t ZslbParser::cutChunks() {
    size_t frames = 0;
    while (!m_dataStop.requested()) {
        // While playback has enough frames waiting, this loop sleeps and the data thread does not
        // read its socket, which makes the sender wait. The mutex is not held here, and a stop
        // request ends the wait.
        if (m_playback && GetVideoFrameLeft() >= kBackPressureFrames) {
            m_dataStop.sleepMs(kPollMs);
            continue;
        }
        // Held from the cut until the payload is copied, because the sizes in c refer to the
        // buffer as it stands.
        std::unique_lock<std::mutex> l(m_streamMutex);
        const chunked::Cut c = chunked::NextChunk(m_stream.view(), kMaxChunkSize);
        // Consumed before the kind is looked at: c.size and c.headerSize count from the chunk's
        // start, which is the front of the buffer only after this.
        m_stream.consume(c.skip);
        if (c.kind == chunked::Cut::Kind::NeedMore) return frames;
        if (c.kind == chunked::Cut::Kind::Retry) continue;
        if (c.kind == chunked::Cut::Kind::Audio) {  // no audio for this device
            m_stream.consume(c.size);
            continue;
        }
        // A key frame sets the base time and later frames add their distance from it. With the key
        // at 5000000 microseconds and a frame at 5040000, the stamp is the key's plus 40 ms. A
        // device time not above the key's gives offset 0, so the stamp does not fall behind the
        // key frame.
        uint32_t offsetMs = 0;
        if (c.key) {
            m_frameRate = c.frameRate;
            m_width = c.width;
            m_height = c.height;
            m_keyTimeMs = chunked::KeyFrameTimeMs(c.hour, c.minute, c.second, c.deviceTimeUs);
            m_keyDeviceUs = c.deviceTimeUs;
        } else if (c.deviceTimeUs > m_keyDeviceUs) {
            offsetMs = static_cast<uint32_t>((c.deviceTimeUs - m_keyDeviceUs) / 1000);
        }
        FrameInfo* f = m_videoList.GetFreeNote();
        // At least one byte is asked for, since malloc(0) may return null and an empty payload
        // would then pass for lack of memory.
        char* copy = static_cast<char*>(std::malloc(c.payloadLength ? c.payloadLength : 1));
        if (copy == nullptr) {  // no memory for this frame: drop it, keep the stream going
            // The unused note goes back to the free list, and the chunk is still consumed, or the
            // loop would meet the same one again.
            m_videoList.AddFreeNote(f);
            m_stream.consume(c.size);
            continue;
        }
        if (c.payloadLength) std::memcpy(copy, m_stream.data() + c.headerSize, c.payloadLength);
        m_stream.consume(c.size);
        // The payload is now a separate copy, so the stream buffer need not stay locked while the
        // frame is filled in and queued.
        l.unlock();
        // A reused note may still own the content of its last frame. It has to be freed before the
        // reset below clears the pointer; freeing null does nothing.
        std::free(f->pContent);
        *f = FrameInfo{};
        f->pContent = copy;
        f->nLength = c.payloadLength;
        f->nCodecType = CODEC_H264;
        f->nTimeStamp = m_keyTimeMs + offsetMs;
        f->nFrameRate = m_frameRate;
        f->nWidth = m_width;
        f->nHeight = m_height;
        f->nFrameType = c.key ? 1 : 0;
        // A recording is held back by the socket, never thinned: every frame is kept.
        if (m_playback) m_videoList.AddDataNoteNoTrim(f);
        else m_videoList.AddDataNote(f);
        ++frames;
        // The exchange succeeds only if the status is still the one just read, so a pause set in
        // between is not overwritten with Statue_PLAYING.
        int s = GetStatus();
        if (s != Statue_PAUSE) m_status.compare_exchange_strong(s, Statue_PLAYING);
    }
    return frames;
}

void ZslbParser::dataThread() {
    std::vector<uint8_t> buf(kRecvBufferSize);
    const int fd = m_mediaSock.load();
    {
        bool pending;
        {
            // Held only for this look: cutChunks locks the same mutex itself, so calling it inside
            // this block would block the thread on its own lock.
            std::lock_guard<std::mutex> l(m_streamMutex);
            pending = !m_stream.empty();
        }
        if (pending) cutChunks();  // media that came with the reply
    }
    // Time since the last frame, in empty polls: bytes that complete no frame
    // keep no session alive, however fast they come. Paused is not idle.
    auto lastFrame = std::chrono::steady_clock::now();
    bool silenceReported = false;
    for (;;) {
        if (m_dataStop.requested()) {
            VOR_LOG_DEBUG("pThread->m_bThreadEnd %d,statue %d", 1, GetStatus());
            break;
        }
        size_t got = 0;
        const vor::ReadResult r =
            vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kPollMs), m_dataStop, &got);
        // Tested before Closed and Error because endDataThread's shutdown can look like a lost
        // connection. The loop's top then ends the thread without Statue_NET_ERROR.
        if (r == vor::ReadResult::Stopped || m_dataStop.requested()) continue;
        const int n = static_cast<int>(got);
        if (r == vor::ReadResult::Closed || r == vor::ReadResult::Error) {
            VOR_LOG_INFO("%d,Network error left %zu", m_channel.load(), StreamFill());
            SetStatus(Statue_NET_ERROR);
            break;
        }
        // The parse has to stay on the left of the ||: with the status test first, bytes arriving
        // during a pause would be skipped and the chunk they belong to broken.
        if ((n > 0 && parseStream(buf.data(), n) > 0) || GetStatus() == Statue_PAUSE) {
            lastFrame = std::chrono::steady_clock::now();
            silenceReported = false;
        }
        const auto idleMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastFrame).count();
        // Turns elapsed time into a number of polls. If the scaled poll is 20 ms, 1000 ms without
        // a frame counts as 50, and that is compared with kIdleLimit.
        if (idleMs / vor::ScaledMs(kPollMs) > kIdleLimit) {
            // Playback goes on polling; its silence is reported once.
            if (!silenceReported) VOR_LOG_INFO("%d,No network data error,len %zu", m_channel.load(), StreamFill());
            silenceReported = true;
            if (!m_playback) {
                VOR_LOG_INFO("Set Statue_NODATA_ERROR");
                SetStatus(Statue_NODATA_ERROR);
                break;
            }
        }
    }
    const int own = m_mediaSock.exchange(-1);
    if (own >= 0) SysCloseSocket(own);
    // Also requested when the thread ends by itself, so the signal stands the same after a lost
    // connection as after a stop; m_dataEnded is set last, once the socket is gone.
    m_dataStop.request();
    m_dataEnded = true;
}

// ---- alarms ----

int ZslbParser::ParseAlarmStatus(const zslb::AlarmState& state) {
    // Returns 1 for a state that differs from the last one, even if nothing was raised, for
    // example when an alarm only went away. An unchanged state reports nothing, so a lasting alarm
    // is not repeated.
    if (state == m_prevAlarm) return 0;
    const auto raised = zslb::RaisedAlarms(m_prevAlarm, state, m_channel.load());
    if (!raised.empty()) {
        // Read once, so alarms raised by the same state carry the same time.
        const struct tm now = localNow();
        for (const auto& r : raised) pushAlarm(r.type, r.channel, now);
    }
    m_prevAlarm = state;
    return 1;
}

int ZslbParser::PushAlarmData(const uint8_t* data, int n) {
    if (data == nullptr || n <= 0) return 0;
    // An arrival that would fill the accumulator to its last byte is refused whole. alarmThread
    // leaves that byte out when it works out how much to read.
    if (m_alarmFill + static_cast<size_t>(n) >= kAlarmAccumulatorSize) return 0;
    std::memcpy(m_alarmAcc + m_alarmFill, data, static_cast<size_t>(n));
    m_alarmFill += static_cast<size_t>(n);
    int parsed = 0;
    size_t at = 0;
    // Records follow each other back to back. Where one should begin and none
    // does, the bytes held are no record: they go, and the next arrival must
    // open one. A burst of junk never becomes alarm states.
    while (at < m_alarmFill) {
        const std::span<const uint8_t> held(m_alarmAcc + at, m_alarmFill - at);
        if (!zslb::OpensAlarmRecord(held)) {
            VOR_LOG_DEBUG("ZSLB: %zu alarm-channel bytes are no record, dropped", held.size());
            at = m_alarmFill;
            break;
        }
        // An incomplete record waits for more bytes. Of 200 bytes in good order, two records of 96
        // are parsed and the last 8 are kept.
        if (held.size() < zslb::kAlarmRecordSize) break;
        zslb::AlarmRecord r;
        zslb::ReadAlarmRecord(held, &r);
        ParseAlarmStatus(r.state);
        at += zslb::kAlarmRecordSize;
        parsed = 1;
    }
    // Moves the unfinished rest to the front. Source and target can overlap, which memmove allows
    // and memcpy does not.
    std::memmove(m_alarmAcc, m_alarmAcc + at, m_alarmFill - at);
    m_alarmFill -= at;
    return parsed;
}

int ZslbParser::OpenAlarmChannel() {
    const auto call = m_session.call();
    return openAlarmChannel(call.stop());
}

int ZslbParser::openAlarmChannel(const vor::StopSignal& stop) {
    const int fd = connectTo(m_port, stop);
    if (fd < 0) return 0;
    vor::ByteBuffer answer(kAlarmAccumulatorSize);
    if (!sendAll(fd, asBytes(zslb::BuildAlarm(true)), stop) ||
        !gather(fd, answer, stop, [&] { return answer.size() >= zslb::kAlarmRecordSize; })) {
        SysCloseSocket(fd);
        return 0;
    }
    // Drops what an earlier channel left unfinished, which would otherwise be joined to this
    // connection's first bytes.
    m_alarmFill = 0;
    zslb::AlarmRecord r;
    zslb::ReadAlarmRecord(answer.view(), &r);
    if (r.kind == zslb::kAlarmKind && r.code == zslb::kAlarmSubscribed) {
        pushAlarm(ALARM_DEVICE_START, static_cast<int16_t>(m_channel.load()), localNow());
        // Comparing with an all-zero state makes alarms that are already active at subscription
        // count as raised.
        m_prevAlarm.fill(0);
        ParseAlarmStatus(r.state);
    }
    answer.consume(zslb::kAlarmRecordSize);
    // Records that came in the same read as the answer are parsed here, before the thread starts,
    // so only one thread at a time touches the accumulator.
    if (!answer.empty()) PushAlarmData(answer.data(), static_cast<int>(answer.size()));
    m_alarmSock = fd;
    // Both the socket and the cleared signal must be in place before the thread starts, because it
    // uses them at once.
    m_alarmStop.reset();
    if (!vor::StartThread(m_alarmThread, m_alarmEnded, [this] { alarmThread(); })) {
        m_alarmSock = -1;
        SysCloseSocket(fd);
        return 0;
    }
    return 1;
}

void ZslbParser::alarmThread() {
    const int fd = m_alarmSock.load();
    // PushAlarmData leaves less than one record behind, at most 95 bytes, so the room worked out
    // below shrinks by no more than that.
    uint8_t buf[kAlarmAccumulatorSize];
    for (;;) {
        // Read only what the accumulator can take, so nothing is dropped.
        const size_t room = kAlarmAccumulatorSize - 1 - m_alarmFill;
        size_t n = 0;
        const vor::ReadResult r = vor::ReadSome(fd, buf, room, vor::CadenceDeadline(kAlarmPollMs), m_alarmStop, &n);
        if (r == vor::ReadResult::TimedOut) continue;  // a quiet channel stays open
        if (r != vor::ReadResult::Ok || n == 0) break;  // stopped, closed or failed
        PushAlarmData(buf, static_cast<int>(n));
    }
    const int own = m_alarmSock.exchange(-1);
    if (own >= 0) SysCloseSocket(own);
    // Alarms not yet fetched are discarded when the channel ends, whatever ended it.
    m_alarmList.ClearDataNote();
    m_alarmEnded = true;
}

int ZslbParser::CloseAlarmChannel() {
    // As an operation: after a start or stop under way, and cut by a stop that comes.
    const auto lock = m_session.lock();
    int closed = 1;
    // Going through the session's stop supplies the window that closeAlarmChannel needs to limit
    // its connect, send and read.
    m_session.stop(lock, [&](const vor::StopWindow& w) { closed = closeAlarmChannel(w); });
    return closed;
}

int ZslbParser::closeAlarmChannel(const vor::StopWindow& w) {
    if (!m_alarmThread.joinable()) return 1;  // nothing runs
    // Must be read before the stop request: afterwards the thread sets the flag on its way out
    // too, and a channel that ended by itself would look the same as one ended here.
    const bool ranToEnd = m_alarmEnded.load();
    m_alarmStop.request();
    const int alarmFd = m_alarmSock.load();
    if (alarmFd >= 0) SysShutdownSocket(alarmFd);  // wakes the thread; it closes the socket
    m_alarmThread.join();
    if (ranToEnd) return 1;  // the channel had already ended
    // The unsubscription's connect, send and answer all within the window.
    const int fd = connectTo(m_port, w);
    if (fd < 0) return 0;
    // The answer is waited for but not examined, so once a connection was made the result is 1
    // even if the device does not confirm.
    vor::ByteBuffer answer(zslb::kAlarmRecordSize);
    if (sendAll(fd, asBytes(zslb::BuildAlarm(false)), w))
        vor::ReadUntil(fd, answer, w, [&] { return answer.size() >= zslb::kAlarmRecordSize; });
    vor::CloseSignedOff(fd);
    VOR_LOG_DEBUG("END CLOSE_ALARME");
    return 1;
}

// ---- MCTP ----

int ZslbParser::mctpGet(const vor::StopSignal& stop, std::string_view call, int cseq,
                        std::span<const mctp::Segment> segments, void* record, size_t capacity, SettingsPort* port) {
    const int fd = connectTo(m_mctpPort, stop);
    // Tells the caller whether the port could be connected to at all, so that checkUserRight does
    // not spend another connection limit on it.
    if (port) *port = fd < 0 ? SettingsPort::ConnectFailed : SettingsPort::Reached;
    if (fd < 0) return 0;
    const std::vector<uint8_t> req = mctp::BuildRequest(call, cseq, segments);
    VOR_LOG_DEBUG("MCTP %.*s, %zu bytes", static_cast<int>(call.size()), call.data(), req.size());
    int ok = 0;
    if (sendAll(fd, req, stop)) {
        stop.sleepMs(kMctpReplyPauseMs);
        vor::ByteBuffer reply(kMctpBufferSize);
        // Lives outside the lambda, which parses the growing reply again after each read; the last
        // result is what gets tested below.
        mctp::Record r;
        const vor::ReadResult got = vor::ReadUntil(fd, reply, vor::RecvDeadline(), stop, [&] {
            r = mctp::CutRecordReply(reply.view());
            return r.state != mctp::State::NeedMore;
        });
        // Only a timeout marks the port silent. A malformed reply or a closed connection leaves it
        // Reached, so it may be asked again.
        if (got == vor::ReadResult::TimedOut && port) *port = SettingsPort::Silent;
        if (r.state == mctp::State::Done) {
            VOR_LOG_DEBUG("RECV LEN %zu, Data-Length %zu", reply.size(), r.length);
            // A record longer than the caller's struct is cut to fit. A shorter one leaves the
            // struct's tail as it was, which is why callers in this class pass zeroed structs.
            std::memcpy(record, reply.data() + r.offset, std::min(r.length, capacity));
            ok = 1;
        }
    }
    SysCloseSocket(fd);
    return ok;
}

int ZslbParser::mctpAckOn(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                          std::span<const mctp::Segment> segments, std::string_view marker, bool requireReturnCode) {
    // Neither opens nor closes the connection, so one socket can carry several calls in a row; the
    // caller keeps ownership.
    const std::vector<uint8_t> req = mctp::BuildRequest(call, cseq, segments);
    VOR_LOG_DEBUG("MCTP %.*s, %zu bytes", static_cast<int>(call.size()), call.data(), req.size());
    if (!sendAll(fd, req, stop)) return 0;
    stop.sleepMs(kMctpReplyPauseMs);
    vor::ByteBuffer reply(mctp::kHeadLimit);
    mctp::State s = mctp::State::NeedMore;
    // The return value is not needed because s holds the outcome. A reply judged Failed ends the
    // read at once, and a marker already found counts even if its line end does not arrive.
    gather(fd, reply, stop, [&] {
        s = mctp::CutAck(reply.view(), marker, requireReturnCode);
        if (s != mctp::State::Done) return s == mctp::State::Failed;
        // The marker's line is taken whole, so nothing of this reply is left to
        // be read as the start of the next one on a chained connection.
        const std::string_view t(reinterpret_cast<const char*>(reply.data()), reply.size());
        // The search starts behind the marker: in "Segment-Num:1\r\n" it begins at the 1 and finds
        // the line end after it.
        return t.find("\r\n", t.find(marker) + marker.size()) != std::string_view::npos;
    });
    return s == mctp::State::Done ? 1 : 0;
}

int ZslbParser::mctpSet(const vor::StopSignal& stop, std::string_view call, int cseq,
                        std::span<const mctp::Segment> segments, std::string_view marker) {
    const int fd = connectTo(m_mctpPort, stop);
    if (fd < 0) return 0;
    const int ok = mctpAckOn(fd, stop, call, cseq, segments, marker);
    SysCloseSocket(fd);
    return ok;
}

int ZslbParser::SaveFlash(int sock, int cseq) {
    const auto call = m_session.call();
    return saveFlash(sock, call.stop(), cseq);
}

int ZslbParser::saveFlash(int fd, const vor::StopSignal& stop, int cseq) {
    // The call runs on the caller's open connection and leaves it open; a negative descriptor
    // sends nothing.
    if (fd < 0) return 0;
    return mctpAckOn(fd, stop, "DEV_SaveFlash", cseq, {}, "Segment-Num:");
}

int ZslbParser::GetUserInfo(_UserManage_* out) {
    const auto call = m_session.call();
    return readUserList(call.stop(), out, nullptr);
}

int ZslbParser::readUserList(const vor::StopSignal& stop, _UserManage_* out, SettingsPort* port) {
    // A port already marked ConnectFailed or Silent is not tried again; a null port means the
    // caller wants the attempt regardless.
    if (out == nullptr || (port && *port != SettingsPort::Reached)) return 0;
    return mctpGet(stop, "SYS_USERMNG_GetUserList", 80, {}, out, sizeof *out, port);
}

int ZslbParser::SetUserInfo(_UserManage_ in) {
    const auto call = m_session.call();
    // The segment points at the by-value parameter, which lives until the call returns. The
    // struct's bytes are sent as they lie in memory, so its layout is part of the protocol.
    const mctp::Segment seg[] = {{&in, sizeof in}};
    const int ok = mctpSet(call.stop(), "SYS_USERMNG_ModifyUserInfo", 84, seg, "Segment");
    VOR_LOG_DEBUG("setuserinfo:%d", ok);
    return ok;
}

int ZslbParser::AddUserInfo(_AddUser_ in) {
    const auto call = m_session.call();
    const mctp::Segment seg[] = {{&in, sizeof in}};
    return mctpSet(call.stop(), "SYS_USERMNG_AddUser", 85, seg, "Segment-Num:");
}

int ZslbParser::DelUserInfo(_DelUser_ in) {
    const auto call = m_session.call();
    VOR_LOG_DEBUG("DUser len = %zu", sizeof in);
    const mctp::Segment seg[] = {{&in, sizeof in}};
    return mctpSet(call.stop(), "SYS_USERMNG_DelUser", 85, seg, "Segment-Num:");
}

int ZslbParser::GetUserPrewPri(_USERPREWPRI_* out) {
    const auto call = m_session.call();
    return readPrewPri(call.stop(), out, nullptr);
}

int ZslbParser::readPrewPri(const vor::StopSignal& stop, _USERPREWPRI_* out, SettingsPort* port) {
    if (out == nullptr) return 0;
    // Two calls are needed: the rights request has to carry the user names, so they are fetched
    // first. Zeroed, because without a port to check, a failed list does not stop the request and
    // the names then go out empty.
    _UserManage_ users{};
    readUserList(stop, &users, port);
    // If the list already cost a connect or reply limit, the second call would wait just as long,
    // so it is left out.
    if (port && *port != SettingsPort::Reached) return 0;
    _USERPREWPRI_ request{};
    std::memcpy(request.aszUserName, users.aszUserName, sizeof request.aszUserName);
    const mctp::Segment seg[] = {{&request, sizeof request}};
    return mctpGet(stop, "SYS_GetUserPrewPri", 46, seg, out, sizeof *out, port);
}

int ZslbParser::SetUserPrewPri(_USERPREWPRI_ in) {
    const auto call = m_session.call();
    const mctp::Segment seg[] = {{&in, sizeof in}};
    const int ok = mctpSet(call.stop(), "SYS_SetUserPrewPri", 84, seg, "Segment-Num:");
    VOR_LOG_DEBUG("set user prew pri %d", ok);
    return ok;
}

int ZslbParser::GetSystemInfo(_SystemInfo_* out) {
    const auto call = m_session.call();
    return systemInfo(call.stop(), out);
}

int ZslbParser::systemInfo(const vor::StopSignal& stop, _SystemInfo_* out) {
    if (out == nullptr) return 0;
    return mctpGet(stop, "DEV_GetDeviceInfo", 30, {}, out, sizeof *out);
}

int ZslbParser::GetTVMode() {
    const auto call = m_session.call();
    return tvMode(call.stop());
}

int ZslbParser::tvMode(const vor::StopSignal& stop) {
    _SYSTEM_ attr{};
    // Failure is -1 and not 0, so that a mode of 0 can be told from an error.
    if (mctpGet(stop, "SYS_GetSystemAttr", 58, {}, &attr, sizeof attr) != 1) return -1;
    uint32_t mode;
    // The mode is the four bytes at offset 4 of the record, taken in the host's byte order. memcpy
    // avoids reading through a pointer of the wrong type or alignment.
    std::memcpy(&mode, reinterpret_cast<const uint8_t*>(&attr) + 4, 4);
    VOR_LOG_DEBUG("TVMODE %u", mode);
    return static_cast<int>(mode);
}

int ZslbParser::GetDeviceType() {
    const auto call = m_session.call();
    _SystemInfo_ info{};
    if (systemInfo(call.stop(), &info) != 1) return kDefaultDeviceType;
    const std::string t = vor::FixedText(info.szDeviceType);
    // Reads leading decimal digits: "12AB" gives 12, and text that starts with a letter gives 0,
    // which selects the default below.
    const long v = std::strtol(t.c_str(), nullptr, 10);
    VOR_LOG_DEBUG("Device Type:%lx", v);
    // The range test matters where long is wider than int: without it a large number would be cut
    // down to an unrelated type.
    return (v == 0 || v < INT32_MIN || v > INT32_MAX) ? kDefaultDeviceType : static_cast<int>(v);
}

int ZslbParser::GetHDDInfo(hiCFG_HDD_INFO_S* out) {
    if (out == nullptr) return 0;
    const auto call = m_session.call();
    SettingsPort port = SettingsPort::Reached;
    const int ok = mctpGet(call.stop(), "DEV_GetHddInfo", 84, {}, out, sizeof *out, &port);
    // Only a failed connect becomes -1. A port that takes the connection but stays silent gives 0,
    // like an unusable reply.
    return port == SettingsPort::ConnectFailed ? -1 : ok;
}
