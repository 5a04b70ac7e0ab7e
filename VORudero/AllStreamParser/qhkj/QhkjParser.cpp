#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/Log.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace {

constexpr size_t kTextMax = 255;
constexpr int kGreetingTailMs = 20;  // silence that ends a greeting block (real time)
constexpr int kRequestAfterLoginMs = 200;   // the live or search request follows the login after this
constexpr int kPlaybackAfterLoginMs = 400;  // the playback request follows the login after this
constexpr int kSeekAfterStopMs = 200;       // a seek's playback request follows its playback stop after this
constexpr int kPtzStopDelayMs = 500;        // DoPtzControl's stop form follows its command after this
constexpr size_t kIdleResetAbove = 32;  // receipts this small (keep-alives) do not count as traffic

std::string bounded(const char* s) { return s ? std::string(s, strnlen(s, kTextMax)) : std::string(); }

}  // namespace

QhkjParser::QhkjParser() = default;

QhkjParser::~QhkjParser() {
    m_session.close([&](const vor::StopWindow& w) { stopLocked(w); });
}

// ---- socket ----


int QhkjParser::sendBytes(const qhkj::Bytes& m, const vor::StopSignal& cut) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return vor::SendWithin(m_sock.load(), m.data(), m.size(), cut);
}

int QhkjParser::sendRequest(const qhkj::Bytes& m, unsigned session, const vor::StopSignal& cut,
                            const qhkj::Bytes* owes) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (!m_commands.admits(session)) return -1;
    const int r = vor::SendWithin(m_sock.load(), m.data(), m.size(), cut);
    if (r > 0) m_commands.sent(owes ? std::optional(*owes) : std::nullopt);
    return r;
}

void QhkjParser::setSessionStatus(unsigned session, int status) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_commands.admits(session)) SetStatus(status);
}

void QhkjParser::openToRequests() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_commands.open();
}

void QhkjParser::closeSocket() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    vor::CloseSignedOff(m_sock.exchange(-1));  // a camera's stop form reaches the device
}

void QhkjParser::shutdownSocket() {
    // A sender blocked on it wakes; its owner hands it to the closer at the stop,
    // with its reading side open.
    vor::ShutSending(m_sock.load());
}

// ---- session ----

int QhkjParser::InitConnect(char* /*address*/, int /*port*/) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); }, [&] {
        m_stop.reset();
        return openSocket(m_sock, Statue_CONNECTING);
    });
}

int QhkjParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    return m_session.restart([&](const vor::StopWindow& w) { stopLocked(w); },
                             [&] { return prepareLocked(address, port, user, password, channel, streamType); });
}

int QhkjParser::prepareLocked(char* address, int port, char* user, char* password, int channel, int streamType) {
    std::string a = bounded(address);
    if (a.rfind("http://", 0) == 0) a.erase(0, 7);
    m_address = a;
    m_user = bounded(user);
    m_password = bounded(password);
    m_port = port;
    m_streamType = streamType;
    m_channel = channel;
    m_stop.reset();
    return openSocket(m_sock, Statue_CONNECTING);
}

void QhkjParser::StopStream() {
    m_session.stop([&](const vor::StopWindow& w) { stopLocked(w); });
}

// The one courtesy message of a stop: the stop form a cut camera command owes.
void QhkjParser::stopLocked(const vor::StopWindow& w) {
    endThreads();
    sendOwedStop(w);
    endSession();
}

void QhkjParser::endThreads() {
    m_ptz.close();  // no PTZ thread starts from here on; one in its delay or its send ends now
    m_stop.request();
    if (m_recvThread.joinable()) m_recvThread.join();
    m_threadEnded = true;
    m_ptz.stop();
}

void QhkjParser::sendOwedStop(const vor::StopWindow& w) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_commands.closeAndSendOwed(m_sock.load(), w);
}

void QhkjParser::endSession() {
    closeSocket();
    ClearAllList();
    SetStatus(Statue_STOPPED);
}

int QhkjParser::ClearAllList() {
    clearLists();
    if (m_threadEnded.load()) {
        m_assembly.clear();
        m_playback.clear();
        m_resync = false;
        m_packDiscard = false;
    } else {
        ++m_resetGeneration;  // the receive thread empties its buffers at its next receipt
    }
    return 0;
}

int QhkjParser::GetChannelNum() { return std::max(0, m_channelCount.load()); }

int QhkjParser::checkGreeting(const vor::StopSignal& stop) {
    const int fd = m_sock.load();
    uint8_t block[qhkj::kGreetingMax];
    size_t have = 0;
    const vor::Deadline until = vor::RecvDeadline();
    // Gathered until its fixed fields are in, whatever pieces the network makes of
    // it; each receive takes what is there, up to the longest block.
    while (have < qhkj::kGreetingMin) {
        size_t n = 0;
        const vor::ReadResult r = vor::ReadSome(fd, block + have, sizeof block - have, until, stop, &n);
        have += n;
        if (r != vor::ReadResult::Ok) break;
    }
    if (have == 0) {
        closeSocket();
        return 0;
    }
    // The rest of a longer block, while its pieces keep coming: nothing else can
    // arrive before the login goes out.
    while (have < sizeof block) {
        size_t n = 0;
        const vor::ReadResult r =
            vor::ReadSome(fd, block + have, sizeof block - have, vor::DeadlineAfterMs(kGreetingTailMs), stop, &n);
        have += n;
        if (r != vor::ReadResult::Ok) break;
    }
    const qhkj::Greeting g = qhkj::ReadGreeting({block, have});
    if (have >= qhkj::kGreetingMin) VOR_LOG_DEBUG("psd.ProtocolVersion=%x", g.version);
    return g.accepted ? 1 : 0;
}

int QhkjParser::sendLogin(const vor::StopSignal& stop) { return sendBytes(qhkj::BuildLogin(m_user, m_password), stop); }

int QhkjParser::openLive(const vor::StopSignal& stop) {
    const int r = sendBytes(qhkj::BuildOpenLive(m_channel.load(), m_streamType), stop);
    VOR_LOG_DEBUG("------------ret=%d", r);
    return r;
}

int QhkjParser::connectAndLogin(bool logGreeting, const vor::StopSignal& stop) {
    const int fd = m_sock.load();
    if (fd < 0 || vor::ConnectServer(fd, m_address.c_str(), m_port, stop) != 0) {
        m_sock.exchange(-1);  // a failed connect has closed it
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const int g = checkGreeting(stop);
    if (logGreeting) VOR_LOG_DEBUG("ret3 = %d", g);
    if (g <= 0) {
        VOR_LOG_INFO("------------------");
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (sendLogin(stop) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

bool QhkjParser::startReceiver(bool search) {
    if (m_recvThread.joinable()) m_recvThread.join();  // one that ended by itself
    return vor::StartThread(m_recvThread, m_threadEnded, [this, search] { recvThread(search); },
                            "Qhkj: receive thread not started: %s");
}

int QhkjParser::StartStream() {
    auto lock = m_session.lock();
    if (!m_threadEnded.load()) return 0;  // a session runs: stop it first
    SetStatus(Statue_CONNECTING);
    if (connectAndLogin(false, lock.stop()) == 0) return 0;
    SetStatus(Statue_CONNECTED);
    // A stop cuts the pause short and ends the session: no request follows.
    if (!lock.stop().sleepMs(kRequestAfterLoginMs) || openLive(lock.stop()) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (!startReceiver(false)) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    openToRequests();
    return 1;
}

void QhkjParser::recvThread(bool search) {
    std::vector<uint8_t> buf(qhkj::kRecvChunk);
    const int fd = m_sock.load();
    // While frames are due, only frames cut reset the idle count: bytes that never
    // make one (a stream out of step, junk) end in -10 as silence does. A search,
    // or a refused session, counts every receipt above the keep-alive size.
    int idle = 0;
    uint64_t frames = m_framesCut;
    int keepAlive = 0;
    while (m_stop.sleepMs(kCycleMs)) {
        const int n = SysRecvPoll(fd, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) {
            SetStatus(Statue_NET_ERROR);
            shutdownSocket();
            break;
        }
        if (n > 0) AssembleFrames(buf.data(), static_cast<size_t>(n));
        const int now = GetStatus();
        const bool framesDue = !search && (now == Statue_PLAYING || now == Statue_CONNECTED || now == Statue_CONNECTING ||
                                           now == Statue_BUFFER_OVERFLOW);
        if (m_framesCut != frames || (static_cast<size_t>(std::max(n, 0)) > kIdleResetAbove && !framesDue)) {
            frames = m_framesCut;
            idle = 0;
        }
        if (idle > kIdleCycles) {
            idle = 0;
            const int st = GetStatus();
            // Lost sync (-11) that no frame followed is a stream gone as much as silence is.
            if (st == Statue_PLAYING || st == Statue_CONNECTED || st == Statue_CONNECTING || st == Statue_BUFFER_OVERFLOW) {
                SetStatus(Statue_NODATA_ERROR);
                m_stop.request();
                break;
            }
            // A search that hears nothing ends whatever the status (a refused login or
            // a closed connection would otherwise hold its caller for ever).
            if (search) {
                VOR_LOG_INFO("Qhkj: no search reply");
                m_stop.request();
                break;
            }
        }
        ++idle;
        if (++keepAlive > kKeepAliveCycles) {
            sendBytes(qhkj::BuildKeepAlive(), m_stop);
            keepAlive = 0;
        }
        if (GetStatus() == Statue_NET_ERROR) {
            shutdownSocket();
            break;
        }
    }
    m_threadEnded = true;
}

// ---- frames ----

void QhkjParser::AssembleFrames(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr) return;
    const unsigned gen = m_resetGeneration.load();
    if (gen != m_resetSeen) {
        m_resetSeen = gen;
        m_assembly.clear();
        m_playback.clear();
        m_resync = false;
        m_packDiscard = false;
    }
    size_t off = 0;
    while (off < count && !m_stop.requested()) {
        // What fits now; the rest after the frames ahead of it are cut, so the
        // largest frame the buffer can hold is always taken.
        const size_t took = m_assembly.appendSome(bytes + off, count - off);
        off += took;
        const size_t held = m_assembly.size();
        while (m_assembly.size() >= qhkj::kFrameHeadSize && !m_stop.requested()) {
            const std::span<const uint8_t> v = m_assembly.view();
            if (m_resync) {
                const size_t at = qhkj::FindTag(v);
                if (at == qhkj::npos) {
                    m_assembly.consume(v.size() - 3);  // the tail may begin a tag
                    break;
                }
                m_assembly.consume(at);
                m_resync = false;
                continue;
            }
            const qhkj::Cut c = qhkj::CutFrame(v, m_assembly.capacity());
            if (c.kind == qhkj::Cut::NeedMore) break;
            if (c.kind == qhkj::Cut::TooLarge) {
                VOR_LOG_WARN("Qhkj: frame of %u bytes exceeds the buffer, skipped to the next frame", c.length);
                SetStatus(Statue_BUFFER_OVERFLOW);
                m_assembly.consume(qhkj::kFrameHeadSize);
                m_resync = true;
                continue;
            }
            handleFrame(v.subspan(qhkj::kFrameHeadSize, c.length));
            m_assembly.consume(c.total);
        }
        if (took == 0 && m_assembly.size() == held) break;  // stopped with a full buffer
    }
}

void QhkjParser::handleFrame(std::span<const uint8_t> frame) {
    size_t at = 0;
    while (!m_stop.requested()) {
        const qhkj::Item it = qhkj::NextItem(frame, at);
        if (it.kind == qhkj::Item::End) break;
        if (it.kind == qhkj::Item::Truncated) {
            VOR_LOG_DEBUG("Qhkj: message longer than its frame, rest of the frame dropped");
            break;
        }
        if (it.kind == qhkj::Item::Pack)
            handlePack(it.pack, it.body);
        else
            handleMessage(it.command, it.body);
        at = it.next;
    }
}

void QhkjParser::handleMessage(uint32_t command, std::span<const uint8_t> body) {
    const auto word = [&](uint32_t* v) {
        if (body.size() < 4) return false;
        *v = qhkj::Le32(body.data());
        return true;
    };
    uint32_t v = 0;
    switch (command) {
    case qhkj::kLoginAccepted: break;
    case qhkj::kLoginRefused: {
        const qhkj::Refusal r = word(&v) ? qhkj::LoginRefusal(v) : qhkj::Refusal{};
        if (r.status != 0) SetStatus(r.status);
        VOR_LOG_INFO("登录失败原因：%s", r.text ? r.text : "");
        break;
    }
    case qhkj::kAlarmVideoLoss:
    case qhkj::kAlarmMotion:
    case qhkj::kAlarmSwitchInput:
        if (body.size() >= 12 && qhkj::Le64(body.data() + 4) != 0) {
            // The device's alarm is stamped with the time of day alone: the date fields stay 0.
            std::tm at = localNow();
            at.tm_year = -1900;
            at.tm_mon = -1;
            at.tm_mday = 0;
            pushAlarm(static_cast<int16_t>(qhkj::AlarmType(command)), static_cast<int16_t>(m_channel.load()), at);
        }
        break;
    case qhkj::kChannelCount:
        if (!word(&v)) break;
        if (v >= 1 && v <= 63) m_channelCount = static_cast<int>(v);
        if (static_cast<uint32_t>(m_channel.load()) >= v) SetStatus(Statue_CHANNEL_ERROR);
        break;
    case qhkj::kMedia: handleMedia(body); break;
    case qhkj::kSearchReply: handleSearchReply(body); break;
    case qhkj::kSearchFailed:
        VOR_LOG_INFO("-----------------------------搜索录像文件失败");
        m_stop.request();
        break;
    case qhkj::kPtzDone: VOR_LOG_DEBUG("云台控制成功"); break;
    case qhkj::kPtzFailed:
        if (word(&v))
            if (const char* t = qhkj::PtzFailureText(v)) vor::LogFrom(t, vor::LogLevel::Info, "%s", t);
        break;
    case qhkj::kTalkAccepted: VOR_LOG_DEBUG("请求对讲成功~"); break;
    case qhkj::kTalkRefused:
        VOR_LOG_DEBUG("请求对讲失败~");
        if (word(&v) && v == 0xFFFFFFFFu) VOR_LOG_DEBUG("普通失败返回值");
        break;
    case qhkj::kConfigEntered: VOR_LOG_DEBUG("进入配置成功"); break;
    case qhkj::kConfigData: VOR_LOG_DEBUG("回复配置数据"); break;
    case qhkj::kConfigFailed: VOR_LOG_DEBUG("配置失败"); break;
    case qhkj::kColourValues: VOR_LOG_DEBUG("回复颜色值"); break;
    default: break;
    }
}

void QhkjParser::pace() {
    // Only the receive thread is paced; callers feeding bytes directly are not.
    if (!m_threadEnded.load()) m_stop.sleepMs(kFramePaceMs);
}

void QhkjParser::handleMedia(std::span<const uint8_t> body) {
    qhkj::MediaHeader h;
    std::span<const uint8_t> data;
    if (!qhkj::ReadMediaHeader(body, &h) || !qhkj::MediaData(body, h, &data)) {
        VOR_LOG_DEBUG("Qhkj: media message shorter than its header or data");
        return;
    }
    m_lastFrameTime = static_cast<uint32_t>(h.timeUs / 1000000u);
    switch (h.type) {
    case qhkj::kVideo: {
        for (int st = m_status.load(); st != Statue_PAUSE && st != Statue_PLAYING;)
            if (m_status.compare_exchange_weak(st, Statue_PLAYING)) break;
        FrameInfo* r = m_videoList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        r->pContent = static_cast<char*>(std::malloc(data.empty() ? 1 : data.size()));
        if (!data.empty()) std::memcpy(r->pContent, data.data(), data.size());
        r->nLength = static_cast<uint32_t>(data.size());
        r->nTimeStamp = qhkj::MillisOfDay(m_lastFrameTime.load());
        r->nCodecType = CODEC_H264;
        r->nFrameType = h.kind != 0 ? 1 : 0;
        m_videoList.AddDataNote(r);
        ++m_framesCut;
        pace();
        if (h.kind != 0) {
            sendBytes(qhkj::BuildMediaAck(h.echo), m_stop);
        } else if (++m_pFrames >= kAckEveryPFrames) {
            sendBytes(qhkj::BuildMediaAck(h.echo), m_stop);
            m_pFrames = 0;
        }
        break;
    }
    case qhkj::kAudio: {
        const size_t blocks = qhkj::AudioBlocks(data);
        if (blocks == 0) break;  // no whole block: nothing to play
        FrameInfo* r = m_audioList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        const size_t n = blocks * qhkj::kAudioBlockData;
        r->pContent = static_cast<char*>(std::malloc(n));
        qhkj::CopyAudio(data, reinterpret_cast<uint8_t*>(r->pContent));
        r->nLength = static_cast<uint32_t>(n);
        r->nCodecType = CODEC_IMA_ADPCM;
        r->nFrameType = 1;
        m_audioList.AddDataNote(r);
        ++m_framesCut;
        break;
    }
    case qhkj::kTalkAudio: VOR_LOG_DEBUG("-----对讲音频帧------"); break;
    case qhkj::kJpeg: VOR_LOG_DEBUG("-----JPG帧------"); break;
    case qhkj::kVideoFormat: VOR_LOG_DEBUG("-----视频格式------"); break;
    case qhkj::kAudioFormat: VOR_LOG_DEBUG("-----音频格式------"); break;
    case qhkj::kTalkAudioFormat: VOR_LOG_DEBUG("-----对讲音频格式-----"); break;
    default: break;
    }
}

void QhkjParser::handlePack(const qhkj::PackHeader& h, std::span<const uint8_t> payload) {
    constexpr size_t kPartOneHead = qhkj::kPackPrefixSize + qhkj::kMediaHeaderSize;
    if (h.part == 1) {
        m_playback.clear();
        if (payload.size() < kPartOneHead) {
            VOR_LOG_INFO("Qhkj: playback part 1 of %zu bytes refused", payload.size());
            m_packDiscard = true;
            return;
        }
        qhkj::MediaHeader mh;
        qhkj::ReadMediaHeader(payload.subspan(qhkj::kPackPrefixSize), &mh);
        const uint32_t seconds = static_cast<uint32_t>(mh.timeUs / 1000000u);
        m_playbackClockMs = qhkj::MillisOfDay(seconds);
        m_lastFrameTime = seconds;
        m_packDiscard = false;
        payload = payload.subspan(kPartOneHead);
    } else if (m_packDiscard) {
        return;  // the rest of a refused frame
    }
    if (!m_playback.append(payload)) {
        VOR_LOG_INFO("Qhkj: playback frame above %zu bytes refused", qhkj::kPlaybackSize);
        m_playback.clear();
        m_packDiscard = true;
        return;
    }
    if (h.part != h.parts) return;
    FrameInfo* r = m_videoList.GetFreeNote();
    std::memset(r, 0, sizeof *r);
    const size_t n = m_playback.size();
    r->pContent = static_cast<char*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(r->pContent, m_playback.data(), n);
    r->nLength = static_cast<uint32_t>(n);
    r->nTimeStamp = m_playbackClockMs;
    r->nCodecType = CODEC_H264;
    r->nFrameType = 1;
    m_videoList.AddDataNote(r);
    ++m_framesCut;
    pace();
}

void QhkjParser::handleSearchReply(std::span<const uint8_t> body) {
    const size_t n = qhkj::SearchEntries(body.size());
    for (size_t i = 0; i < n; ++i) {
        const qhkj::SearchEntry e =
            qhkj::ReadSearchEntry(body.data() + qhkj::kSearchPrefixSize + i * qhkj::kSearchEntrySize);
        VideoFileInfo* f = m_fileList.GetFreeNote();  // cleared by the list
        f->StartTime = qhkj::LocalTime(e.start);
        f->EndTime = qhkj::LocalTime(e.end);
        f->nFileType = e.fileType;
        f->Channel = static_cast<int16_t>(m_channel.load());
        m_fileList.AddDataNote(f);
        ++m_fileCount;
    }
    m_stop.request();
}

// ---- search and playback ----

int QhkjParser::SearchVideoFile(TimeInfo start, TimeInfo end, int /*channel*/, int /*fileType*/) {
    auto lock = m_session.lock();
    if (!m_threadEnded.load()) return 0;
    const qhkj::Bytes request =
        qhkj::BuildSearch(m_channel.load(), qhkj::LocalSeconds(start), qhkj::LocalSeconds(end));
    if (connectAndLogin(false, lock.stop()) == 0) return 0;
    // A stop cuts the pause short and ends the session, as StartStream's.
    if (!lock.stop().sleepMs(kRequestAfterLoginMs) || sendBytes(request, lock.stop()) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    SetStatus(Statue_CONNECTED);
    m_fileCount = 0;  // this search's files
    // The receive thread ends on the reply, an error, the idle limit or a stop,
    // which reaches it while it holds the session lock.
    const auto reach = lock.reach(m_stop);
    if (!startReceiver(true)) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_recvThread.join();
    return m_fileCount;
}

int QhkjParser::PlayVideoFile(VideoFileInfo file) {
    auto lock = m_session.lock();
    if (!m_threadEnded.load()) return 0;
    m_fileEndSeconds = qhkj::LocalSeconds(file.EndTime);
    const qhkj::Bytes request = qhkj::BuildPlayback(qhkj::ChannelMask(m_channel.load()),
                                                    qhkj::LocalSeconds(file.StartTime), m_fileEndSeconds.load());
    if (connectAndLogin(true, lock.stop()) == 0) return 0;
    SetStatus(Statue_CONNECTED);
    // A stop cuts the pause short and ends the session, as StartStream's.
    if (!lock.stop().sleepMs(kPlaybackAfterLoginMs) || sendBytes(request, lock.stop()) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (!startReceiver(false)) return 0;
    openToRequests();
    return 1;
}

// The playback controls and the live stop go out only in the open session: a
// start still connecting or logging in has none, so nothing lands before its login.
// Without one (before it, or once a stop has ended it) a control does nothing
// at all: the status stays the stop's and a seek does not pause. They take no
// session lock, so as not to wait behind a search or a start on the device; each
// send waits on a call of its own, raised when a stop begins, before the stop's
// body waits for the send lock it holds.
int QhkjParser::PausePlayBack() {
    const auto call = m_session.call();
    const unsigned session = m_commands.session();
    if (session == 0) return -1;
    const int r = sendRequest(qhkj::BuildPlaybackStop(), session, call.stop());
    setSessionStatus(session, Statue_PAUSE);
    return r;
}

int QhkjParser::ResumePlayBack() {
    const auto call = m_session.call();
    const unsigned session = m_commands.session();
    if (session == 0) return -1;
    const int r = sendRequest(qhkj::BuildPlayback(qhkj::ChannelPlusOne(m_channel.load()), m_lastFrameTime.load(),
                                                  m_fileEndSeconds.load()),
                              session, call.stop());
    setSessionStatus(session, Statue_PLAYING);
    return r;
}

int QhkjParser::SeekPlayBack(TimeInfo time) {
    // Both requests in the session the seek was asked in; a stop cuts the pause
    // short and ends that session, so the request then finds none. The pause
    // holds no lock the stop waits for: it waits on a call of its own, which
    // the stop's end does not lower.
    const auto call = m_session.call();
    const unsigned session = m_commands.session();
    if (session == 0) return -1;
    if (sendRequest(qhkj::BuildPlaybackStop(), session, call.stop()) < 0 && m_commands.session() != session) return -1;
    call.stop().sleepMs(kSeekAfterStopMs);
    return sendRequest(qhkj::BuildPlayback(qhkj::ChannelPlusOne(m_channel.load()), qhkj::LocalSeconds(time),
                                           m_fileEndSeconds.load()),
                       session, call.stop());
}

// ---- requests outside the interface ----

int QhkjParser::StopLive() {
    const auto call = m_session.call();  // as a playback control's
    const int r = sendRequest(qhkj::BuildStopLive(m_channel.load()), m_commands.session(), call.stop());
    SetStatus(Statue_STOPPED);
    return r;
}

int QhkjParser::SwitchChannel(int channel) {
    const int current = m_channel.load();
    if (channel == current) return 0;
    if (static_cast<uint32_t>(channel) >= static_cast<uint32_t>(m_channelCount.load())) {
        SetStatus(Statue_CHANNEL_ERROR);
        return 0;
    }
    m_previousChannel = current;
    m_channel = channel;
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    return 1;
}

// ---- PTZ ----

int QhkjParser::startPtz(int cmd, int data, bool withStop) {
    const int code = qhkj::PtzCode(cmd);
    if (code < 0) {
        VOR_LOG_DEBUG("Qhkj: PTZ command %d has no device code, nothing sent", cmd);
        return EINVAL;
    }
    // Without a session there is no socket to send on: nothing goes out.
    const unsigned session = m_commands.session();
    if (session == 0) return 0;
    const int channel = m_channel.load();
    // Each thread sends from its own copy of the call. A stop that cuts the delay
    // sends the stop form itself.
    const bool started = m_ptz.start([this, channel, data, code, withStop, session](const vor::StopSignal& stop) {
        const qhkj::Bytes end = qhkj::BuildPtz(channel, data, 0);
        if (sendRequest(qhkj::BuildPtz(channel, data, static_cast<uint32_t>(code)), session, stop,
                        withStop ? &end : nullptr) <= 0 ||
            !withStop)
            return;
        if (stop.sleepMs(kPtzStopDelayMs)) sendRequest(end, session, stop);
    });
    return started ? 0 : EAGAIN;
}

int QhkjParser::DoPtzControl(int cmd, int data, int /*channel*/) {
    VOR_LOG_DEBUG("------------ptzCmd=%d", cmd);
    return startPtz(cmd, data, true) == 0 ? 1 : 0;
}

int QhkjParser::DoPtzControlEx(int cmd, int data, int /*channel*/) { return startPtz(cmd, data, false); }
