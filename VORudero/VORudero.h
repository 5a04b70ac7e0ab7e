#pragma once
// One device channel played into one video tile: the protocol object of the
// player type, the session thread (prepare, start, alarms), the decode thread
// (frames to pictures to the tile, with pacing) and the hooks for audio.
//
// Made with VORudero::create and held by shared_ptr. The session and decode
// threads are members: a stop asks them to end, wakes them and joins them, so
// once stop() returns no thread of the player runs and the owner may release it.
// Every operation may be called from any thread; stop() blocks until the player's
// threads have ended. The last reference must not be dropped inside a callback.
#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/CallerStop.h"
#include "VORudero/DeviceEndpoint.h"
#include "VORudero/YuyvPicture.h"
#include "VORudero/recording/ArrivalRate.h"

namespace vor {
class FrameWaiter;
}

class OpenDisplay;
class FfmpegH264Decoder;
class MP4Maker;
class VORudero;

// A value handed to the application: a configuration record (the name of its
// layout and its bytes) or a number (layout "int").
struct BoxedRecord {
    std::string layout;
    std::vector<uint8_t> bytes;
    long long number = 0;
};
// The settings of a configuration callback: an array of values, or nothing.
using BoxedSettings = std::optional<std::vector<BoxedRecord>>;
// A failed record operation: the localised text as the domain, and a code.
struct SettingsError {
    std::string domain;
    int code = 0;
};

// Why a local recording could not begin, or ended before it was stopped.
enum class RecordFailure {
    CannotWrite,    // the folder or the file cannot be made or written
    CannotConvert,  // the stream's pictures are not in start-code form, so no sample can be made of them
};

// Feedback of a player, sent on the player's own threads.
class VORuderoDelegate {
public:
    virtual ~VORuderoDelegate() = default;

    // Required of a delegate whose player searches records or configures the device.
    virtual void playerFeedbackStatusVideoFiles(VORudero* player, int result, const std::vector<VideoFileInfo>* files) = 0;
    virtual void playerFeedbackStatusSettings(VORudero* player, int status, const BoxedSettings& settings) = 0;
    virtual void playerFeedbackSettingsTypeError(VORudero* player, const BoxedSettings& settings, int type,
                                                 const std::optional<SettingsError>& error) = 0;
    virtual void playerFeedbackStatusNetworkSettingsType(VORudero* player, int status, const BoxedSettings& settings,
                                                         int type) = 0;

    // Optional.
    virtual void playerFeedbackStatusPts(VORudero* /*player*/, int /*status*/, long /*pts*/) {}
    virtual void playerFeedbackAlert(VORudero* /*player*/, const std::vector<AlarmInfo>& /*alarms*/) {}
    virtual void playerFeedbackFilishRecord(VORudero* /*player*/, const std::string& /*path*/) {}
    // A local recording could not begin or was cut short, on the thread that found
    // it (the caller of startRecordToPath, the decode thread, or the stopping
    // thread); path: the file, or the folder when no file was made. Waiting for
    // the first IDR picture is no failure. A file finished before the failure has
    // been announced with playerFeedbackFilishRecord first.
    virtual void playerFeedbackRecordFailed(VORudero* /*player*/, RecordFailure /*why*/, const std::string& /*path*/) {}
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
    void setInformation(const DeviceEndpoint& information);
    DeviceEndpoint information() const;
    void setStatus(int status) { m_status = status; }
    void setSmooth(bool smooth) { m_smooth = smooth; }
    void setMaxRecordTime(int seconds) { m_maxRecordTime = seconds; }
    void setMute(bool mute);
    bool isMuted() const { return m_mute; }
    void setBLocalRecing(bool recording) { m_localRecording = recording; }
    bool bLocalRecing() const { return m_localRecording; }

    // Local recording into folder: the file starts at the next IDR picture and is
    // named "<channel from 1, 2 digits>-yyyyMMdd-HHmmss.mp4" (a name taken: the
    // next free second's, base/NewFile.h). Every recording still
    // running when the program ends is finished by the exit hook. A folder that
    // cannot be made or written is reported to the delegate, and recording stays off.
    void startRecordToPath(const std::string& folder);
    // Ends the recording: the finished file's path, or none (no IDR picture came,
    // or the file could not be written).
    std::optional<std::string> stopRecordToPath();
    std::string localRecPath() const;
    int maxRecordTime() const { return m_maxRecordTime; }

    // Snapshots: the last decoded picture as an image (null when none), and that
    // picture saved as "Image-yyyyMMdd-HHmmss.jpeg" in folder, the next free second's
    // when that is taken (none when not written).
    QImage currentImage();
    std::optional<std::string> savePhotosToPath(const std::string& folder);
    void setCurrentVideoFile(const VideoFileInfo& file);
    VideoFileInfo currentVideoFile() const;

    // Starts the live session with the device's channel and stream (accepted in status 0 or 2).
    void start(const DeviceEndpoint& device);
    // Ends whatever runs; blocks until the player's threads have ended. Called
    // from one of the player's own callbacks, it hands the stop to a stopper
    // thread of the player and returns; the next start, stop or the destructor
    // joins that thread.
    void stop();
    // The protocol object's status (0 without one). Only reads.
    int status() const;
    // Reads the status like status(); a change is stored and becomes the tile's
    // caption. The pages' status poll and the player's own steps call it.
    int refreshStatus();
    // Prepare and DoLogin on the caller's thread: -1 when Prepare fails, 1 logged in, else 0.
    int login(const DeviceEndpoint& device);
    // "<address>/CH<channel from 1>".
    std::string getChannelName() const;
    // Camera control on the device's channel with the panel's command and data
    // codes (DoPtzControlEx / DoPtzControl of the protocol object); nothing
    // without a protocol object or a device. Each call works on its own values.
    void ptzControlEXWithCmd(int cmd, int data);
    void ptzControlWithCmd(int cmd, int data);

    // The audio output's pull: a copy of the next audio frame, nothing when muted or empty.
    struct AudioFrame {
        std::vector<uint8_t> data;
        uint32_t codecType = 0;
    };
    std::optional<AudioFrame> getAudioData();

    // Where this player's audio output comes from, handed in by its owner (none
    // set: no audio is started).
    void setAudioOutputFactory(AudioOutputFactory factory);
    // For tests: the clock used for pacing and the player's own waits.
    void setClock(std::shared_ptr<PlayerClock> clock);
    // For measurements: called on the decode thread for every picture handed to the
    // tile, with the frame's payload and the steady-clock readings (ns) when the
    // frame was taken from the list and when its picture was handed over.
    struct FrameHandOff {
        const char* payload;
        size_t length;
        uint64_t takenNs;
        uint64_t handedNs;
    };
    using FrameObserver = std::function<void(const FrameHandOff&)>;
    void setFrameObserver(FrameObserver observer);

    // Playback mode (set by the remote playback of a record file): paced by the
    // stream's time stamps, and only the stopped and paused states as captions.
    void setBRecord(bool playback) { m_bRecord = playback; }
    // While a seek runs, frame times are not reported.
    void setBSeeking(bool seeking) { m_bSeeking = seeking; }
    // Remote playback paused: the decode thread takes no frames.
    void setPause(bool pause);

    // Remote records (VORuderoRemote.cpp). Each request runs on a thread of the
    // player that stop() ends and joins.
    // Searches the device's files of the channel between the times; the answer
    // comes as playerFeedbackStatusVideoFiles.
    void searchVideoFile(const DeviceEndpoint& device, const TimeInfo& start, const TimeInfo& end, int fileType);
    // Plays the record file back into the tile (ignored in status 4).
    void playFile(const DeviceEndpoint& device, const VideoFileInfo& file);
    void play(const VideoFileInfo& file);
    // Pause and resume act on the status last read (1 and 6 respectively).
    void pause();
    void resume();
    // On the caller's thread; frame times are not reported meanwhile.
    void seek(const TimeInfo& position);
    // Copies the record file into an MP4 file at path from its first key frame.
    void onStartDownloadRemoteFile(const DeviceEndpoint& device, const VideoFileInfo& file, const std::string& path);
    // Ends the download: the file's path, or none (no download, or no key frame came).
    std::optional<std::string> onStopDownloadRemoteFile();
    bool isDownloading() const { return m_bDownloading; }
    // Progress of a frame with time stamp ms (since midnight) within the file, 0..1.
    static float downloadProgress(const VideoFileInfo& file, uint32_t timeStampMs);

    // Device configuration (VORuderoConfig.cpp): each runs on a worker thread of
    // the player and answers through the delegate; the int ones return 1.
    void getDeviceChanelInfo(const DeviceEndpoint& device);
    void setDeviceChannelInfo(const _ChannelInfoSetting& setting);
    void setDeviceChannelInfoEx(const std::vector<_ChannelInfoSetting>& settings);
    void getNetworkInfo(const DeviceEndpoint& device, int type);
    void setNetworkInfo(const _NetworkSetting& setting, int type);
    // On the caller's thread: the device's channel count, -1 when prepare fails.
    int getChannelNumber(const DeviceEndpoint& device);
    int getSystemInfo();
    int getRecordSet();
    int setRecordSet(const _RecordSet_& record);
    int getUserInfo();
    int setUserInfo(const _UserManage_& record);
    int addUserInfo(const _AddUser_& record);
    int delUserInfo(const _DelUser_& record);
    int getUserPrePri();
    int setUserPrePri(const _USERPREWPRI_& record);
    int getDeviceAlarm();
    // Writes the motion settings of the first n channels (0..16) and the alarm records.
    int setDeviceAlarm(int n, const hiCFG_ALARM_OUT_ATTR_S& out, const hiCFG_ALARM_IN_ATTR_S& in,
                       const _QV_ZSLB_MOTION& motion);
    int getDeviceHDDInfo();

    // Pacing and rate estimates (public for tests).
    void videoSmoothHandle();
    int computerDynamicFPS(const FrameInfo& frame);
    int computerDynamicFPSByTimeStamp(const FrameInfo& frame);
    int frameRate() const { return m_frameRate; }
    int videoFPS() const { return m_videoFPS; }
    void markDecodeStart();  // tStart = now

    IUSParser* parser() const { return m_parser; }
    int playerType() const { return m_parserType; }
    bool isSessionRunning() const;
    bool isDecoding() const;

private:
    VORudero(int playerType, std::unique_ptr<IUSParser> parser);
    // The player's life cycle, guarded as one by m_stateMutex. The flags
    // keep their meaning: protocolExit (no session runs), exitDecodeThread (no
    // decode thread runs, or it is asked to end), playerConnecting.
    struct State {
        bool protocolExit = true;
        bool exitDecodeThread = true;
        bool playerConnecting = false;
        bool pause = false;
        bool sessionRunning = false;  // the session thread's body has not ended yet
        bool stopperRunning = false;  // a stop asked from a callback is under way
    };

    int prepare();
    void creatProtocolThread();
    void getNextAlarm();
    void createDecodeThreadLocked();
    void decodeMethod();
    void DecodeAndDisplay();
    void stopLocked();
    void stopDecodeThread();
    // inCall: the session thread was in a call when the stop began.
    void stopProtocolThread(bool inCall);
    void beginStopFromOwnThread();
    void joinStopper();
    // Waits up to ms, or less once `done` holds for the state; with a test clock,
    // the clock's sleep stands for the wait.
    // `paced`: a wait of the decode thread's pacing, which a test clock stands for;
    // other waits (the alarm loop) are always real.
    void waitFor(int ms, bool (*done)(const VORudero&), bool paced = true);
    void waitForFrame();
    void updateCaption(int status);
    void startAudioPlayer();
    void stopAudioPlayer();
    // Local recording (under m_recordMutex).
    struct RecordEnd {
        bool wasRecording = false;
        std::optional<std::string> path;     // a finished file
        std::optional<RecordFailure> failure;
        std::string failurePath;
    };
    // arrivedNs: when the frame reached its frame list, which stamps it (a frame
    // it did not stamp: when the decode thread took it); announced: the rate the
    // device gave with it (0: none).
    void recordFrame(const std::vector<char>& frame, uint64_t arrivedNs, int announced);
    // A frame the decoder refused: no picture of it is recorded.
    void frameNotRecorded();
    // The frame list dropped frames before the next one: the stream's pace is
    // learnt anew; a file ends, and the next starts at an IDR picture.
    void framesDropped(uint32_t count);
    // A picture the decoder gave while no recording runs, for the stream's pace.
    void pictureArrived(uint64_t arrivedNs);
    // A new stream (the decode thread starts): no pace known yet.
    void streamBegins();
    void recordFrameLocked(const std::vector<char>& frame, uint64_t arrivedNs, int announced,
                           std::vector<RecordEnd>& ends);
    // The rate of the open file: the device's, else that of the file's own frames
    // as they arrived, else (under a second of them) the stream's, also from before
    // recording began, else the stream's before frames were dropped, else 8.
    int fileRateLocked(int announced) const;
    // The stream's rate since it began or frames were dropped (0: unknown).
    int streamRateLocked() const;
    // Finishes the recorder's file (the recording goes on).
    RecordEnd finishFileLocked();
    // Opens the recording's next file, named by its channel and start time.
    bool startFileLocked();
    // cause: why the recording ends early, if it does; a file that cannot be
    // finished is a write failure whatever the cause.
    RecordEnd endRecordingLocked(std::optional<RecordFailure> cause = std::nullopt);
    void announceRecordEnd(const RecordEnd& end);
    // Remote requests and configuration workers (VORuderoRemote.cpp, VORuderoConfig.cpp).
    // Marks the calling thread as one of the player's own (a stop from it is handed over).
    void markOwnThread() const;
    void searchThread(TimeInfo start, TimeInfo end, int fileType);
    void playbackThread(VideoFileInfo file);
    void downloadThread(VideoFileInfo file);
    // Closes the download's file and, unless endSession is false (a stop ended
    // it already), the protocol object's session.
    void finishDownload(std::optional<std::string>* path, bool endSession = true);
    void startWorker(std::function<void()> body);
    // Waits up to ms or until a stop of the workers begins; false once one has.
    bool waitRemote(int ms);
    // Ends the download and every worker: run by stop and the destructor.
    void stopRemote();
    void recordOperation(const char* name, int result, int type, const char* failText, int failCode, int failType,
                         BoxedSettings settings);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint64_t nowNs();

    std::atomic<VORuderoDelegate*> m_delegate{nullptr};
    IUSParser* m_parser = nullptr;
    std::unique_ptr<IUSParser> m_ownParser;  // a protocol object given at creation
    const int m_parserType;
    std::atomic<int> m_status{0};  // the status last read by refreshStatus

    mutable std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;  // stop requests and pause changes wake waits
    State m_state;
    // The session thread's calls into the protocol object (Prepare, StartStream,
    // PlayVideoFile): refused once a stop has begun, so it starts nothing new.
    vor::CallerStop m_sessionCalls{m_stateMutex, m_stateChanged};
    std::thread m_sessionThread;  // set by start, joined by stop (owner's thread)
    std::thread m_decodeThread;   // set by the session thread under m_stateMutex, joined by stop
    std::thread m_stopperThread;  // under m_stateMutex
    std::shared_ptr<vor::FrameWaiter> m_frameWaiter;  // wakes the decode thread on a new frame or a stop

    // Settings written by other threads and read by the decode thread once per
    // step; a value seen one step late is harmless.
    std::atomic<bool> m_bRecord{false};
    std::atomic<bool> m_bSeeking{false};
    std::atomic<bool> m_localRecording{false};
    std::atomic<bool> m_smooth{false};
    std::atomic<bool> m_mute{false};
    std::atomic<int> m_maxRecordTime{120};

    mutable std::mutex m_wiring;  // tile, information, current file, clock, observer
    std::shared_ptr<OpenDisplay> m_display;
    DeviceEndpoint m_information;
    VideoFileInfo m_currentVideoFile{};
    std::mutex m_control;  // start and stop, one at a time

    // Decode thread state.
    std::mutex m_pictureMutex;    // the decoder and the newest picture, against snapshots and the thread's end
    std::unique_ptr<FfmpegH264Decoder> m_decoder;
    PicturePool m_pictures;       // storage for decoded pictures, back once tile and snapshot let go
    SharedPicture m_picture;      // the newest picture
    int m_lastOutSize = 0;  // decode thread, and stop after the join
    bool m_isIFrame = false;
    std::atomic<int> m_videoWidth{0};
    std::atomic<int> m_videoHeight{0};

    // Rates and pacing (decode thread).
    uint64_t m_tStart = 0;
    std::atomic<int> m_frameRate{0};
    uint64_t m_allFrameRate = 0;
    uint64_t m_decodeIndex = 0;
    std::atomic<int> m_videoFPS{8};
    uint64_t m_videoFPSIndex = 0;
    uint32_t m_lastTimeStamp = 0;

    std::mutex m_audioMutex;
    std::unique_ptr<AudioOutput> m_audio;
    AudioOutputFactory m_audioFactory;  // under m_audioMutex

    // Local recording: the decode thread's step and stopRecordToPath, one at a time.
    mutable std::mutex m_recordMutex;
    std::unique_ptr<MP4Maker> m_mp4Maker;  // from the first frame recorded; with a file from an IDR picture
    std::string m_localRecPath;
    std::uint64_t m_recordedFrames = 0;          // in this recording's files
    ArrivalRate m_fileRate;                      // of the open file's samples
    ArrivalRate m_streamRate;                    // of the pictures since the stream began or frames were dropped
    int m_rateBeforeDrop = 0;                    // the stream's rate when frames were last dropped (0: unknown)
    std::uint64_t m_recordExitTask = 0;
    std::shared_ptr<PlayerClock> m_clock;  // under m_wiring
    std::atomic<bool> m_testClock{false};
    FrameObserver m_frameObserver;  // under m_wiring

    // Remote requests: one-shot threads owned here, joined by stopRemote.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_remoteMutex;
    std::condition_variable m_remoteCv;
    // Every worker counts as a call from its start to its end; a stop of the
    // workers ends their waits (waitRemote).
    vor::CallerStop m_workerCalls{m_remoteMutex, m_remoteCv};
    std::vector<Worker> m_workers;      // under m_remoteMutex
    std::mutex m_downloadControl;       // download start and stop, one at a time
    std::thread m_downloadThread;       // under m_downloadControl
    std::atomic<bool> m_bDownloading{false};
    std::atomic<bool> m_downloadSelfStop{false};  // stopped from the download thread's own callback
    // The download thread's prepare and claim.
    vor::CallerStop m_downloadCalls{m_remoteMutex, m_remoteCv};
    std::string m_downloadPath;         // under m_downloadControl
    std::unique_ptr<MP4Maker> m_downloadMP4Maker;  // the download thread's while it runs
    std::atomic<int> m_networkType{0};
};
