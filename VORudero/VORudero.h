#pragma once
// One device channel played into one video tile: the protocol object of the
// player type, the session thread (prepare, start, alarms), the decode thread
// (frames to pictures to the tile, with pacing) and the hooks for audio.
//
// Made with VORudero::create and held by shared_ptr: its own threads hold a
// reference until they end, so an owner may release a player right after stop().
// Every operation may be called from any thread; stop() blocks until the player's
// threads have ended.
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/IUSParser.h"

class OpenDisplay;
class FfmpegH264Decoder;
class VORudero;

// A configuration record handed to the application: its bytes and the name of its layout.
struct BoxedRecord {
    std::string layout;
    std::vector<uint8_t> bytes;
};

// Feedback of a player, sent on the player's own threads.
class VORuderoDelegate {
public:
    virtual ~VORuderoDelegate() = default;

    // Required of a delegate whose player searches records or configures the device.
    virtual void playerFeedbackStatusVideoFiles(VORudero* player, int result, const std::vector<VideoFileInfo>* files) = 0;
    virtual void playerFeedbackStatusSettings(VORudero* player, int status, const BoxedRecord& settings) = 0;
    virtual void playerFeedbackSettingsTypeError(VORudero* player, const BoxedRecord& settings, int type, int error) = 0;
    virtual void playerFeedbackStatusNetworkSettingsType(VORudero* player, int status, const BoxedRecord& settings,
                                                         int type) = 0;

    // Optional.
    virtual void playerFeedbackStatusPts(VORudero* /*player*/, int /*status*/, long /*pts*/) {}
    virtual void playerFeedbackAlert(VORudero* /*player*/, const std::vector<AlarmInfo>& /*alarms*/) {}
    virtual void playerFeedbackFilishRecord(VORudero* /*player*/, const std::string& /*path*/) {}
    virtual void playerFeedbackDownloaded(VORudero* /*player*/, float /*progress*/) {}
};

// Audio output started by the decode thread once enough audio is queued; it pulls
// frames with VORudero::getAudioData from its own thread.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual void setMute(bool mute) = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
};
using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>(std::shared_ptr<VORudero> source)>;

// Time as the player sees it: injectable so pacing can be tested.
class PlayerClock {
public:
    virtual ~PlayerClock() = default;
    virtual uint64_t nowNs() = 0;
    virtual void sleepMs(int ms) = 0;
};

class VORudero : public std::enable_shared_from_this<VORudero> {
public:
    // initWithType: the protocol object of the type (none for a type without one),
    // or the one given, which the player then owns.
    static std::shared_ptr<VORudero> create(int playerType, std::unique_ptr<IUSParser> parser = nullptr);
    ~VORudero();
    VORudero(const VORudero&) = delete;
    VORudero& operator=(const VORudero&) = delete;

    void setOpenDisplay(std::shared_ptr<OpenDisplay> display);
    std::shared_ptr<OpenDisplay> openDisplay() const;
    // Not owned: the delegate must outlive the player's activity (stop() first).
    void setDelegate(VORuderoDelegate* delegate) { m_delegate = delegate; }
    VORuderoDelegate* delegate() const { return m_delegate; }
    void setInformation(const QVariantMap& information);
    std::shared_ptr<const QVariantMap> information() const;
    void setStatus(int status) { m_status = status; }
    void setSmooth(bool smooth) { m_smooth = smooth; }
    void setMaxRecordTime(int seconds) { m_maxRecordTime = seconds; }
    void setMute(bool mute);
    bool isMuted() const { return m_mute; }
    void setBLocalRecing(bool recording) { m_localRecording = recording; }
    bool bLocalRecing() const { return m_localRecording; }
    void setCurrentVideoFile(const VideoFileInfo& file);
    VideoFileInfo currentVideoFile() const;

    // Starts the live session with the device dictionary (accepted in status 0 or 2).
    void start(const QVariantMap& device, int streamType);
    // Ends whatever runs; blocks until the player's threads have ended. Called
    // from one of the player's own callbacks, it starts the stop and returns.
    void stop();
    // The protocol object's status; a change becomes the tile's caption.
    int status();
    // Prepare and DoLogin on the caller's thread: -1 when Prepare fails, 1 logged in, else 0.
    int login(const QVariantMap& device);
    // "<address>/CH<channel from 1>".
    std::string getChannelName() const;

    // The audio output's pull: a copy of the next audio frame, nothing when muted or empty.
    struct AudioFrame {
        std::vector<uint8_t> data;
        uint32_t codecType = 0;
    };
    std::optional<AudioFrame> getAudioData();

    // Where audio outputs come from (none set: no audio is started).
    static void setAudioOutputFactory(AudioOutputFactory factory);
    // For tests: the clock used for pacing and the player's own waits.
    void setClock(std::shared_ptr<PlayerClock> clock);
    // For measurements: called on the decode thread for every picture handed to the
    // tile, with the clock readings when its frame was taken and when it was handed over.
    using FrameObserver = std::function<void(uint64_t takenNs, uint64_t handedNs)>;
    void setFrameObserver(FrameObserver observer);

    // Pacing and rate estimates (public for tests).
    void videoSmoothHandle();
    int computerDynamicFPS(const FrameInfo& frame);
    int computerDynamicFPSByTimeStamp(const FrameInfo& frame);
    int frameRate() const { return m_frameRate; }
    int videoFPS() const { return m_videoFPS; }
    void markDecodeStart();  // tStart = now

    IUSParser* parser() const { return m_parser; }
    int playerType() const { return m_parserType; }
    bool isSessionRunning() const { return m_sessionRunning; }
    bool isDecoding() const { return !m_exitDecodeThread; }

private:
    VORudero(int playerType, std::unique_ptr<IUSParser> parser);
    int prepare();
    void creatProtocolThread();
    bool enterParserCall();
    void leaveParserCall();
    void getNextAlarm();
    void createDecodeThread();
    void decodeMethod();
    void DecodeAndDisplay();
    void stopDecodeThread();
    void stopProtocolThread(bool wasInCall);
    void startAudioPlayer();
    void stopAudioPlayer();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sleepMs(int ms);
    uint64_t nowNs();

    std::atomic<VORuderoDelegate*> m_delegate{nullptr};
    IUSParser* m_parser = nullptr;
    std::unique_ptr<IUSParser> m_ownParser;  // a protocol object given at creation
    const int m_parserType;
    std::atomic<int> m_streamType{0};
    std::atomic<bool> m_pause{false};
    std::atomic<bool> m_protocolExit{true};
    std::atomic<bool> m_exitDecodeThread{true};
    std::atomic<bool> m_isIFrame{false};
    std::atomic<int> m_status{0};
    std::atomic<bool> m_bRecord{false};
    std::atomic<bool> m_playerConnecting{false};
    std::atomic<bool> m_seeking{false};
    std::atomic<bool> m_localRecording{false};
    std::atomic<bool> m_smooth{false};
    std::atomic<bool> m_mute{false};
    std::atomic<int> m_maxRecordTime{120};

    // Threads: flags the owner polls; cancel requests they poll.
    std::atomic<bool> m_sessionRunning{false};
    std::atomic<bool> m_cancelSession{false};
    bool m_inParserCall = false;  // under m_sessionState
    std::atomic<bool> m_decodeRunning{false};

    mutable std::mutex m_wiring;  // tile, information, current file
    std::shared_ptr<OpenDisplay> m_display;
    std::shared_ptr<const QVariantMap> m_information;
    VideoFileInfo m_currentVideoFile{};
    std::mutex m_control;         // start and stop, one at a time
    std::mutex m_sessionState;    // the session thread's cancel check against stop

    // Decode thread state.
    std::mutex m_pictureMutex;    // the picture against snapshots and the thread's end
    std::unique_ptr<FfmpegH264Decoder> m_decoder;
    std::vector<uint8_t> m_picture;
    int m_lastOutSize = 0;
    std::atomic<int> m_videoWidth{0};
    std::atomic<int> m_videoHeight{0};

    // Rates and pacing (decode thread).
    uint64_t m_tStart = 0;
    uint64_t m_tEnd = 0;
    uint64_t m_lastDecodeTime = 0;
    std::atomic<int> m_frameRate{0};
    uint64_t m_allFrameRate = 0;
    uint64_t m_decodeIndex = 0;
    std::atomic<int> m_videoFPS{8};
    uint64_t m_videoFPSIndex = 0;
    uint32_t m_lastTimeStamp = 0;

    std::mutex m_audioMutex;
    std::unique_ptr<AudioOutput> m_audio;
    std::shared_ptr<PlayerClock> m_clock;
    FrameObserver m_frameObserver;  // under m_wiring
};
