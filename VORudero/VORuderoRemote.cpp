// Remote records: search, playback of a record file, and its download into MP4.
// Every request runs on a thread the player owns; stop() ends and joins them.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/Log.h"
#include "VORudero/recording/MP4Maker.h"
#include "VORudero/VORudero.h"

namespace {

constexpr int kSearchDelayMs = 1000;   // the device needs a moment after the login
constexpr int kNoDownloadFrameMs = 20;

// Set on a download thread, so a stop from its own callback is told apart.
thread_local bool t_downloadThread = false;

int64_t secondsOfDay(const TimeInfo& t) { return int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second; }

}  // namespace

// ---- workers ----

void VORudero::startWorker(std::function<void()> body) {
    std::lock_guard<std::mutex> l(m_remoteMutex);
    // Workers that have ended are joined here, so the list stays short.
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (*it->done) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, body = std::move(body), done] {
        markOwnThread();
        body();
        m_workerCalls.leave();  // a stop that keeps cutting the workers waits for this
        // Then it may be joined under the lock, which leave() takes.
        *done = true;
    });
    // Counted before the lock is let go, so before the worker can leave, and
    // only once its thread runs: a stop that begins meanwhile waits for it.
    m_workerCalls.admitLocked();
    m_workers.push_back(Worker{std::move(t), std::move(done)});
}

bool VORudero::waitRemote(int ms) {
    std::unique_lock<std::mutex> l(m_remoteMutex);
    m_remoteCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_workerCalls.stoppingLocked(); });
    return !m_workerCalls.stoppingLocked();
}

void VORudero::stopRemote() {
    onStopDownloadRemoteFile();
    // Cuts a prepare or a search in progress short, however late a worker reaches
    // the protocol object, and ends what it started once the workers are joined.
    m_workerCalls.refuse();
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> l(m_remoteMutex);
        workers.swap(m_workers);
    }
    m_workerCalls.end(
        [this] {
            if (m_parser) m_parser->StopStream();
        },
        [&] {
            for (Worker& w : workers) w.thread.join();
        });
    std::lock_guard<std::mutex> l(m_remoteMutex);
    m_workerCalls.reopenLocked();
}

// ---- search ----

void VORudero::searchVideoFile(const DeviceEndpoint& device, const TimeInfo& start, const TimeInfo& end, int fileType) {
    setInformation(device);
    startWorker([this, start, end, fileType] { searchThread(start, end, fileType); });
}

void VORudero::searchThread(TimeInfo start, TimeInfo end, int fileType) {
    int result = -1;
    std::vector<VideoFileInfo> files;
    bool listed = false;
    // A failed prepare of any kind (zero or negative) is no search.
    if (m_parser && prepare() > 0 && waitRemote(kSearchDelayMs))
        result = m_parser->SearchVideoFile(start, end, information().channel, fileType);
    if (result >= 0) {
        log("Search file return %d", result);
        listed = true;
        // One call more than announced: the last one finds the list empty.
        for (int64_t i = 0; i <= int64_t{result}; ++i)
            if (VideoFileInfo* f = m_parser->GetNextVideoFile()) files.push_back(*f);
    }
    if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusVideoFiles(this, result, listed ? &files : nullptr);
}

// ---- playback ----

void VORudero::playFile(const DeviceEndpoint& device, const VideoFileInfo& file) {
    if (status() == Statue_CONNECTING) return;
    setInformation(device);
    play(file);
}

void VORudero::play(const VideoFileInfo& file) {
    joinStopper();
    std::lock_guard<std::mutex> control(m_control);
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        if (!m_state.exitDecodeThread || m_state.sessionRunning || !m_state.protocolExit) {
            log("play: a session runs");
            return;
        }
    }
    m_bRecord = true;
    setCurrentVideoFile(file);
    // A playback or session that has ended by itself is joined here.
    if (m_sessionThread.joinable()) m_sessionThread.join();
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        m_state.protocolExit = false;
        m_state.pause = false;
        m_sessionCalls.reopenLocked();
        m_state.sessionRunning = true;
    }
    // The session thread's place: stop() cuts it short and joins it like a live session.
    m_sessionThread = std::thread(&VORudero::playbackThread, this, file);
}

void VORudero::playbackThread(VideoFileInfo file) {
    markOwnThread();
    bool playing = false;
    if (m_sessionCalls.enter()) {
        const int prepared = prepare();
        m_sessionCalls.leave();
        if (prepared > 0 && m_sessionCalls.enter()) {
            const int r = m_parser->PlayVideoFile(file);
            m_sessionCalls.leave();
            std::lock_guard<std::mutex> l(m_stateMutex);
            playing = r > 0 && !m_sessionCalls.stoppingLocked();
        }
    }
    if (playing) {
        refreshStatus();
        std::lock_guard<std::mutex> l(m_stateMutex);
        if (!m_sessionCalls.stoppingLocked()) createDecodeThreadLocked();
        else playing = false;
    }
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        // Nothing started: the player may start again.
        if (!playing) m_state.protocolExit = true;
        m_state.sessionRunning = false;
    }
    m_stateChanged.notify_all();
}

void VORudero::pause() {
    log("OUT VORUDERO PAUSE");
    bool paused;
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        paused = m_state.pause;
    }
    if (m_status == Statue_PLAYING && !paused && m_parser) {
        log("VORUDERO PAUSE");
        m_parser->PausePlayBack();
        setPause(true);
    }
}

void VORudero::resume() {
    bool paused;
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        paused = m_state.pause;
    }
    if (paused && m_status == Statue_PAUSE && m_parser) {
        setPause(false);
        m_parser->ResumePlayBack();
    }
}

void VORudero::seek(const TimeInfo& position) {
    if (!m_parser) return;
    m_bSeeking = true;
    m_parser->SeekPlayBack(position);
    m_bSeeking = false;
}

// ---- download ----

float VORudero::downloadProgress(const VideoFileInfo& file, uint32_t timeStampMs) {
    const int64_t start = secondsOfDay(file.StartTime);
    const int64_t span = secondsOfDay(file.EndTime) - start;
    const int64_t done = int64_t{timeStampMs / 1000} - start;
    // A file without length is complete once its start is reached.
    if (span <= 0) return done >= 0 ? 1.0f : 0.0f;
    return std::clamp(static_cast<float>(done) / static_cast<float>(span), 0.0f, 1.0f);
}

void VORudero::onStartDownloadRemoteFile(const DeviceEndpoint& device, const VideoFileInfo& file,
                                         const std::string& path) {
    if (t_downloadThread) return;  // from the download's own callback: one runs
    std::lock_guard<std::mutex> l(m_downloadControl);
    log("download flag %d", m_bDownloading ? 1 : 0);
    if (m_bDownloading) return;
    if (m_downloadThread.joinable()) m_downloadThread.join();  // one that ended by itself
    setInformation(device);
    m_downloadPath = path;
    m_downloadSelfStop = false;
    {
        std::lock_guard<std::mutex> r(m_remoteMutex);
        m_downloadCalls.reopenLocked();
    }
    m_bDownloading = true;
    m_downloadThread = std::thread(&VORudero::downloadThread, this, file);
}

void VORudero::downloadThread(VideoFileInfo file) {
    markOwnThread();
    t_downloadThread = true;
    std::string path;
    {
        std::lock_guard<std::mutex> l(m_downloadControl);
        path = m_downloadPath;
    }
    bool started = false;
    if (m_parser && m_downloadCalls.enter()) {
        const bool prepared = prepare() > 0;
        m_downloadCalls.leave();
        if (prepared && m_downloadCalls.enter()) {
            started = m_parser->PlayVideoFile(file) > 0;
            m_downloadCalls.leave();
        }
    }
    while (started && m_bDownloading) {
        FrameInfo* f = m_parser->GetNextFrame();
        if (f == nullptr || f->pContent == nullptr || f->nLength == 0) {
            VOR_LOG_DEBUG("GetNextDowloadFrame Fail");
            std::unique_lock<std::mutex> w(m_remoteMutex);
            m_remoteCv.wait_for(w, std::chrono::milliseconds(kNoDownloadFrameMs), [&] { return !m_bDownloading; });
            continue;
        }
        FrameInfo k = *f;
        std::vector<uint8_t> copy(f->pContent, f->pContent + f->nLength);
        // The file starts at the first key frame.
        if (!m_downloadMP4Maker && k.nFrameType == 1) {
            auto maker = std::make_unique<MP4Maker>();
            if (!maker->startEx(path)) {
                log("download: cannot write %s", path.c_str());
                break;
            }
            m_downloadMP4Maker = std::move(maker);
        }
        if (!m_downloadMP4Maker) continue;
        if (VORuderoDelegate* d = m_delegate) {
            d->playerFeedbackStatusPts(this, 1, static_cast<long>(k.nTimeStamp));
            d->playerFeedbackDownloaded(this, downloadProgress(file, k.nTimeStamp));
        }
        m_videoFPS = computerDynamicFPSByTimeStamp(k);
        m_videoWidth = static_cast<int>(k.nWidth);
        m_videoHeight = static_cast<int>(k.nHeight);
        m_downloadMP4Maker->initMP4Ex(m_videoFPS, m_videoWidth, m_videoHeight);
        const MP4Maker::AddResult added = m_downloadMP4Maker->addH264FrameEx(copy.data(), copy.size());
        // A file at its size limit, one that cannot be written or a frame that cannot
        // become a sample ends the file here, complete up to the frame before.
        if (added == MP4Maker::AddResult::Full || added == MP4Maker::AddResult::NotConvertible ||
            m_downloadMP4Maker->failed())
            break;
    }
    const bool selfStop = m_downloadSelfStop;
    m_bDownloading = false;
    if (selfStop) finishDownload(nullptr);
}

void VORudero::finishDownload(std::optional<std::string>* result, bool endSession) {
    std::optional<std::string> path;
    if (m_downloadMP4Maker) {
        path = m_downloadMP4Maker->stopEx();
        m_downloadMP4Maker.reset();
        if (path)
            if (VORuderoDelegate* d = m_delegate) d->playerFeedbackFilishRecord(this, *path);
    }
    if (m_parser && endSession) m_parser->StopStream();
    if (result) *result = std::move(path);
}

std::optional<std::string> VORudero::onStopDownloadRemoteFile() {
    if (t_downloadThread) {
        // From the download's own callback: it cannot join itself, so it closes
        // the file when it leaves its loop and announces it.
        if (!m_bDownloading) return std::nullopt;
        m_downloadSelfStop = true;
        m_bDownloading = false;
        return std::nullopt;
    }
    std::lock_guard<std::mutex> l(m_downloadControl);
    if (!m_bDownloading) {
        // A download that ended by itself (failed start, full file) still closes its file.
        if (m_downloadThread.joinable()) {
            m_downloadThread.join();
            if (m_downloadMP4Maker) {
                std::optional<std::string> path;
                finishDownload(&path);
                return path;
            }
        }
        return std::nullopt;
    }
    m_bDownloading = false;
    // Cuts a prepare or claim of the download short (frames are never taken
    // meanwhile), however late the start reaches the protocol object, and ends
    // what it started once the thread is joined. The recorder is closed only
    // once the thread has left its loop; the session of a download that was
    // taking frames ends with it.
    const bool inCall = m_downloadCalls.refuse();
    m_downloadCalls.end(
        [this] {
            if (m_parser) m_parser->StopStream();
        },
        [this] {
            if (m_downloadThread.joinable()) m_downloadThread.join();
        });
    std::optional<std::string> path;
    finishDownload(&path, !inCall);
    return path;
}
