#pragma once
// The SDVR protocol class (player type 2): a control connection for the
// challenge login, keep-alives, alarm-status messages and commands, and a media
// connection for the live or playback stream of "HBMS"/"MSV2" packets. Reading
// the control connection is serialised, so the alarm thread and a command never
// take each other's replies. Its sockets and threads are on the session kit.
//
// A session runs from a successful login to the stop. Camera commands, playback
// control and keep-alives go out only inside it: the command owner opens at the
// login, and the stop closes it, ends the session for everyone who looks, joins
// the command and the threads, and only then sends its stop messages (the stop
// code of a camera move first), so nothing follows the end-session command.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/RecordLists.h"
#include "VORudero/AllStreamParser/sdvr/Sdvr.h"
#include "base/ByteBuffer.h"
#include "base/SessionKit.h"

// GetAudioFrameLeft keeps the interface's 0: the audio list is never filled.
class HbParser : public ListedParser {
public:
    static constexpr size_t kRecvBufferSize = 524288;  // media bytes not yet cut
    static constexpr size_t kMediaReadSize = 102400;
    // Any control message fits whole: a header and the largest body its length field can state.
    static constexpr size_t kControlBufferSize = sdvr::kHeaderSize + 65535;
    static constexpr int kIdleLimit = 100;  // empty media polls before status -10
    static constexpr int kChannelCaches = 32;
    // The search request's first-index field is 16 bits wide: pages past this cannot be asked for.
    static constexpr int kMaxSearchPages = 65535 / sdvr::kSearchPageEntries + 1;

    HbParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override;
    int SetDeviceChanelInfo(_ChannelInfoSetting setting) override;
    int GetDeviceChanelInfo() override;
    int SetNetwork(_NetworkSetting, int) override { return 0; }
    int GetNetwork(int) override { return 0; }
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    _ChannelInfoSetting* GetNextChanelInfo() override { return m_channelList.GetNextNote(); }
    _NetworkSetting* GetNextNetwork() override { return m_networkList.GetNextNote(); }
    ~HbParser() override;

    // The byte paths of the threads (public for tests, fuzzing and benchmarks).
    // Media bytes into the packet reader; returns the frames queued.
    int ParseMediaData(const uint8_t* data, int n);
    size_t MediaFill();
    // Control-connection bytes as the alarm thread takes them: whole alarm-status
    // messages go to the alarm derivation, anything else is dropped.
    void PushControlData(const uint8_t* data, int n);
    void DeriveAlarms(const sdvr::AlarmStatus& status);
    // Forgets held control bytes and the previous alarm status (tests, fuzzing).
    void ResetControl();
    int ChannelCount() const { return m_channelCount.load(); }
    void SetChannelCount(int n) { m_channelCount.store(n); }
    bool LoggedIn() const { return m_loggedIn.load(); }
    // Camera commands running or waiting to run.
    int CameraCommands() const { return m_ptz.running() + m_ptz.waiting(); }
    uint32_t SavedSessionId() const { return m_savedSession.load(); }

private:
    int login();
    void startAlarmThread();
    void alarmThread();
    void mediaThread();
    bool startMediaThread();
    // The stop's body, under the session lock: see the class comment.
    void endSession(const vor::StopWindow& w);
    // Reads the media connection within the stop's window until the device's answer
    // to the request it last carried begins: true when it came.
    bool awaitMediaAnswer(const vor::StopWindow& w);
    int cutMedia();
    sdvr::Header sessionHeader();
    void setSessionHeader(const sdvr::Header& h);
    // A request built from the shared header with this command and length (and
    // the saved session id when asked; keepLength: the length the header holds).
    std::vector<uint8_t> request(uint16_t command, std::span<const uint8_t> body, bool savedSession = false,
                                 bool keepLength = false, uint16_t length = 0);
    // The shared header takes a request's session id, command and length once the
    // request went out: one never sent leaves no length for the next "unchanged"
    // one to carry that the device never saw.
    void sent(std::span<const uint8_t> request);
    // Sends before the send limit, given up when a stop comes: the byte count, 0
    // on a time-out or a stop, -1 on an error or no socket.
    int sendBytes(int fd, std::span<const uint8_t> bytes, bool isRequest);
    int sendCtrl(std::span<const uint8_t> request);
    int sendOn(int fd, std::span<const uint8_t> request);
    // Waits (within the receive limit, or until `until` when given; a stop cuts it
    // short) until buf holds `need` bytes: 1 when it does, 0 on time-out, close or
    // stop, -1 on an error.
    int gather(int fd, vor::ByteBuffer& buf, size_t need, const vor::Deadline* until = nullptr);
    // The next whole control message (the read lock held): 1, or 0 / -1 as gather.
    int readMessage(sdvr::Header* h, std::vector<uint8_t>* body, const vor::Deadline* until = nullptr);
    // The next message that is not an alarm status; alarm statuses met on the way
    // go to the alarm derivation while the polling flag is set.
    int readReply(sdvr::Header* h, std::vector<uint8_t>* body, int maxMessages = 8);
    // A reply whose content is not examined: 1 once any bytes came (whole messages
    // among them are taken off, alarm statuses to the derivation), else 0 / -1.
    int readUnexamined();
    void takeControlMessages();
    int searchOnce(const TimeInfo& start, const TimeInfo& end, int channel, int fileType);
    int searchPage(int page, int channel, uint8_t mask, const TimeInfo& start, const TimeInfo& end, int wantedMax,
                   std::vector<uint8_t>* body);
    int startPtz(int command, int data, bool extended);
    void ptzThread(int command, int data, bool extended, const vor::StopSignal& stop);
    // One PTZ record and its reply, while the session lasts: false when it has
    // ended (or the command owner closed) or the exchange failed.
    bool ptzExchange(int channel, uint32_t code, int data, const vor::StopSignal& stop);
    std::string address() const;

    // Besides the four lists of ListedParser (the audio list is never filled).
    CNetworkList m_networkList;  // never filled
    CDeviceInfoList m_channelList;

    vor::StopSignal m_mediaStop;  // ends the media thread and the packet reader; the thread raises it when it ends itself
    std::atomic<bool> m_mediaEnded{true};
    // The start of the live stream went out and the device has sent nothing on it since.
    std::atomic<bool> m_mediaAwaited{false};
    vor::StopSignal m_alarmStop;  // ends the alarm and keep-alive thread
    std::atomic<bool> m_alarmEnded{true};
    std::atomic<int> m_ctrlSock{-1};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<int> m_status{Statue_READY};
    std::atomic<uint32_t> m_playbackId{0};
    uint8_t m_cacheByte[kChannelCaches];
    uint8_t m_cacheMain[kChannelCaches][sdvr::kStreamBlockSize] = {};
    uint8_t m_cacheSub[kChannelCaches][sdvr::kStreamBlockSize] = {};
    std::atomic<bool> m_loggedIn{false};

    std::string m_connectAddress;
    int m_connectPort = 0;
    mutable std::mutex m_textMutex;  // the device address and the playback record
    std::string m_address;
    std::atomic<int> m_port{80};
    std::atomic<int> m_channel{0};
    int m_streamType = 0;
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_channelCount{0};

    std::mutex m_recvMutex;  // the packet reader against ClearAllList
    vor::ByteBuffer m_recv{kRecvBufferSize};
    sdvr::MediaSync m_sync;  // the packet reader's state over m_recv
    uint8_t m_challenge = 0;
    sdvr::AlarmStatus m_prevAlarm{};
    std::mutex m_alarmMutex;  // the previous status: whoever reads the control connection derives
    VideoFileInfo m_playRecord{};
    uint8_t m_deviceInfo[sdvr::kDeviceInfoSize] = {};

    std::mutex m_headerMutex;
    sdvr::Header m_header;
    std::atomic<uint32_t> m_savedSession{0};
    std::atomic<bool> m_playback{false};
    uint16_t m_alarmMask = 0;
    std::atomic<bool> m_alarmPolling{false};
    std::atomic<int> m_ptzCommand{0};
    std::atomic<int> m_ptzData{0};

    // Control connection: one reader at a time, one sender at a time. Its socket
    // is replaced or closed only under the unique lock of m_sockLife, by the
    // session side; a command holds it shared while it looks at m_live and sends.
    std::mutex m_ctrlReadMutex;
    vor::ByteBuffer m_ctrl{kControlBufferSize};
    std::mutex m_sendMutex;
    std::shared_mutex m_sockLife;
    // The session is on: set at the end of a login, cleared by the stop under the
    // unique lock of m_sockLife before its stop messages.
    std::atomic<bool> m_live{false};
    // A camera move went out and its stop code has not: the stop sends that code.
    std::atomic<bool> m_moving{false};

    std::thread m_mediaThread;
    std::thread m_alarmThread;
    // The session lock and the stop's abort: connects, reads and the pauses of the
    // session operations give up while a stop is under way.
    vor::SessionFrame m_session;
    // Camera commands: one running, the newest waiting. Open from a login to the stop.
    vor::OneShotThreads m_ptz{vor::OneShotThreads::Lifetime::Session};
};
