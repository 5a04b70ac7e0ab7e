#include "VORudero.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>

#include <unistd.h>

#include "VORudero/FfmpegH264Decoder.h"
#include "VORudero/recording/MP4Maker.h"
#include "VORudero/Snapshot.h"
#include "host/ExitHook.h"
#include "VORudero/CallerStop.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORuderoDescription.h"
#include "VORudero/AllStreamParser/FrameList.h"
#include "base/Log.h"
#include "base/NewFile.h"

namespace {

constexpr int kEmptyQueueMs = 20;  // no frame queued: the longest wait for one
constexpr int kPausedMs = 50;      // playback paused
constexpr int kAlarmLoopMs = 500;
constexpr int kAudioStartFrames = 30;  // more than this queued starts audio
constexpr int kUnknownRecordRate = 8;  // a recording whose frames tell no rate

class SteadyClock : public PlayerClock {
public:
    uint64_t nowNs() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    }
    void sleepMs(int ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// The player whose thread this is (session or decode), so a stop from inside
// one of its callbacks is told apart from a stop by its owner.
thread_local const VORudero* t_ownPlayer = nullptr;

}  // namespace

std::shared_ptr<VORudero> VORudero::create(int playerType, std::unique_ptr<IUSParser> parser) {
    return std::shared_ptr<VORudero>(new VORudero(playerType, std::move(parser)));
}

VORudero::VORudero(int playerType, std::unique_ptr<IUSParser> parser)
    : m_ownParser(std::move(parser)),
      m_parserType(playerType),
      m_frameWaiter(std::make_shared<vor::FrameWaiter>()),
      m_clock(std::make_shared<SteadyClock>()) {
    m_parser = m_ownParser ? m_ownParser.get() : CreateStreamParser(playerType);
    m_decoder.reset(FfmpegH264Decoder::create());
}

VORudero::~VORudero() {
    // An owner that did not stop: end and join the threads here.
    joinStopper();
    {
        std::lock_guard<std::mutex> control(m_control);
        stopLocked();
    }
    // The audio output pulls from the parser: it ends before the parser goes.
    stopAudioPlayer();
    // A player released while recording still leaves a complete file.
    if (m_mp4Maker) m_mp4Maker->stopEx();
    if (m_recordExitTask) host::removeExitTask(m_recordExitTask);
    // The protocol object may still hold a session (a login: player): end it before deleting.
    if (m_parser) {
        m_parser->StopStream();
        if (!m_ownParser) DestroyStreamParser(m_parser, m_parserType);
    }
}

void VORudero::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vor::LogV(vor::LogLevel::Info, format, args);
    va_end(args);
}

uint64_t VORudero::nowNs() {
    std::shared_ptr<PlayerClock> c;
    {
        std::lock_guard<std::mutex> l(m_wiring);
        c = m_clock;
    }
    return c->nowNs();
}

void VORudero::waitFor(int ms, bool (*done)(const VORudero&), bool paced) {
    if (ms <= 0) return;
    if (m_testClock && paced) {
        std::shared_ptr<PlayerClock> c;
        {
            std::lock_guard<std::mutex> l(m_wiring);
            c = m_clock;
        }
        c->sleepMs(ms);
        return;
    }
    std::unique_lock<std::mutex> l(m_stateMutex);
    m_stateChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return done(*this); });
}

void VORudero::setClock(std::shared_ptr<PlayerClock> clock) {
    std::lock_guard<std::mutex> l(m_wiring);
    m_testClock = clock != nullptr;
    m_clock = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}

void VORudero::setFrameObserver(FrameObserver observer) {
    std::lock_guard<std::mutex> l(m_wiring);
    m_frameObserver = std::move(observer);
}

void VORudero::setOpenDisplay(std::shared_ptr<OpenDisplay> display) {
    std::lock_guard<std::mutex> l(m_wiring);
    m_display = std::move(display);
}

std::shared_ptr<OpenDisplay> VORudero::openDisplay() const {
    std::lock_guard<std::mutex> l(m_wiring);
    return m_display;
}

void VORudero::setInformation(const DeviceEndpoint& information) {
    std::lock_guard<std::mutex> l(m_wiring);
    m_information = information;
}

DeviceEndpoint VORudero::information() const {
    std::lock_guard<std::mutex> l(m_wiring);
    return m_information;
}

void VORudero::setCurrentVideoFile(const VideoFileInfo& file) {
    std::lock_guard<std::mutex> l(m_wiring);
    m_currentVideoFile = file;
}

VideoFileInfo VORudero::currentVideoFile() const {
    std::lock_guard<std::mutex> l(m_wiring);
    return m_currentVideoFile;
}

void VORudero::setMute(bool mute) {
    m_mute = mute;
    std::lock_guard<std::mutex> l(m_audioMutex);
    if (m_audio) m_audio->setMute(mute);
}

void VORudero::setAudioOutputFactory(AudioOutputFactory factory) {
    std::lock_guard<std::mutex> l(m_audioMutex);
    m_audioFactory = std::move(factory);
}

std::string VORudero::getChannelName() const { return information().channelName(); }

int VORudero::prepare() {
    const DeviceEndpoint info = information();
    if (!m_parser) return 0;
    std::string address = info.address;
    std::string user = info.user;
    std::string password = info.password;
    return m_parser->Prepare(address.data(), info.port, user.data(), password.data(), info.channel, info.streamType);
}

int VORudero::status() const { return m_parser ? m_parser->GetStatus() : 0; }

int VORudero::refreshStatus() {
    if (!m_parser) return 0;
    const int s = m_parser->GetStatus();
    if (s != m_status.exchange(s)) updateCaption(s);
    if (s != Statue_CONNECTING) {
        std::lock_guard<std::mutex> l(m_stateMutex);
        m_state.playerConnecting = false;
    }
    return s;
}

void VORudero::updateCaption(int status) {
    if (auto d = openDisplay()) {
        // Playback shows only its stopped and paused states.
        if (m_bRecord && status != Statue_STOPPED && status != Statue_PAUSE) d->setTitle(std::nullopt);
        else d->setTitle(VORuderoDescription::localizedDescriptionWithCode(status));
        d->setNeedsDisplay();
    }
}

bool VORudero::isSessionRunning() const {
    std::lock_guard<std::mutex> l(m_stateMutex);
    return m_state.sessionRunning;
}

bool VORudero::isDecoding() const {
    std::lock_guard<std::mutex> l(m_stateMutex);
    return !m_state.exitDecodeThread;
}

void VORudero::setPause(bool pause) {
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        m_state.pause = pause;
    }
    m_stateChanged.notify_all();
}

int VORudero::login(const DeviceEndpoint& device) {
    setInformation(device);
    // A failed Prepare of any kind is a failed login, not a success.
    if (prepare() <= 0) return -1;
    return m_parser->DoLogin() > 0 ? 1 : 0;
}

// ---- live session ----

void VORudero::start(const DeviceEndpoint& device) {
    // A stop handed over from a callback ends before anything new begins.
    if (t_ownPlayer != this) joinStopper();
    std::lock_guard<std::mutex> control(m_control);
    const int s = refreshStatus();
    if (s != Statue_READY && s != Statue_STOPPED) return;
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        if (m_state.playerConnecting || !m_state.exitDecodeThread || !m_state.protocolExit) {
            log("connect %d,thread %d,protocol %d", m_state.playerConnecting ? 1 : 0, m_state.exitDecodeThread ? 1 : 0,
                m_state.protocolExit ? 1 : 0);
            return;
        }
        m_state.playerConnecting = true;
    }
    setInformation(device);
    if (auto d = openDisplay()) {
        d->setDeviceName(getChannelName());
        d->setTitle(VORuderoDescription::localizedDescriptionWithCode(m_status));
        d->setNeedsDisplay();
    }
    // A session whose stream failed to start has ended by itself; it is joined here.
    if (m_sessionThread.joinable()) m_sessionThread.join();
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        m_state.protocolExit = false;
        m_sessionCalls.reopenLocked();
        m_state.sessionRunning = true;
    }
    m_sessionThread = std::thread(&VORudero::creatProtocolThread, this);
}

void VORudero::markOwnThread() const { t_ownPlayer = this; }

void VORudero::creatProtocolThread() {
    t_ownPlayer = this;
    bool live = false;
    if (m_sessionCalls.enter()) {
        const int prepared = prepare();
        m_sessionCalls.leave();
        if (prepared > 0 && m_sessionCalls.enter()) {
            const bool started = m_parser->StartStream() >= 1;
            m_sessionCalls.leave();
            std::lock_guard<std::mutex> l(m_stateMutex);
            if (!started) m_state.protocolExit = true;
            live = started && !m_sessionCalls.stoppingLocked();
        }
    }
    if (live) {
        refreshStatus();
        {
            // No decode thread once a stop has begun: the stop may have passed that step already.
            std::lock_guard<std::mutex> l(m_stateMutex);
            if (!m_sessionCalls.stoppingLocked()) createDecodeThreadLocked();
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> l(m_stateMutex);
                if (m_state.protocolExit || m_sessionCalls.stoppingLocked()) break;
            }
            getNextAlarm();
            waitFor(
                kAlarmLoopMs,
                [](const VORudero& p) { return p.m_state.protocolExit || p.m_sessionCalls.stoppingLocked(); }, false);
        }
    }
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        m_state.sessionRunning = false;
    }
    m_stateChanged.notify_all();
}

void VORudero::getNextAlarm() {
    if (!m_parser) return;
    std::vector<AlarmInfo> alarms;
    while (AlarmInfo* a = m_parser->GetNextAlarm()) alarms.push_back(*a);  // copied before the next pop
    if (!alarms.empty())
        if (VORuderoDelegate* d = m_delegate) d->playerFeedbackAlert(this, alarms);
}

void VORudero::stop() {
    if (t_ownPlayer == this) {
        beginStopFromOwnThread();
        return;
    }
    joinStopper();
    std::lock_guard<std::mutex> control(m_control);
    stopLocked();
}

void VORudero::beginStopFromOwnThread() {
    // A callback's thread cannot join itself: a stopper thread of the player
    // does the stop, and whoever starts, stops or destroys the player next joins it.
    std::lock_guard<std::mutex> l(m_stateMutex);
    if (m_state.stopperRunning) return;
    if (m_stopperThread.joinable()) m_stopperThread.join();  // an earlier one that has finished
    m_state.stopperRunning = true;
    m_stopperThread = std::thread([this] {
        {
            std::lock_guard<std::mutex> control(m_control);
            stopLocked();
        }
        std::lock_guard<std::mutex> l2(m_stateMutex);
        m_state.stopperRunning = false;
    });
}

void VORudero::joinStopper() {
    std::thread stopper;
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        stopper = std::move(m_stopperThread);
    }
    if (stopper.joinable()) stopper.join();
}

void VORudero::stopLocked() {
    stopRemote();
    {
        // Nothing started, or stopped already: nothing is touched (the tile may be gone).
        std::lock_guard<std::mutex> l(m_stateMutex);
        if (m_state.protocolExit && m_state.exitDecodeThread && !m_sessionThread.joinable()) return;
    }
    refreshStatus();
    // From here on the session thread starts nothing new.
    const bool inCall = m_sessionCalls.refuse();
    // The recording ends first, while the decode thread may still be adding to it.
    stopRecordToPath();
    stopDecodeThread();
    stopAudioPlayer();
    stopProtocolThread(inCall);
}

void VORudero::stopProtocolThread(bool inCall) {
    // The running session ends; a Prepare or StartStream the session thread was
    // in is cut, however late it reaches the protocol object, and what it
    // started ends after the join.
    if (m_parser && !inCall) m_parser->StopStream();
    m_sessionCalls.end(
        [this] {
            if (m_parser) m_parser->StopStream();
        },
        [this] {
            if (m_sessionThread.joinable()) m_sessionThread.join();
        });
    std::lock_guard<std::mutex> l(m_stateMutex);
    m_state.pause = false;
    m_state.protocolExit = true;
}

// ---- decode thread ----

void VORudero::createDecodeThreadLocked() {
    if (!m_state.exitDecodeThread) return;
    {
        std::lock_guard<std::mutex> l(m_pictureMutex);
        if (!m_decoder) m_decoder.reset(FfmpegH264Decoder::create());
        m_picture.reset();
    }
    m_state.exitDecodeThread = false;
    m_decodeThread = std::thread(&VORudero::decodeMethod, this);
}

void VORudero::decodeMethod() {
    t_ownPlayer = this;
    streamBegins();
    // Every frame list this thread pops from wakes it on a push.
    const vor::FrameWaiter::Binding binding(m_frameWaiter);
    for (;;) {
        bool paused;
        {
            std::lock_guard<std::mutex> l(m_stateMutex);
            if (m_state.exitDecodeThread) break;
            paused = m_state.pause;
        }
        if (paused) {
            waitFor(kPausedMs, [](const VORudero& p) { return p.m_state.exitDecodeThread || !p.m_state.pause; });
            continue;
        }
        DecodeAndDisplay();
        startAudioPlayer();
    }
    log("decode thread exit");
}

void VORudero::waitForFrame() {
    if (m_testClock) {
        waitFor(kEmptyQueueMs, [](const VORudero& p) { return p.m_state.exitDecodeThread; });
        return;
    }
    m_frameWaiter->WaitFor(std::chrono::milliseconds(kEmptyQueueMs));
}

void VORudero::markDecodeStart() { m_tStart = nowNs(); }

void VORudero::DecodeAndDisplay() {
    if (!m_parser) return;
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        if (m_state.exitDecodeThread) return;
    }
    FrameInfo* f = m_parser->GetNextFrame();
    if (f == nullptr || f->pContent == nullptr || f->nLength == 0) {
        waitForFrame();
        return;
    }
    const uint64_t takenNs = nowNs();
    // Our own copy: the list may reuse the record once we ask for the next one.
    FrameInfo k = *f;
    // Recordings keep the stream's pace, not ours: when this thread lags, it takes
    // frames in bursts. A frame its list did not stamp counts from now.
    const uint64_t arrivedNs = FrameArrivalNs(k) ? FrameArrivalNs(k) : takenNs;
    std::vector<char> payload(f->pContent, f->pContent + f->nLength);
    k.pContent = nullptr;

    if (k.nFrameType == 1 || m_parserType == PLAYER_ZSXW) m_isIFrame = true;
    if (!m_isIFrame) return;
    markDecodeStart();
    const auto display = openDisplay();
    bool shown = false;
    bool accepted = false;  // the decoder took the frame without an error
    bool pace = true;
    uint64_t handedNs = 0;
    {
        std::lock_guard<std::mutex> l(m_pictureMutex);
        if (!m_decoder) return;
        try {
            int outSize = 0, width = 0, height = 0;
            // Storage no tile or snapshot holds any more: the picture is handed on by reference.
            const std::shared_ptr<YuyvPicture> picture = m_pictures.take();
            const int r = m_decoder->decode(payload.data(), static_cast<int>(payload.size()), picture->bytes, &outSize,
                                            &width, &height);
            accepted = m_decoder->lastAccepted();
            if (r == kH264PictureWritten) {
                m_videoWidth = width;
                m_videoHeight = height;
                picture->width = width;
                picture->height = height;
                m_picture = picture;
            }
            if (m_videoWidth < 1 || m_videoHeight < 1) {
                pace = false;  // nothing decoded yet
            } else if (r != kH264PictureWritten) {
                // A frame the decoder holds back (to show pictures in order, or until a
                // field's pair comes) is no failure.
                if (accepted) VOR_LOG_DEBUG("picture held back by the decoder");
                else log("AVDecoder解码失败");
                pace = false;
            } else {
                if (k.nWidth < 1 || k.nHeight < 1) {
                    k.nWidth = m_videoWidth;
                    k.nHeight = m_videoHeight;
                }
                if (display) {
                    if (outSize != m_lastOutSize) {
                        m_lastOutSize = outSize;
                        display->resizeTexture(static_cast<float>(width), static_cast<float>(height));
                    }
                    display->displayPicture(m_picture);
                }
                handedNs = nowNs();
                shown = true;
            }
        } catch (const std::exception& e) {
            vor::Log(vor::LogLevel::Error, "exception %s", e.what());
        }
    }
    if (shown) {
        FrameObserver observer;
        {
            std::lock_guard<std::mutex> w(m_wiring);
            observer = m_frameObserver;
        }
        if (observer) observer(FrameHandOff{payload.data(), payload.size(), takenNs, handedNs});
        // Callbacks run without our locks held: a delegate may call back into the player.
        if (!m_bSeeking)
            if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusPts(this, 1, static_cast<long>(k.nTimeStamp));
    }
    // Every frame the decoder took is recorded, in the order it came, also one whose
    // picture is not out yet: a recording of shown pictures alone would lose the
    // key frames a decoder holds back. None after frames the list dropped, up to the
    // next IDR picture: the decoder shows them all the same, with what it made up
    // for the pictures they refer to. The stream's pace is learnt while no recording
    // runs too, from the pictures the decoder gives: a file that Record begins just
    // before a drop is too short for a pace of its own.
    if (k.nDiscardedBefore > 0) framesDropped(k.nDiscardedBefore);
    if (m_localRecording) {
        if (accepted) recordFrame(payload, arrivedNs, static_cast<int>(k.nFrameRate));
        else frameNotRecorded();
    } else if (shown) {
        pictureArrived(arrivedNs);
    }
    if (!pace) return;
    if (!m_bRecord) {
        videoSmoothHandle();
        m_videoFPS = computerDynamicFPS(k);
    } else {
        const double elapsedMs = static_cast<double>(nowNs() - m_tStart) / 1e6;
        m_videoFPS = computerDynamicFPSByTimeStamp(k);
        // The rest of one frame interval; no rate estimate means no wait.
        double wait = m_videoFPS > 0 ? 1000.0 / m_videoFPS - elapsedMs : 0;
        wait = std::clamp(wait, 0.0, 1000.0);
        if (wait >= 1) waitFor(static_cast<int>(wait), [](const VORudero& p) { return p.m_state.exitDecodeThread; });
    }
}

void VORudero::videoSmoothHandle() {
    if (!m_smooth) return;
    int rate = m_frameRate;
    if (rate == 0) rate = 9;
    const double queued = m_parser ? m_parser->GetVideoFrameLeft() : 0;
    if (queued > 1.5 * rate) {
        rate = std::min(rate + 1, 30);
    } else if (queued < 1.5 * rate) {
        rate -= 1;
        if (rate <= 2) rate = 3;
    }
    m_frameRate = rate;
    const int interval = 1000 / rate;
    const int elapsed = static_cast<int>((nowNs() - m_tStart) / 1000000);
    if (interval - elapsed > 0)
        waitFor(interval - elapsed, [](const VORudero& p) { return p.m_state.exitDecodeThread; });
}

int VORudero::computerDynamicFPS(const FrameInfo& frame) {
    ++m_decodeIndex;
    m_allFrameRate += static_cast<uint64_t>(std::min(m_frameRate.load(), 26));
    if (frame.nFrameRate != 0) return static_cast<int>(frame.nFrameRate);
    return static_cast<int>(m_allFrameRate / m_decodeIndex);
}

int VORudero::computerDynamicFPSByTimeStamp(const FrameInfo& frame) {
    int v = m_videoFPS;
    const uint32_t t = frame.nTimeStamp;
    if (m_lastTimeStamp == 0) m_lastTimeStamp = t;
    const uint32_t d = t - m_lastTimeStamp;
    if (d <= 999) {
        ++m_videoFPSIndex;
    } else {
        v = static_cast<int>(m_videoFPSIndex * 1000 / d);
        m_videoFPSIndex = 0;
        m_lastTimeStamp = t;
    }
    return frame.nFrameRate != 0 ? static_cast<int>(frame.nFrameRate) : v;
}

void VORudero::stopDecodeThread() {
    std::thread decoder;
    {
        std::lock_guard<std::mutex> l(m_stateMutex);
        m_state.exitDecodeThread = true;
        m_state.pause = false;
        decoder = std::move(m_decodeThread);
    }
    // Wake it from whatever it waits on: a frame, pacing or the pause.
    m_stateChanged.notify_all();
    m_frameWaiter->Notify();
    if (decoder.joinable()) decoder.join();
    m_lastOutSize = 0;
    m_isIFrame = false;
    if (auto d = openDisplay()) d->clear();
    std::lock_guard<std::mutex> l(m_pictureMutex);
    m_decoder.reset();
    m_picture.reset();
}

// ---- audio ----

void VORudero::startAudioPlayer() {
    if (!m_parser || m_mute) return;
    {
        std::lock_guard<std::mutex> l(m_audioMutex);
        if (m_audio) return;
    }
    if (m_parser->GetAudioFrameLeft() <= kAudioStartFrames) return;
    AudioOutputFactory factory;
    {
        std::lock_guard<std::mutex> l(m_audioMutex);
        factory = m_audioFactory;
    }
    if (!factory) return;
    std::unique_ptr<AudioOutput> out = factory(shared_from_this());
    if (!out) return;
    out->setMute(false);
    out->play();
    std::lock_guard<std::mutex> l(m_audioMutex);
    m_audio = std::move(out);
}

void VORudero::stopAudioPlayer() {
    std::unique_ptr<AudioOutput> out;
    {
        std::lock_guard<std::mutex> l(m_audioMutex);
        out = std::move(m_audio);
    }
    if (out) out->stop();
}

std::optional<VORudero::AudioFrame> VORudero::getAudioData() {
    if (m_mute || !m_parser) return std::nullopt;
    FrameInfo* f = m_parser->GetNextAudioFrame();
    if (f == nullptr || f->pContent == nullptr) return std::nullopt;
    AudioFrame a;
    a.data.assign(f->pContent, f->pContent + f->nLength);
    a.codecType = f->nCodecType;
    return a;
}

// ---- local recording ----

std::string VORudero::localRecPath() const {
    std::lock_guard<std::mutex> l(m_recordMutex);
    return m_localRecPath;
}

void VORudero::startRecordToPath(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder we cannot write to fails now, before the mark promises a recording.
    if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        RecordEnd end;
        end.failure = RecordFailure::CannotWrite;
        end.failurePath = folder;
        announceRecordEnd(end);
        return;
    }
    std::lock_guard<std::mutex> l(m_recordMutex);
    // While a file is being written, the folder counts for the next file only.
    m_localRecPath = folder;
    log("startRecordToPath %s", folder.c_str());
    m_localRecording = true;
    if (!m_recordExitTask) {
        // The program may end at any moment: the file is finished on the way out.
        m_recordExitTask = host::addExitTask(host::ExitStage::FinishRecordings, [w = weak_from_this()] {
            if (auto self = w.lock()) self->stopRecordToPath();
        });
    }
    if (auto d = openDisplay()) {
        d->setRecording(true);
        d->setNeedsDisplay();
    }
}

std::optional<std::string> VORudero::stopRecordToPath() {
    log("stopRecordToPath");
    RecordEnd end;
    {
        std::lock_guard<std::mutex> l(m_recordMutex);
        end = endRecordingLocked();
    }
    announceRecordEnd(end);
    return end.path;
}

VORudero::RecordEnd VORudero::endRecordingLocked(std::optional<RecordFailure> cause) {
    RecordEnd end;
    if (!m_localRecording) return end;
    end.wasRecording = true;
    end.failure = cause;
    end.failurePath = m_localRecPath;
    if (m_mp4Maker && (m_mp4Maker->isOpen() || m_mp4Maker->failed())) {
        end = finishFileLocked();
        if (cause && !end.failure) end.failure = cause;
    } else {
        log("stopRecordToPath _bLocalRecing = NO");
    }
    m_mp4Maker.reset();
    m_localRecording = false;
    m_recordedFrames = 0;
    if (m_recordExitTask) {
        host::removeExitTask(m_recordExitTask);
        m_recordExitTask = 0;
    }
    // Under the lock, so a recording started right after keeps its mark.
    if (auto d = openDisplay()) {
        d->setRecording(false);
        d->setNeedsDisplay();
    }
    return end;
}

VORudero::RecordEnd VORudero::finishFileLocked() {
    RecordEnd end;
    end.wasRecording = true;
    end.path = m_mp4Maker->stopEx();
    end.failurePath = m_mp4Maker->filePath();
    // A file cut by a failed write is finished with its whole pictures, and the
    // recording failed all the same.
    if (!end.path || m_mp4Maker->failed()) end.failure = RecordFailure::CannotWrite;
    return end;
}

bool VORudero::startFileLocked() {
    const int channel = information().channel + 1;
    // Names tell the second a file starts. The recorder makes the file only where
    // none is: a name taken (by a file begun within the second, by another tile on
    // this channel, by the hour a clock set back repeats) takes the next second's.
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s.mp4", channel, vor::LocalStamp(vor::WallNow()).c_str());
    const std::string path = m_localRecPath + "/" + name;
    log("Start MP4 %s", path.c_str());
    m_fileRate.reset();
    return m_mp4Maker->startEx(path);
}

int VORudero::fileRateLocked(int announced) const {
    if (announced > 0) return announced;
    // Its own frames' once they span a second; a shorter file (a new picture size
    // ends one at any moment) that of the stream so far, over what there is of it
    // when that is short too; never our decoding pace.
    if (const int own = m_fileRate.rate()) return own;
    if (const int stream = streamRateLocked()) return stream;
    // Too short since frames were dropped: the stream's pace before they were.
    if (m_rateBeforeDrop) return m_rateBeforeDrop;
    return kUnknownRecordRate;
}

int VORudero::streamRateLocked() const {
    if (const int stream = m_streamRate.rate()) return stream;
    constexpr uint64_t kShortestSpanNs = 250000000;  // less: frames that came at once, which tell no rate
    return m_streamRate.rate(kShortestSpanNs);
}

void VORudero::announceRecordEnd(const RecordEnd& end) {
    VORuderoDelegate* d = m_delegate;
    // Only a complete file is announced.
    if (end.wasRecording && end.path && d) d->playerFeedbackFilishRecord(this, *end.path);
    if (end.failure) {
        vor::Log(vor::LogLevel::Error, "local recording failed (%s): %s",
                 *end.failure == RecordFailure::CannotWrite ? "cannot write" : "cannot convert", end.failurePath.c_str());
        if (d) d->playerFeedbackRecordFailed(this, *end.failure, end.failurePath);
    }
}

// The recording step of the decode thread, for every frame the decoder took without an error.
void VORudero::recordFrame(const std::vector<char>& frame, uint64_t arrivedNs, int announced) {
    std::vector<RecordEnd> ends;
    {
        std::lock_guard<std::mutex> l(m_recordMutex);
        recordFrameLocked(frame, arrivedNs, announced, ends);
    }
    for (const RecordEnd& end : ends) announceRecordEnd(end);
}

void VORudero::frameNotRecorded() {
    std::lock_guard<std::mutex> l(m_recordMutex);
    if (m_mp4Maker) m_mp4Maker->pictureNotRecorded();
}

void VORudero::pictureArrived(uint64_t arrivedNs) {
    std::lock_guard<std::mutex> l(m_recordMutex);
    m_streamRate.add(arrivedNs);
}

void VORudero::streamBegins() {
    std::lock_guard<std::mutex> l(m_recordMutex);
    m_streamRate.reset();
    m_rateBeforeDrop = 0;
}

void VORudero::framesDropped(uint32_t count) {
    RecordEnd end;
    {
        std::lock_guard<std::mutex> l(m_recordMutex);
        // Its fit would take the frames after the gap for the next ones sent; the
        // pace it knew stays for a file that ends before a fit of its own.
        if (const int known = streamRateLocked()) m_rateBeforeDrop = known;
        m_streamRate.reset();
        if (!m_localRecording || !m_mp4Maker || !m_mp4Maker->isOpen()) return;
        log("%u frames dropped before the decoder: the MP4 file ends", count);
        // A file of its own from the next IDR picture on keeps each picture at its time.
        end = finishFileLocked();
        if (!end.path) end = endRecordingLocked();
    }
    announceRecordEnd(end);
}

void VORudero::recordFrameLocked(const std::vector<char>& frame, uint64_t arrivedNs, int announced,
                                 std::vector<RecordEnd>& ends) {
    if (!m_localRecording) return;
    const auto* data = reinterpret_cast<const uint8_t*>(frame.data());
    const std::size_t size = frame.size();
    if (!m_mp4Maker) {
        m_mp4Maker = std::make_unique<MP4Maker>();
        m_mp4Maker->setNewPictureSizeEndsFile(true);
    }
    // The one pass over the frame's units: whether it holds an IDR picture, and
    // whether a new picture of the stream, for its rate.
    const MP4Maker::Reading read = m_mp4Maker->readFrame(data, size);
    if (read.newPicture) m_streamRate.add(arrivedNs);
    // Opens a file at an IDR picture; false when there is none in the frame, or the recording ended.
    auto openAtIdr = [&] {
        if (!read.idr) {
            // Still waiting: the recorder keeps the parameter sets that come before it.
            m_mp4Maker->writeFrame();
            return false;
        }
        if (!read.convertible) {
            // No file for pictures that cannot become samples.
            ends.push_back(endRecordingLocked(RecordFailure::CannotConvert));
            return false;
        }
        // A file that cannot be created ends the recording at once (the mark goes off).
        if (!startFileLocked()) {
            ends.push_back(endRecordingLocked());
            return false;
        }
        return true;
    };
    if (!m_mp4Maker->isOpen() && !openAtIdr()) return;

    uint32_t before = m_mp4Maker->framesCount();
    MP4Maker::AddResult added = m_mp4Maker->writeFrame();
    if (added == MP4Maker::AddResult::NewPictureSize) {
        // Every file describes its pictures: a new size begins the next file.
        RecordEnd finished = finishFileLocked();
        if (!finished.path) {
            ends.push_back(endRecordingLocked());
            return;
        }
        ends.push_back(finished);
        if (!openAtIdr()) return;
        before = 0;
        added = m_mp4Maker->writeFrame();
    }
    // The file's rate over all of its frames so far; the movie box takes the last
    // one given, which covers the whole file when it is finished.
    if (m_mp4Maker->framesCount() > before) m_fileRate.add(arrivedNs);
    const int fps = fileRateLocked(announced);
    m_mp4Maker->initMP4Ex(fps, m_videoWidth, m_videoHeight);
    m_recordedFrames += m_mp4Maker->framesCount() - before;
    const long long frames = static_cast<long long>(m_recordedFrames);
    if (m_mp4Maker->failed()) {
        ends.push_back(endRecordingLocked());
    } else if (added == MP4Maker::AddResult::NotConvertible) {
        // The file ends complete with the frames before this one.
        ends.push_back(endRecordingLocked(RecordFailure::CannotConvert));
    } else if (added == MP4Maker::AddResult::Full) {
        // The index is full: the file ends here as if its time were up.
        log("MP4 file full at %u frames", m_mp4Maker->framesCount());
        ends.push_back(endRecordingLocked());
    } else if (frames > static_cast<long long>(m_maxRecordTime) * fps) {
        log("framescount %lld,minFps %d,_videoFPS %d", frames, fps, m_videoFPS.load());
        ends.push_back(endRecordingLocked());
    }
}

// ---- snapshots ----

QImage VORudero::currentImage() {
    SharedPicture picture;
    {
        // The newest complete picture; it never changes while we hold it.
        std::lock_guard<std::mutex> l(m_pictureMutex);
        picture = m_picture;
    }
    if (!picture || picture->width <= 0 || picture->height <= 0) return {};
    return snapshot::imageFromYuyv(picture->bytes.data(), picture->bytes.size(), picture->width, picture->height);
}

std::optional<std::string> VORudero::savePhotosToPath(const std::string& folder) {
    const QImage image = currentImage();
    if (image.isNull()) return std::nullopt;
    return snapshot::saveToFolder(folder, image);
}
