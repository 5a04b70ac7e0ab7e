#include "VORudero/AllStreamParser/rm/RmParser.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/Log.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr size_t kTextMax = 255;  // address member
constexpr int kMediaPollMs = 30;       // the media thread's longest wait for bytes
constexpr int kMediaIdleMs = 20;       // added to a media cycle that brought no bytes
constexpr int kPlaybackSleepMs = 80;   // the playback thread's pause before each read
constexpr int kMessagePollMs = 300;    // the message thread's cycle
constexpr int kPtzHoldMs = 500;        // a camera command's stop block follows it after this
constexpr size_t kPauseTail = 20;
constexpr size_t kConfigPiece = 1024;
constexpr int kConfigPauseMs = 50;     // around the configuration exchanges of a settings write
constexpr int kConfigPieceGapMs = 30;  // between the 1024-byte pieces of a paced configuration block
constexpr int kNoPlayback = 1;         // a playback control found none to act on: nothing sent

// A camera command's send and read as the kit's, each before its limit unless the
// command's stop signal comes first; a stop's block takes the kit's window forms.
using vor::ReadExactly;
using vor::SendAll;
vor::ReadResult SendAll(int fd, const void* data, size_t n, const vor::StopSignal& stop) {
    return vor::SendAll(fd, data, n, vor::SendDeadline(), stop);
}
vor::ReadResult ReadExactly(int fd, void* out, size_t n, const vor::StopSignal& stop) {
    return vor::ReadExactly(fd, out, n, vor::RecvDeadline(), stop);
}

std::string bounded(const char* s) { return s == nullptr ? std::string() : std::string(s, strnlen(s, kTextMax)); }

// Text up to the first zero, at most n bytes, of a caller's buffer.
std::string_view boundedView(const char* s, size_t n) { return s == nullptr ? std::string_view() : std::string_view(s, strnlen(s, n)); }

// Time since the last frame, counted in passes of an empty poll: bytes that
// complete no frame keep no session alive, however fast they come.
class FrameIdle {
public:
    void reset() { m_since = std::chrono::steady_clock::now(); }
    long long passes(int passMs) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_since);
        return ms.count() / std::max(1, passMs);
    }

private:
    std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
};

}  // namespace

RmParser::RmParser() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_clientId = rm::MakeClientId(static_cast<uint32_t>(std::rand()));
}

RmParser::~RmParser() {
    m_session.close([&](const vor::StopWindow& w) { endSession(w); });
}

rm::ClientId RmParser::ClientId() const {
    std::lock_guard<std::mutex> l(m_playMutex);
    return m_clientId;
}

// ---- sockets ----

int RmParser::connectDevice(const vor::StopSignal& stop) {
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    if (m_host.connect(fd, m_port.load(), stop) != 0) return -1;  // closed by the failed connect
    return fd;
}

bool RmParser::sendBytes(int fd, const uint8_t* p, size_t n, const vor::StopSignal& stop) {
    return fd >= 0 && vor::SendAll(fd, p, n, vor::SendDeadline(), stop) == vor::ReadResult::Ok;
}

bool RmParser::sendBlock(int fd, const rm::Block& b, const vor::StopSignal& stop) {
    return sendBytes(fd, b.data(), b.size(), stop);
}

vor::ReadResult RmParser::readFull(int fd, uint8_t* out, size_t n, const vor::StopSignal& stop, size_t* got) {
    return vor::ReadExactly(fd, out, n, vor::RecvDeadline(), stop, got);
}

// ---- session ----

int RmParser::InitConnect(char* address, int port) {
    return m_session.restart([&](const vor::StopWindow& w) { endSession(w); }, [&] {
        keepInitTarget(address, port);
        m_mediaStop.reset();
        m_messageStop.reset();
        return openSocket(m_mediaSock, Statue_READY);
    });
}

int RmParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    // A running session ends before its sockets are given up.
    return m_session.restart([&](const vor::StopWindow& w) { endSession(w); }, [&] {
        m_host.set(bounded(address));
        m_port = port;
        m_channel = channel;
        m_streamType = streamType;
        m_credentials = rm::BuildCredentials(boundedView(user, kTextMax), boundedView(password, kTextMax));
        {
            std::lock_guard<std::mutex> l(m_mediaMutex);
            m_ids = rm::MakeChunkIds(channel);
        }
        {
            std::lock_guard<std::mutex> l(m_playMutex);
            m_clientId = rm::PreparedClientId(m_clientId);
        }
        m_mediaStop.request();
        m_messageStop.request();
        ClearAllList();  // the first request of the session is number 25
        SetStatus(Statue_CONNECTING);
        return 1;
    });
}

int RmParser::controlLogin(const vor::StopSignal& stop) {
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    const rm::Block login = rm::BuildLogin(nextSequence(), m_credentials, ClientId());
    // A failed connect is not told apart: the login cannot go out.
    const bool connected = m_host.connect(fd, m_port.load(), stop) == 0;
    if (!connected || !sendBlock(fd, login, stop)) {
        if (connected) SysCloseSocket(fd);
        SetStatus(Statue_NET_ERROR);
        return -1;
    }
    uint8_t reply[rm::kReplySize] = {};
    size_t got = 0;
    if (readFull(fd, reply, sizeof reply, stop, &got) == vor::ReadResult::Error) {
        SysCloseSocket(fd);
        return -1;
    }
    if (got == sizeof reply && rm::LoginAccepted(reply)) {
        m_messages.clear();
        m_controlSock = fd;
        m_messageStop.reset();
        if (!vor::StartThread(m_messageThread, m_messageEnded, [this] { messageThread(); },
                              "Create pthread error: %s")) {
            m_controlSock = -1;
            SysCloseSocket(fd);
            return -1;
        }
        return 0;
    }
    // Refused or unanswered: the stream is still tried, without messages.
    SysCloseSocket(fd);
    return 0;
}

int RmParser::mediaLogin(int fd, const vor::StopSignal& stop) {
    if (!sendBlock(fd, rm::BuildMediaLogin(nextSequence(), m_channel.load(), m_streamType.load(), m_credentials),
                   stop))
        return -1;
    uint8_t reply[rm::kReplySize] = {};
    const vor::ReadResult g = readFull(fd, reply, sizeof reply, stop);
    if (g == vor::ReadResult::Error) return -1;
    if (g != vor::ReadResult::Ok) return 0;  // fewer than 8 bytes is no answer
    if (rm::MediaLoginAccepted(reply)) return 1;
    SetStatus(Statue_PASSWORD_ERROR);
    return -1;
}

int RmParser::StartStream() {
    auto lock = m_session.lock();
    // What is left of an earlier session ends first, under this hold: its commands
    // (a stop block they owe still goes, within the window), its threads, its
    // control connection.
    m_session.stop(lock, [&](const vor::StopWindow& w) {
        endCommands(w);
        stopMediaThread();
        stopMessageThread();
    });

    SetStatus(Statue_CONNECTING);
    if (controlLogin(lock.stop()) < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_ptz.open();  // the session is on: its commands may go
    const int fd = connectDevice(lock.stop());
    if (fd < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_mediaSock = fd;
    if (mediaLogin(fd, lock.stop()) <= 0) {
        int s = Statue_CONNECTING;
        m_status.compare_exchange_strong(s, Statue_CONNECT_FAIL);
        return 0;
    }
    SetStatus(Statue_CONNECTED);
    m_mediaStop.reset();
    if (!vor::StartThread(m_mediaThread, m_mediaEnded, [this] { mediaThread(); }, "Create pthread error: %s")) {
        m_mediaStop.request();
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

void RmParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { endSession(w); });
}

void RmParser::endCommands(const vor::StopWindow& w) {
    m_ptz.close();  // a command in its hold or waiting for the device ends at once
    m_ptz.stop();
    std::optional<rm::Block> owed;
    {
        std::lock_guard<std::mutex> l(m_commandMutex);
        owed = m_commands.close();
    }
    if (owed) sendPtzBlock(rm::Numbered(*owed, nextSequence()), w);
}

void RmParser::owes(std::optional<rm::Block> stop) {
    std::lock_guard<std::mutex> l(m_commandMutex);
    m_commands.sent(std::move(stop));
}

void RmParser::stopMediaThread() {
    m_playbackOpen = false;  // the playback, if it was one, ends here
    m_mediaStop.request();
    if (m_mediaThread.joinable()) {
        {
            std::lock_guard<std::mutex> l(m_sockMutex);
            if (const int fd = m_mediaSock.load(); fd >= 0) SysShutdownSocket(fd);  // wakes the thread
        }
        m_mediaThread.join();
    }
    m_mediaEnded = true;
    if (const int fd = m_mediaSock.exchange(-1); fd >= 0) SysCloseSocket(fd);
}

void RmParser::stopMessageThread() {
    m_messageStop.request();
    if (m_messageThread.joinable()) {
        {
            std::lock_guard<std::mutex> l(m_sockMutex);
            if (const int fd = m_controlSock.load(); fd >= 0) SysShutdownSocket(fd);
        }
        m_messageThread.join();
    }
    m_messageEnded = true;
    if (const int fd = m_controlSock.exchange(-1); fd >= 0) SysCloseSocket(fd);
}

void RmParser::endSession(const vor::StopWindow& w) {
    // The commands first: the session ends at the device when its control connection closes.
    endCommands(w);
    m_messageStop.request();
    stopMediaThread();
    stopMessageThread();
    ClearAllList();
}

int RmParser::ClearAllList() {
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    {
        std::lock_guard<std::mutex> l(m_playMutex);
        m_playback.nFileSize = 0;
    }
    m_playbackSize = 0;
    {
        std::lock_guard<std::mutex> l(m_mediaMutex);
        m_media.clear();
    }
    m_sequence = 25;
    return 0;
}

// ---- control messages ----

void RmParser::InputMessages(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return;
    size_t done = 0;
    while (done < length) {
        const size_t took = m_messages.appendSome(bytes + done, length - done);
        done += took;
        bool progressed = false;
        for (;;) {
            const rm::MessageCut c = rm::CutMessage(m_messages.view(), m_messages.capacity());
            m_messages.consume(c.skip);
            progressed |= c.skip > 0;
            if (c.kind == rm::MessageCut::Kind::NeedMore) break;
            progressed = true;
            if (c.kind == rm::MessageCut::Kind::Retry) continue;
            if (c.kind == rm::MessageCut::Kind::Heartbeat) {
                const int fd = m_controlSock.load();
                if (fd >= 0) sendBytes(fd, m_messages.data(), rm::kHeartbeatSize, m_messageStop);
                VOR_LOG_DEBUG("Heart Beat");
            } else if (c.kind == rm::MessageCut::Kind::Alarm) {
                const auto alarms = rm::AlarmsOf(m_messages.view().subspan(rm::kAlarmHeadSize, c.size - rm::kAlarmHeadSize));
                for (const AlarmInfo& a : alarms) {
                    AlarmInfo* slot = m_alarmList.GetFreeNote();
                    if (slot == nullptr) continue;
                    *slot = a;
                    VOR_LOG_DEBUG("m_Alarm->Channel %d", a.Channel);
                    m_alarmList.AddDataNote(slot);
                }
            }
            m_messages.consume(c.size);
        }
        if (took == 0 && !progressed) break;  // cannot happen: a held message always fits
    }
}

void RmParser::messageThread() {
    VOR_LOG_DEBUG("Enter");
    const int fd = m_controlSock.load();
    std::vector<uint8_t> buf(kReadSize);
    int idle = 0;
    bool closed = false;
    while (!m_messageStop.requested()) {
        int n = 0;
        if (closed) {
            m_messageStop.sleepMs(kMessagePollMs);
        } else {
            size_t got = 0;
            const vor::ReadResult r =
                vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kMessagePollMs), m_messageStop, &got);
            if (r == vor::ReadResult::Stopped) break;
            n = r == vor::ReadResult::Error ? -1 : static_cast<int>(got);
            if (r == vor::ReadResult::Closed) closed = true;  // nothing more will come; the idle count runs out
        }
        if (m_messageStop.requested()) break;
        if (n < 0) {
            SetStatus(Statue_NET_ERROR);
            break;
        }
        if (n > 0) {
            InputMessages(buf.data(), static_cast<size_t>(n));
            idle = 0;
        }
        if (idle > kIdleLimit) {
            SetStatus(Statue_NODATA_ERROR);
            m_messageStop.request();
            break;
        }
        ++idle;
    }
    {
        std::lock_guard<std::mutex> l(m_sockMutex);
        if (const int own = m_controlSock.exchange(-1); own >= 0) SysCloseSocket(own);
    }
    m_messageEnded = true;
    VOR_LOG_DEBUG("Exit");
}

// ---- media ----

size_t RmParser::MediaFill() {
    std::lock_guard<std::mutex> l(m_mediaMutex);
    return m_media.size();
}

size_t RmParser::InputMedia(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return 0;
    size_t frames = 0;
    const bool baseRule = m_playbackSize.load() > 0 || m_streamType.load() == 0;
    std::lock_guard<std::mutex> l(m_mediaMutex);
    size_t done = 0;
    while (done < length) {
        const size_t took = m_media.appendSome(bytes + done, length - done);
        done += took;
        bool progressed = false;
        for (;;) {
            const rm::ChunkCut c = rm::CutChunk(m_media.view(), m_ids, m_media.capacity());
            m_media.consume(c.skip);
            progressed |= c.skip > 0;
            if (c.kind == rm::ChunkCut::Kind::NeedMore) break;
            progressed = true;
            if (c.kind == rm::ChunkCut::Kind::Retry) continue;
            char* copy = static_cast<char*>(std::malloc(c.payloadSize ? c.payloadSize : 1));
            if (copy == nullptr) {  // no memory for this frame: drop it, keep the stream going
                m_media.consume(c.size);
                continue;
            }
            if (c.payloadSize) std::memcpy(copy, m_media.data() + c.payloadOffset, c.payloadSize);
            const uint32_t ts = rm::FrameTimeMs(c, baseRule, &m_base);
            m_media.consume(c.size);
            FrameInfo* f = m_videoList.GetFreeNote();
            std::free(f->pContent);
            *f = FrameInfo{};
            f->pContent = copy;
            f->nLength = c.payloadSize;
            f->nCodecType = CODEC_H264;
            f->nTimeStamp = ts;
            f->nFrameType = c.key ? 1 : 0;
            m_videoList.AddDataNote(f);
            VOR_LOG_DEBUG("\rpts %u h:%d m:%d s:%d    ", ts, m_base.hour, m_base.minute, m_base.second);
            ++frames;
            // A paused playback stays paused: the player resumes only from status 6.
            int s = GetStatus();
            while (s != Statue_PAUSE && s != Statue_PLAYING && !m_status.compare_exchange_weak(s, Statue_PLAYING)) {
            }
        }
        if (took == 0 && !progressed) break;  // cannot happen: a held chunk always fits
    }
    return frames;
}

void RmParser::mediaThread() {
    const int fd = m_mediaSock.load();
    std::vector<uint8_t> buf(kReadSize);
    FrameIdle idle;
    while (!m_mediaStop.requested()) {
        size_t got = 0;
        const vor::ReadResult r =
            vor::ReadSome(fd, buf.data(), buf.size(), vor::CadenceDeadline(kMediaPollMs), m_mediaStop, &got);
        if (r == vor::ReadResult::Stopped) break;
        const int n = static_cast<int>(got);
        // A closed connection reads as nothing, a whole poll long.
        if (r == vor::ReadResult::Closed) m_mediaStop.sleepMs(kMediaPollMs);
        if (r == vor::ReadResult::Error) {
            SetStatus(Statue_NET_ERROR);
            break;
        }
        if (n > 0) {
            if (InputMedia(buf.data(), static_cast<size_t>(n)) > 0) idle.reset();
        } else {
            m_mediaStop.sleepMs(kMediaIdleMs);
        }
        if (GetStatus() == Statue_PAUSE) idle.reset();  // paused is not idle
        if (idle.passes(vor::ScaledMs(kMediaPollMs) + vor::ScaledMs(kMediaIdleMs)) > kIdleLimit) {
            SetStatus(Statue_NODATA_ERROR);
            m_mediaStop.request();
            break;
        }
    }
    {
        std::lock_guard<std::mutex> l(m_sockMutex);
        if (const int own = m_mediaSock.exchange(-1); own >= 0) SysCloseSocket(own);
    }
    ClearAllList();
    m_mediaEnded = true;
}

void RmParser::playbackThread() {
    const int fd = m_mediaSock.load();
    std::vector<uint8_t> buf(kReadSize);
    int idle = 0;
    while (m_mediaStop.sleepMs(kPlaybackSleepMs)) {
        // One read, waiting up to the receive limit: nothing (n 0) on a time-out or a close.
        size_t got = 0;
        const vor::ReadResult r = vor::ReadSome(fd, buf.data(), buf.size(), vor::RecvDeadline(), m_mediaStop, &got);
        if (m_mediaStop.requested()) break;
        const int n = r == vor::ReadResult::Error ? -1 : static_cast<int>(got);
        if (n < 0) {
            SetStatus(Statue_NET_ERROR);
            break;
        }
        // Only frames reset the count: bytes that never complete one are no playback.
        if (n > 0 && InputMedia(buf.data(), static_cast<size_t>(n)) > 0) idle = 0;
        if (idle > kIdleLimit) {
            SetStatus(Statue_NODATA_ERROR);
            m_mediaStop.request();
            break;
        }
        if (GetStatus() != Statue_PAUSE) ++idle;  // a paused device sends nothing
    }
    // The playback connection stays open until StopStream.
    m_mediaEnded = true;
}

// ---- remote playback ----

int RmParser::PlayVideoFile(VideoFileInfo file) {
    auto lock = m_session.lock();
    // The connection of a running stream or playback closes before a new one opens.
    stopMediaThread();
    file.pFileName = nullptr;  // the caller's text stays the caller's
    rm::ClientId id;
    {
        std::lock_guard<std::mutex> l(m_playMutex);
        m_playback = file;
        id = m_clientId;
    }
    m_playbackSize = file.nFileSize;
    // Its controls go to the device from now on, whatever it answers to this request.
    m_playbackOpen = true;
    {
        std::lock_guard<std::mutex> l(m_mediaMutex);
        m_media.clear();
    }
    const rm::Block play = rm::BuildPlayControl(nextSequence(), rm::kPlay, id, file);
    const int fd = connectDevice(lock.stop());
    bool accepted = false;
    if (fd >= 0 && sendBlock(fd, play, lock.stop())) {
        uint8_t reply[rm::kReplySize] = {};
        accepted =
            readFull(fd, reply, sizeof reply, lock.stop()) == vor::ReadResult::Ok && rm::PlayControlAccepted(reply);
    }
    if (accepted) {
        m_mediaSock = fd;
        m_mediaStop.reset();
        if (vor::StartThread(m_mediaThread, m_mediaEnded, [this] { playbackThread(); }, "Create pthread error: %s"))
            return 1;  // the thread runs: frames will come
        m_mediaStop.request();
        m_mediaSock = -1;
    }
    if (fd >= 0) SysCloseSocket(fd);
    VOR_LOG_INFO("SetStatus(Statue_NET_ERROR);");
    SetStatus(Statue_NET_ERROR);
    return 0;
}

int RmParser::playControl(rm::PlayAction action, const TimeInfo* seekTo, bool* accepted) {
    auto lock = m_session.lock();
    *accepted = false;
    // A control that waited for the lock behind a stop finds no playback: it
    // would open a connection and wait on a device the session has left.
    if (!m_playbackOpen) return kNoPlayback;
    VideoFileInfo file;
    rm::ClientId id;
    {
        std::lock_guard<std::mutex> l(m_playMutex);
        file = m_playback;
        id = m_clientId;
    }
    const rm::Block b = rm::BuildPlayControl(nextSequence(), action, id, file, seekTo);
    const int fd = connectDevice(lock.stop());
    if (fd < 0) return -1;
    if (!sendBlock(fd, b, lock.stop())) {
        SysCloseSocket(fd);
        return -1;
    }
    uint8_t reply[rm::kReplySize] = {};
    const vor::ReadResult g = readFull(fd, reply, sizeof reply, lock.stop());
    if (g == vor::ReadResult::Error) {
        SysCloseSocket(fd);
        return -1;
    }
    *accepted = g == vor::ReadResult::Ok && rm::PlayControlAccepted(reply);
    if (*accepted && action != rm::kSeek) {
        uint8_t tail[kPauseTail];
        readFull(fd, tail, sizeof tail, lock.stop());
    }
    SysCloseSocket(fd);
    return 0;
}

int RmParser::PausePlayBack() {
    bool accepted;
    const int r = playControl(rm::kPause, nullptr, &accepted);
    if (r == kNoPlayback) return 0;
    // The player resumes only from status 6. A playback that has already failed
    // keeps its error.
    if (accepted) {
        int s = GetStatus();
        while ((s == Statue_PLAYING || s == Statue_CONNECTED) && !m_status.compare_exchange_weak(s, Statue_PAUSE)) {
        }
    }
    return r;
}

int RmParser::ResumePlayBack() {
    bool accepted;
    const int r = playControl(rm::kPlay, nullptr, &accepted);
    if (r == kNoPlayback) return 0;
    // Whatever the device answered: the player has left its pause, and a device
    // that does not play on shows as a stream without frames.
    int s = Statue_PAUSE;
    m_status.compare_exchange_strong(s, Statue_PLAYING);
    return r;
}

int RmParser::SeekPlayBack(TimeInfo time) {
    bool accepted = false;
    const int r = playControl(rm::kSeek, &time, &accepted);
    if (r == kNoPlayback) return 0;
    if (r != 0 || !accepted) {
        VOR_LOG_INFO("SetStatus(Statue_NET_ERROR);");
        SetStatus(Statue_NET_ERROR);
    }
    return 0;
}

// ---- record search ----

int RmParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    auto lock = m_session.lock();
    SetStatus(Statue_CONNECTING);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSearchBufferSize]);
    int fd = -1;
    auto fail = [&] {
        SetStatus(Statue_NET_ERROR);
        if (fd >= 0) SysCloseSocket(fd);
        return -1;
    };
    if (!buf) {
        SetStatus(-7);
        return fail();
    }
    // Numbered once connected: a search that began before the session's Prepare
    // reaches the device with that session's numbers.
    fd = connectDevice(lock.stop());
    if (fd < 0) return fail();
    const rm::Block request = rm::BuildSearch(nextSequence(), start, end, channel, fileType);
    if (!sendBlock(fd, request, lock.stop())) return fail();
    // Exactly the head: records that came in the same segment stay for the next read.
    uint8_t head[rm::kReplySize];
    rm::SearchHead h;
    if (readFull(fd, head, sizeof head, lock.stop()) != vor::ReadResult::Ok) return fail();
    if (!rm::ReadSearchHead(head, kSearchBufferSize, &h)) {
        VOR_LOG_INFO("RM search refused: total %u, status %u", h.total, h.status);
        return fail();
    }
    const size_t recordBytes = h.total - rm::kReplySize;
    if (recordBytes > 0 && readFull(fd, buf.get(), recordBytes, lock.stop()) != vor::ReadResult::Ok) return fail();
    SysCloseSocket(fd);
    fd = -1;
    const size_t count = recordBytes / rm::kSearchRecordSize;
    for (size_t k = 0; k < count; ++k) {
        rm::SearchRecord r;
        rm::ReadSearchRecord({buf.get() + k * rm::kSearchRecordSize, rm::kSearchRecordSize}, &r);
        VideoFileInfo* f = m_fileList.GetFreeNote();
        if (f == nullptr) {
            VOR_LOG_INFO("GetFreeNote error");
            continue;
        }
        // The device's 128 name bytes need not end in a zero: one more is kept for it.
        char* name = static_cast<char*>(std::malloc(rm::kSearchNameSize + 1));
        if (name != nullptr) {
            std::memcpy(name, r.name.data(), rm::kSearchNameSize);
            name[rm::kSearchNameSize] = 0;
        }
        f->pFileName = name;
        f->nFileNameLength = rm::kSearchNameSize;
        f->nFileSize = r.fileSize;
        f->nFileType = static_cast<int16_t>(r.fileType & 0xffff);
        f->Channel = static_cast<int16_t>(rm::HighestChannel(r.channelMask, channel));
        f->StartTime = TimeInfo{start.year, start.month, start.day, r.start[0], r.start[1], r.start[2], 0};
        f->EndTime = TimeInfo{start.year, start.month, start.day, r.end[0], r.end[1], r.end[2], 0};
        f->nParam1 = 0;
        f->nParam2 = 0;
        m_fileList.AddDataNote(f);
    }
    return static_cast<int>(count);
}

// ---- PTZ ----

int RmParser::DoPtzControl(int cmd, int data, int channel) {
    return m_ptz.start([this, cmd, data, channel](const vor::StopSignal& stop) { ptzThread(cmd, data, channel, stop); })
               ? 1
               : 0;
}

void RmParser::ptzThread(int cmd, int data, int channel, const vor::StopSignal& stop) {
    // The owner's signal ends every wait here: a stop, a new start or a silent
    // device holds nobody up. Cut short, the command leaves its stop block to
    // whoever closed the owner.
    if (cmd > 0) {
        bool listed = false;
        rm::PtzCode(cmd, &listed);
        if (listed) VOR_LOG_DEBUG("PTZ CMD %d", cmd);
        if (sendPtzBlock(rm::BuildPtzStart(nextSequence(), cmd, data, channel), stop))
            owes(rm::BuildPtzStop(0, m_channel.load()));
        if (!stop.sleepMs(kPtzHoldMs)) return;
    }
    if (stop.requested()) return;
    if (sendPtzBlock(rm::BuildPtzStop(nextSequence(), m_channel.load()), stop)) owes(std::nullopt);
}

template <class Within>
bool RmParser::sendPtzBlock(const rm::Block& b, const Within& within) {
    const int fd = SysSocketCreate();
    if (fd < 0) return false;
    if (m_host.connect(fd, m_port.load(), within) != 0) return false;  // closed by the failed connect
    const bool sent = SendAll(fd, b.data(), b.size(), within) == vor::ReadResult::Ok;
    if (sent) {
        // The reply is read and not examined; what the device sends after it the closer takes.
        uint8_t reply[rm::kReplySize];
        ReadExactly(fd, reply, sizeof reply, within);
    }
    vor::CloseSignedOff(fd);
    return sent;
}

// ---- channel settings ----

int RmParser::DeviceModelQuery() {
    auto lock = m_session.lock();
    return modelQuery(lock.stop());
}

int RmParser::modelQuery(const vor::StopSignal& stop) {
    const rm::Block request = rm::BuildModelQuery(nextSequence());
    const int fd = connectDevice(stop);
    uint8_t reply[rm::kModelReplySize] = {};
    const bool ok =
        fd >= 0 && sendBlock(fd, request, stop) && readFull(fd, reply, sizeof reply, stop) == vor::ReadResult::Ok;
    if (fd >= 0) SysCloseSocket(fd);
    const int model = ok ? rm::ReadModel(reply, request) : -1;
    if (model < 0) {
        SetStatus(Statue_NET_ERROR);
        return -1;
    }
    const int count = rm::ChannelsForModel(model);
    VOR_LOG_DEBUG("RM model %04x, %d channels", model, count);
    return count;
}

int RmParser::readConfig(std::vector<uint8_t>* block, rm::ConfigHead* head, bool paced, const vor::StopSignal& stop) {
    const rm::Block request = rm::BuildReadConfig(nextSequence());
    const int fd = connectDevice(stop);
    if (fd < 0) return -10;
    auto fail = [&](int code) {
        SysCloseSocket(fd);
        return code;
    };
    if (!sendBlock(fd, request, stop)) return fail(-2);
    if (paced) stop.sleepMs(kConfigPauseMs);
    uint8_t h[rm::kConfigHeadSize];
    if (readFull(fd, h, sizeof h, stop) != vor::ReadResult::Ok) return fail(-3);
    rm::ReadConfigHead(h, head);
    if (head->status != 0) return fail(-9);
    // A block larger than the read buffer cannot be held whole.
    if (head->total > kConfigBufferSize) return fail(-4);
    block->assign(head->total, 0);
    size_t have = 0;
    while (have < block->size()) {
        if (paced) stop.sleepMs(kConfigPieceGapMs);
        const size_t piece = std::min(kConfigPiece, block->size() - have);
        if (readFull(fd, block->data() + have, piece, stop) != vor::ReadResult::Ok) return fail(-4);
        have += piece;
    }
    SysCloseSocket(fd);
    return 0;
}

int RmParser::GetDeviceChanelInfo() {
    auto lock = m_session.lock();
    const int count = modelQuery(lock.stop());
    std::vector<uint8_t> block;
    rm::ConfigHead head;
    if (readConfig(&block, &head, false, lock.stop()) != 0) {
        SetStatus(Statue_NET_ERROR);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        _ChannelInfoSetting* s = m_channelList.GetFreeNote();
        if (s == nullptr) continue;
        *s = rm::ReadChannelSetting(block, i);
        VOR_LOG_DEBUG("%d", s->stMain.nFrameRate);
        m_channelList.AddDataNote(s);
    }
    return count;
}

int RmParser::SetDeviceChanelInfo(_ChannelInfoSetting setting) {
    auto lock = m_session.lock();
    const int c = setting.nChannel;
    int result = -1;
    [&] {
        // Channel 255 stands for every channel the device model has.
        int first = c, last = c;
        if (c == 255) {
            const int n = modelQuery(lock.stop());
            if (n < 0) return;
            first = 0;
            last = std::min(n, rm::kMaxConfigChannels) - 1;
        } else if (c < 0 || c >= rm::kMaxConfigChannels) {
            VOR_LOG_WARN("RM: channel %d outside 0-%d, settings not written", c, rm::kMaxConfigChannels - 1);
            return;
        }
        std::vector<uint8_t> block;
        rm::ConfigHead head;
        if (const int r = readConfig(&block, &head, true, lock.stop()); r != 0) {
            result = r;
            return;
        }
        lock.stop().sleepMs(kConfigPauseMs);
        if (c != 255 && setting.szName[0] != 0) rm::WriteChannelName(block, setting, c);
        for (int i = first; i <= last; ++i) rm::WriteChannelSetting(block, setting, i);
        rm::WriteDeviceAlarm(block, setting);

        const rm::Block request = rm::BuildWriteConfig(nextSequence(), head.text, static_cast<uint32_t>(block.size()));
        const int fd = connectDevice(lock.stop());
        if (fd < 0) {
            result = -5;
            return;
        }
        auto finish = [&](int code) {
            SysCloseSocket(fd);
            result = code;
        };
        if (!sendBlock(fd, request, lock.stop())) return finish(-6);
        uint8_t reply[rm::kReplySize];
        if (readFull(fd, reply, sizeof reply, lock.stop()) != vor::ReadResult::Ok) return finish(-7);
        if (rm::StatusOk(reply)) {
            size_t sent = 0;
            while (sent < block.size()) {
                const size_t piece = std::min(kConfigPiece, block.size() - sent);
                if (!sendBytes(fd, block.data() + sent, piece, lock.stop())) break;
                sent += piece;
                if (sent < block.size()) lock.stop().sleepMs(kConfigPieceGapMs);
            }
            if (sent < block.size()) return finish(-8);
        }
        lock.stop().sleepMs(kConfigPauseMs);
        uint8_t final[rm::kReplySize];
        finish(readFull(fd, final, sizeof final, lock.stop()) == vor::ReadResult::Ok && rm::StatusOk(final) ? 1 : -1);
    }();
    if (result != 1) SetStatus(Statue_NET_ERROR);
    return result;
}
