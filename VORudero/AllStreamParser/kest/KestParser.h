#pragma once
// The Kest protocol class (player type 13): a command connection (login, stream
// requests, alarms, PTZ, search and playback commands) and a media connection
// opened anew for each stream or search, which greets with a connection key and
// then carries media packets or answers data requests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteBuffer.h"
#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/AllStreamParser/kest/Kest.h"
#include "VORudero/AllStreamParser/RecordLists.h"

class KestParser : public IUSParser {
public:
    KestParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void InitSetupPort(int port) override { m_commandPort = port; }
    int GetChannelNum() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override { return DoPtzControl(cmd, data, channel); }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 0; }
    int SetDeviceChannelInfoEx(_ChannelInfoSetting*) override { return 0; }
    int GetDeviceChanelInfo() override { return 0; }
    int SetNetwork(_NetworkSetting, int) override { return 1; }
    int GetNetwork(int) override { return 1; }
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    FrameInfo* GetNextFrame() override;
    FrameInfo* GetNextKeyFrame() override { return GetNextFrame(); }
    int GetVideoFrameLeft() override { return m_videoList.GetLeftSize(); }
    int GetAudioFrameLeft() override { return m_audioList.GetLeftSize(); }
    FrameInfo* GetNextAudioFrame() override { return m_audioList.GetNextNote(); }
    VideoFileInfo* GetNextVideoFile() override { return m_fileList.GetNextNote(); }
    AlarmInfo* GetNextAlarm() override { return m_alarmList.GetNextNote(); }
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    _NetworkSetting* GetNextNetwork() override { return nullptr; }
    ~KestParser() override;

    // Byte paths of the threads (public for tests, fuzzing and benchmarks): media
    // bytes into the cutter, and command-connection bytes into the alarm walker.
    void InputMedia(const uint8_t* bytes, size_t length);
    void InputCommand(const uint8_t* bytes, size_t length);
    int CommandPort() const { return m_commandPort.load(); }

private:
    enum class Read { Ok, TimedOut, Closed, Error, Stopped, Paused };

    int login();
    int logout();
    uint32_t mediaConnect();
    int startLive();
    int alarmListening();
    void closeMedia();
    void closeCommand();
    int sendCommand(const kest::Bytes& m);
    int sendMedia(const uint8_t* p, size_t n);
    // Gathers exactly n bytes within one receive limit (or limitMs when given).
    Read readExact(int fd, uint8_t* out, size_t n, const std::atomic<bool>* stop, size_t* got = nullptr,
                   long long limitMs = -1);
    // A whole command message (header and LEN bytes); empty or short on failure.
    std::vector<uint8_t> readMessage(int fd, const std::atomic<bool>* stop);
    // Reads n data bytes, handing them on piece by piece (null: dropped).
    Read readData(int fd, uint64_t n, const std::atomic<bool>* stop, void (KestParser::*sink)(const uint8_t*, size_t));
    void clearLists(bool buffer);
    void onPacket(const uint8_t* packet, const kest::Packet& p);
    void onAlarm(std::span<const uint8_t> message);
    void takeRecords(const uint8_t* bytes, size_t n);
    void LiveThread();
    void PlaybackThread();
    void AlarmThread();
    // Paused: nothing was sent, since the device would take the request for the resume.
    Read requestControl(uint32_t cmd, uint32_t param, kest::Control* reply, bool skipPauseAnswers);
    Read doSeek();
    void failMedia(Read r);

    vor::ByteBuffer m_media{kest::kMediaBufferSize};
    size_t m_scanned = 0;  // bytes of the packet waited for already searched for a start inside it
    std::atomic<uint64_t> m_framesCut{0};  // video and audio frames queued; the media threads' idle clock
    std::atomic<unsigned> m_resetGeneration{0};
    unsigned m_resetSeen = 0;
    vor::ByteBuffer m_alarmBytes{4096};
    std::vector<uint8_t> m_record;  // a search record being assembled
    int m_searchChannel = 0;
    int m_searchCount = 0;

    CFrameList m_videoList;
    CFrameList m_audioList;
    CAlarmList m_alarmList;
    CVideoFileList m_fileList;

    std::string m_spareAddress;
    int m_sparePort = 0;
    std::string m_address;
    int m_mediaPort = 0;
    std::atomic<int> m_commandPort;
    int m_streamType = 0;
    std::atomic<int> m_channel{0};
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_status{Statue_READY};
    std::atomic<bool> m_live{false};
    uint32_t m_ptzCode = 0;  // survives between PTZ calls; under m_ptzMutex
    int m_alarmIdle = 0;
    std::atomic<uint32_t> m_mediaSeq{0};
    uint32_t m_prevTime = 0;
    uint32_t m_elapsed = 0;
    std::atomic<int> m_cmdSock{-1};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<bool> m_alarmEnded{true};
    std::atomic<bool> m_alarmStop{true};
    std::atomic<bool> m_mediaStop{true};
    std::atomic<bool> m_mediaEnded{true};
    std::atomic<bool> m_abort{false};  // cuts a connect or reply wait short during a stop
    uint8_t m_connectId = 0;
    VideoFileInfo m_file{};
    TimeInfo m_seekTarget{};
    std::mutex m_seekMutex;  // the target, written by the caller, read by the playback thread
    std::atomic<bool> m_seekPending{false};
    uint16_t m_playbackId = 0;
    uint32_t m_timeBase = 0;
    // Pause, resume and the playback thread's requests go out one at a time, and
    // none of the thread's between a pause and its resume.
    std::mutex m_controlMutex;
    std::mutex m_mediaSendMutex;  // a send never reaches a media socket being closed

    std::thread m_mediaThread;
    std::thread m_alarmThread;
    std::mutex m_sendMutex;     // one message at a time on the command connection
    std::mutex m_sessionMutex;  // session operations against each other
    struct PtzRun {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_ptzMutex;
    std::vector<PtzRun> m_ptzThreads;
};
