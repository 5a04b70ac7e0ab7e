#include "VORudero.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "VORudero/FfmpegH264Decoder.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORuderoDescription.h"

namespace {

constexpr int kPollMs = 20;        // waiting for a thread to end
constexpr int kEmptyQueueMs = 20;  // no frame queued
constexpr int kPausedMs = 50;      // playback paused
constexpr int kAlarmLoopMs = 500;
constexpr int kAudioStartFrames = 30;  // more than this queued starts audio

std::mutex g_audioFactoryMutex;
AudioOutputFactory g_audioFactory;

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

std::string text(const QVariantMap& m, const char* key) { return m.value(key).toString().toStdString(); }
int number(const QVariantMap& m, const char* key) { return m.value(key).toInt(); }

}  // namespace

std::shared_ptr<VORudero> VORudero::create(int playerType, std::unique_ptr<IUSParser> parser) {
    return std::shared_ptr<VORudero>(new VORudero(playerType, std::move(parser)));
}

VORudero::VORudero(int playerType, std::unique_ptr<IUSParser> parser)
    : m_ownParser(std::move(parser)), m_parserType(playerType), m_clock(std::make_shared<SteadyClock>()) {
    m_parser = m_ownParser ? m_ownParser.get() : CreateStreamParser(playerType);
    m_decoder.reset(FfmpegH264Decoder::create());
}

VORudero::~VORudero() {
    // Threads hold a reference until they end, so none runs here. The protocol
    // object may still hold a session (a login: player): end it before deleting.
    if (m_parser) {
        m_parser->StopStream();
        if (!m_ownParser) DestroyStreamParser(m_parser, m_parserType);
    }
}

void VORudero::log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
}

uint64_t VORudero::nowNs() {
    std::shared_ptr<PlayerClock> c;
    {
        std::lock_guard<std::mutex> l(m_wiring);
        c = m_clock;
    }
    return c->nowNs();
}

void VORudero::sleepMs(int ms) {
    std::shared_ptr<PlayerClock> c;
    {
        std::lock_guard<std::mutex> l(m_wiring);
        c = m_clock;
    }
    c->sleepMs(ms);
}

void VORudero::setClock(std::shared_ptr<PlayerClock> clock) {
    std::lock_guard<std::mutex> l(m_wiring);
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

void VORudero::setInformation(const QVariantMap& information) {
    auto copy = std::make_shared<const QVariantMap>(information);
    std::lock_guard<std::mutex> l(m_wiring);
    m_information = std::move(copy);
}

std::shared_ptr<const QVariantMap> VORudero::information() const {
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
    std::lock_guard<std::mutex> l(g_audioFactoryMutex);
    g_audioFactory = std::move(factory);
}

std::string VORudero::getChannelName() const {
    const auto info = information();
    if (!info) return "/CH1";
    return text(*info, "kAddress") + "/CH" + std::to_string(number(*info, "kChannelNumber") + 1);
}

int VORudero::prepare() {
    const auto info = information();
    if (!m_parser || !info) return 0;
    std::string address = text(*info, "kAddress");
    std::string user = text(*info, "kUserName");
    std::string password = text(*info, "kPassword");
    return m_parser->Prepare(address.data(), number(*info, "kPort"), user.data(), password.data(),
                             number(*info, "kChannelNumber"), m_streamType);
}

int VORudero::status() {
    if (!m_parser) return 0;
    const int s = m_parser->GetStatus();
    if (s != m_status.exchange(s)) {
        if (auto d = openDisplay()) {
            // Playback shows only its stopped and paused states.
            if (m_bRecord && s != Statue_STOPPED && s != Statue_PAUSE) d->setTitle(std::nullopt);
            else d->setTitle(VORuderoDescription::localizedDescriptionWithCode(s));
            d->setNeedsDisplay();
        }
    }
    if (s != Statue_CONNECTING) m_playerConnecting = false;
    return s;
}

int VORudero::login(const QVariantMap& device) {
    setInformation(device);
    // A failed Prepare of any kind is a failed login, not a success.
    if (prepare() <= 0) return -1;
    return m_parser->DoLogin() > 0 ? 1 : 0;
}

// ---- live session ----

void VORudero::start(const QVariantMap& device, int streamType) {
    std::lock_guard<std::mutex> control(m_control);
    const int s = status();
    if (s != Statue_READY && s != Statue_STOPPED) return;
    if (m_playerConnecting || !m_exitDecodeThread || !m_protocolExit) {
        log("connect %d,thread %d,protocol %d", m_playerConnecting ? 1 : 0, m_exitDecodeThread ? 1 : 0,
            m_protocolExit ? 1 : 0);
        return;
    }
    m_streamType = streamType;
    m_playerConnecting = true;
    setInformation(device);
    if (auto d = openDisplay()) {
        d->setDeviceName(getChannelName());
        d->setTitle(VORuderoDescription::localizedDescriptionWithCode(m_status));
        d->setNeedsDisplay();
    }
    m_protocolExit = false;
    m_cancelSession = false;
    m_sessionRunning = true;
    std::thread([self = shared_from_this()] { self->creatProtocolThread(); }).detach();
}

// Enters a call into the protocol object unless a stop came first.
bool VORudero::enterParserCall() {
    std::lock_guard<std::mutex> l(m_sessionState);
    if (m_cancelSession) return false;
    m_inParserCall = true;
    return true;
}

void VORudero::leaveParserCall() {
    std::lock_guard<std::mutex> l(m_sessionState);
    m_inParserCall = false;
}

void VORudero::creatProtocolThread() {
    t_ownPlayer = this;
    if (enterParserCall()) {
        const int prepared = prepare();
        leaveParserCall();
        if (prepared > 0 && enterParserCall()) {
            if (m_parser->StartStream() < 1) m_protocolExit = true;
            leaveParserCall();
            if (!m_protocolExit && !m_cancelSession) {
                status();
                {
                    // No decode thread once a stop has begun: the stop may have passed that step already.
                    std::lock_guard<std::mutex> l(m_sessionState);
                    if (!m_cancelSession) createDecodeThread();
                }
                while (!m_protocolExit && !m_cancelSession) {
                    getNextAlarm();
                    for (int waited = 0; waited < kAlarmLoopMs && !m_cancelSession; waited += kPollMs) sleepMs(kPollMs);
                }
            }
        }
    }
    m_sessionRunning = false;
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
        // Asked from one of our own threads (a delegate callback): that thread
        // cannot wait for itself, so the stop runs on a thread of its own.
        std::thread([self = shared_from_this()] { self->stop(); }).detach();
        return;
    }
    std::lock_guard<std::mutex> control(m_control);
    const int s = status();
    // A session still starting may not show in the status yet: act on running threads too.
    if (s == Statue_READY && !m_sessionRunning && m_exitDecodeThread && m_protocolExit) return;
    bool wasInCall;
    {
        // From here on the session thread starts nothing new.
        std::lock_guard<std::mutex> l(m_sessionState);
        m_cancelSession = true;
        wasInCall = m_inParserCall;
    }
    // Local recording and downloads end here first once they exist.
    stopDecodeThread();
    stopAudioPlayer();
    stopProtocolThread(wasInCall);
}

void VORudero::stopProtocolThread(bool wasInCall) {
    // Cuts a Prepare or StartStream in progress short, or ends the running session.
    if (m_parser) m_parser->StopStream();
    while (m_sessionRunning) sleepMs(kPollMs);
    // A call that was under way may have finished after that stop: end what it started.
    if (m_parser && wasInCall) m_parser->StopStream();
    m_pause = false;
    m_protocolExit = true;
}

// ---- decode thread ----

void VORudero::createDecodeThread() {
    if (!m_exitDecodeThread) return;
    {
        std::lock_guard<std::mutex> l(m_pictureMutex);
        if (!m_decoder) m_decoder.reset(FfmpegH264Decoder::create());
        m_picture.clear();
    }
    m_exitDecodeThread = false;
    m_decodeRunning = true;
    std::thread([self = shared_from_this()] { self->decodeMethod(); }).detach();
}

void VORudero::decodeMethod() {
    t_ownPlayer = this;
    while (!m_exitDecodeThread) {
        if (m_pause) {
            sleepMs(kPausedMs);
            continue;
        }
        DecodeAndDisplay();
        startAudioPlayer();
    }
    log("decode thread exit");
    m_decodeRunning = false;
}

void VORudero::markDecodeStart() { m_tStart = nowNs(); }

void VORudero::DecodeAndDisplay() {
    if (!m_parser || m_exitDecodeThread) return;
    FrameInfo* f = m_parser->GetNextFrame();
    if (f == nullptr || f->pContent == nullptr || f->nLength == 0) {
        sleepMs(kEmptyQueueMs);
        return;
    }
    // Our own copy: the list may reuse the record once we ask for the next one.
    FrameInfo k = *f;
    const std::vector<char> payload(f->pContent, f->pContent + f->nLength);
    k.pContent = nullptr;

    if (k.nFrameType == 1 || m_parserType == PLAYER_ZSXW) m_isIFrame = true;
    if (!m_isIFrame) return;
    markDecodeStart();
    const auto display = openDisplay();
    bool shown = false;
    {
        std::lock_guard<std::mutex> l(m_pictureMutex);
        if (!m_decoder) return;
        try {
            int outSize = 0, width = 0, height = 0;
            const int r = m_decoder->decode(payload.data(), static_cast<int>(payload.size()), m_picture, &outSize, &width,
                                            &height);
            if (r == kH264PictureWritten) {
                m_videoWidth = width;
                m_videoHeight = height;
            }
            if (m_videoWidth < 1 || m_videoHeight < 1) return;  // nothing decoded yet: no pacing
            if (r != kH264PictureWritten) {
                log("AVDecoder解码失败");
                return;
            }
            if (k.nWidth < 1 || k.nHeight < 1) {
                k.nWidth = m_videoWidth;
                k.nHeight = m_videoHeight;
            }
            if (display) {
                if (outSize != m_lastOutSize) {
                    m_lastOutSize = outSize;
                    display->resizeTexture(static_cast<float>(width), static_cast<float>(height));
                }
                display->displayYUV422(m_picture.data(), width, height);
            }
            shown = true;
        } catch (const std::exception& e) {
            log("exception %s", e.what());
        }
    }
    if (shown) {
        // Callbacks run without our locks held: a delegate may call back into the player.
        if (!m_seeking)
            if (VORuderoDelegate* d = m_delegate) d->playerFeedbackStatusPts(this, 1, static_cast<long>(k.nTimeStamp));
        FrameObserver observer;
        {
            std::lock_guard<std::mutex> w(m_wiring);
            observer = m_frameObserver;
        }
        if (observer) observer(m_tStart, nowNs());
    }
    if (!m_bRecord) {
        videoSmoothHandle();
        m_videoFPS = computerDynamicFPS(k);
    } else {
        const uint64_t now = nowNs();
        const double elapsedMs = static_cast<double>(now - m_tStart) / 1e6;
        m_lastDecodeTime = now;
        m_videoFPS = computerDynamicFPSByTimeStamp(k);
        // The rest of one frame interval; no rate estimate means no wait.
        double wait = m_videoFPS > 0 ? 1000.0 / m_videoFPS - elapsedMs : 0;
        wait = std::clamp(wait, 0.0, 1000.0);
        if (wait >= 1) sleepMs(static_cast<int>(wait));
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
    const uint64_t now = nowNs();
    m_tEnd = now;
    const int elapsed = static_cast<int>((now - m_tStart) / 1000000);
    if (interval - elapsed > 0) sleepMs(interval - elapsed);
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
    m_exitDecodeThread = true;
    while (m_decodeRunning) sleepMs(kPollMs);
    m_pause = false;
    m_lastOutSize = 0;
    m_isIFrame = false;
    if (auto d = openDisplay()) d->clear();
    std::lock_guard<std::mutex> l(m_pictureMutex);
    m_decoder.reset();
    std::vector<uint8_t>().swap(m_picture);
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
        std::lock_guard<std::mutex> l(g_audioFactoryMutex);
        factory = g_audioFactory;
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
