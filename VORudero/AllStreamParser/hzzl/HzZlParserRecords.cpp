// HzZl record side: paged record search, playback start, pause, resume and seek.
#include <cstring>

#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "base/Log.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"

namespace {

constexpr int kSearchLoopLimit = 150;
constexpr int kSearchSleepMs = 50;        // the search thread's pause before each poll
constexpr int kSearchEmptySleepMs = 100;  // and after a poll that found nothing
constexpr size_t kFullPage = 16;

}  // namespace

int HzZlParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    m_fileList.ClearDataNote();
    auto lock = m_session.lock();
    m_searchStart = start;
    m_searchEnd = end;
    m_searchChannel = channel;
    m_searchType = fileType;
    SetStatus(Statue_CONNECTING);
    if (!sessionReady()) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    resetBuffers();
    if (connectSession(lock.stop()) != Connect::Ok) return -1;
    if (sendLogin(lock.stop()) <= 0) {
        if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    if (send(0, hzzl::BuildSearch(channel, start, hzzl::SearchKindCode(fileType)), lock.stop()) > 0) {
        // The search thread ends on m_stop: its last page, its limit, or a stop,
        // which reaches it while the search holds the session lock.
        const auto reach = lock.reach(m_stop);
        m_searchDone = false;
        m_searchThread = std::thread([this] { SearchThread(); });
        m_searchThread.join();
    }
    return m_fileList.GetLeftSize();
}

void HzZlParser::SearchThread() {
    std::vector<uint8_t> buf(102400);
    int loops = 0;
    // The reply handler raises m_stop on this thread; a stop of the session
    // reaches it through the search's hold of the lock.
    while (m_stop.sleepMs(kSearchSleepMs)) {
        const int n = SysRecvPoll(m_sock[0].load(), buf.data(), static_cast<int>(buf.size()));
        if (n < 0) {
            SetStatus(Statue_NET_ERROR);
            break;
        }
        if (n == 0) {
            if (!m_stop.sleepMs(kSearchEmptySleepMs)) break;
        } else {
            InputConnectionData(0, buf.data(), static_cast<size_t>(n));
        }
        if (loops > kSearchLoopLimit) {
            m_stop.request();
            break;
        }
        ++loops;
    }
    m_searchDone = true;
}

void HzZlParser::ParseSearchReply(std::span<const uint8_t> message) {
    if (message.size() < hzzl::kHeaderSize) return;
    const auto body = message.subspan(hzzl::kHeaderSize);
    switch (message[0]) {
    case hzzl::FILE_LIST: {
        if (body.empty()) {
            m_stop.request();  // the device has no more records
            return;
        }
        const size_t count = body.size() / hzzl::kFileRecordSize;
        const int64_t endSeconds = hzzl::Seconds(m_searchEnd);
        VideoFileInfo last{};
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            VideoFileInfo rec{};
            hzzl::ReadFileRecord(body.data() + i * hzzl::kFileRecordSize, m_searchChannel, &rec);
            if (hzzl::Seconds(rec.StartTime) > endSeconds) {
                m_stop.request();
                break;
            }
            VideoFileInfo* out = m_fileList.GetFreeNote();  // cleared
            out->nFileSize = rec.nFileSize;
            out->nFileType = rec.nFileType;
            out->Channel = rec.Channel;
            out->StartTime = rec.StartTime;
            out->EndTime = rec.EndTime;
            out->nParam1 = rec.nParam1;
            out->nParam2 = rec.nParam2;
            m_fileList.AddDataNote(out);
            last = rec;
            any = true;
        }
        VOR_LOG_DEBUG("HzZl: file list page of %zu records", count);
        if (count < kFullPage) m_stop.request();
        if (!m_stop.requested() && any && hzzl::Seconds(last.EndTime) < endSeconds) {
            // The next page starts one second after the last record's end, without carry.
            TimeInfo from = last.EndTime;
            from.second = static_cast<uint8_t>(from.second + 1);
            send(0, hzzl::BuildSearch(m_searchChannel, from, hzzl::SearchKindCode(m_searchType)), m_stop);
        }
        break;
    }
    case hzzl::LOGIN_RSP: {
        const hzzl::LoginReply r = hzzl::ReadLoginReply(message);
        if (r.result != 0) {
            m_stop.request();
            SetStatus(hzzl::LoginFailureStatus(r.result, r.errorCode));
        } else {
            m_channelCount = r.channels;
            if (m_searchChannel >= r.channels) {
                m_stop.request();
                SetStatus(Statue_CHANNEL_ERROR);
            }
        }
        break;
    }
    default: break;
    }
}

VideoFileInfo HzZlParser::keptFile() const {
    std::lock_guard<std::mutex> kept(m_keptMutex);
    return m_keptFile;
}

int HzZlParser::PlayVideoFile(VideoFileInfo file) {
    auto lock = m_session.lock();
    SetStatus(Statue_CONNECTING);
    if (!sessionReady()) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    {
        std::lock_guard<std::mutex> kept(m_keptMutex);
        m_keptFile = file;
        m_keptFile.pFileName = nullptr;  // the caller's text is not ours to keep
    }
    resetBuffers();
    if (connectSession(lock.stop()) != Connect::Ok) return 0;
    const int sent = sendLogin(lock.stop());
    if (sent <= 0) {
        if (GetStatus() == Statue_CONNECTING) SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    m_playback = true;
    m_endOfFile = false;
    m_prevTick = 0;
    m_flowPaused = false;
    for (int k = 0; k < 2; ++k) m_recvThread[k] = std::thread([this, k] { ReceiveThread(k); });
    return sent;
}

// The playback controls go out only in the session whose login the device
// accepted; a seek's three messages all in the one it was asked in. They take
// no session lock, so as not to wait behind a search or a start on the device;
// each send waits on a call of its own, raised when a stop begins, before the
// stop's body waits for the send lock they hold.
int HzZlParser::PausePlayBack() {
    if (!m_playback) return 0;
    const auto call = m_session.call();
    sendCommand(hzzl::BuildPauseResume(false, m_channel), m_commands.session(), call.stop());
    SetStatus(Statue_PAUSE);
    return 0;
}

int HzZlParser::ResumePlayBack() {
    if (!m_playback) return 0;
    const auto call = m_session.call();
    sendCommand(hzzl::BuildPauseResume(true, m_channel), m_commands.session(), call.stop());
    SetStatus(Statue_PLAYING);
    return 0;
}

int HzZlParser::SeekPlayBack(TimeInfo time) {
    if (!m_playback) return 0;
    const auto call = m_session.call();
    const unsigned session = m_commands.session();
    sendCommand(hzzl::BuildPauseResume(false, m_channel), session, call.stop());
    m_seekTargetSeconds = hzzl::Seconds(time);
    // Pending before the seek goes out: whatever arrives from here on until a key
    // frame near the target is from the old position.
    m_seekPending = true;
    sendCommand(hzzl::BuildSeek(m_channel, hzzl::SeekPosition(keptFile(), time)), session, call.stop());
    sendCommand(hzzl::BuildPauseResume(true, m_channel), session, call.stop());
    return 0;
}
