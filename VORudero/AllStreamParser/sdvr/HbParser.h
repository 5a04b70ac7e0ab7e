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
// Its wire is in Sdvr.cpp; the record side (playback, record search, channel
// settings) is in HbParserRecords.cpp.
#include <array>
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
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/sdvr/Sdvr.h"
#include "base/ByteBuffer.h"
#include "base/SessionHost.h"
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
    using LoginRecord = std::array<uint8_t, sdvr::kLoginRecordSize>;

    // One exchange of a session operation on the control connection (a search,
    // the settings): the socket's life shared, the read lock held, and the alarm
    // statuses handed to the alarm derivation again once it ends.
    class ControlExchange {
    public:
        explicit ControlExchange(HbParser& p) : m_polling(p.m_alarmPolling), m_life(p.m_sockLife), m_read(p.m_ctrlReadMutex) {}
        ~ControlExchange() { m_polling = true; }
        ControlExchange(const ControlExchange&) = delete;
        ControlExchange& operator=(const ControlExchange&) = delete;

    private:
        std::atomic<bool>& m_polling;
        std::shared_lock<std::shared_mutex> m_life;
        std::lock_guard<std::mutex> m_read;
    };

    // ---- the control connection ----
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
    // Sends before the send limit, given up when `stop` comes: the byte count, 0
    // on a time-out or a stop, -1 on an error or no socket.
    int sendBytes(int fd, std::span<const uint8_t> bytes, bool isRequest, const vor::StopSignal& stop);
    int sendCtrl(std::span<const uint8_t> request, const vor::StopSignal& stop);
    int sendOn(int fd, std::span<const uint8_t> request, const vor::StopSignal& stop);
    // Waits (within the receive limit, or until `until` when given; `stop` cuts it
    // short) until buf holds `need` bytes: 1 when it does, 0 on time-out, close or
    // stop, -1 on an error.
    int gather(int fd, vor::ByteBuffer& buf, size_t need, const vor::StopSignal& stop,
               const vor::Deadline* until = nullptr);
    // The next whole control message (the read lock held): 1, or 0 / -1 as gather.
    int readMessage(sdvr::Header* h, std::vector<uint8_t>* body, const vor::StopSignal& stop,
                    const vor::Deadline* until = nullptr);
    // The next message that is not an alarm status; alarm statuses met on the way
    // go to the alarm derivation while the polling flag is set.
    int readReply(sdvr::Header* h, std::vector<uint8_t>* body, const vor::StopSignal& stop, int maxMessages = 8);
    // The next message of this command, within one receive limit for all the
    // others met on the way: 1, or 0 / -1 as gather.
    int readUntilCommand(uint16_t command, sdvr::Header* h, std::vector<uint8_t>* body, const vor::StopSignal& stop);
    // A reply whose content is not examined: 1 once any bytes came (whole messages
    // among them are taken off, alarm statuses to the derivation), else 0 / -1.
    // A message begun is read to its end within the same limit.
    int readUnexamined(const vor::StopSignal& stop);
    // The bytes the control buffer must hold for the message begun at its front.
    size_t controlNeed() const;
    void takeControlMessages();

    // ---- login (the socket's life and the read lock held) ----
    int login(const vor::StopSignal& stop);
    // A login starts on a socket of its own, connected: false when none could be.
    bool reconnectControl(int port, const vor::StopSignal& stop);
    // Command 64 and its answer: the challenge byte and the header to go on with.
    int askChallenge(const vor::StopSignal& stop);
    // The user and the digest of challenge, password and salt: false without a salt.
    bool buildLoginRecord(LoginRecord* record);
    // The login request on a fresh connection.
    int sendLogin(const LoginRecord& record, int port, const vor::StopSignal& stop);
    void noteRefusal(int8_t code);
    // The device information behind an accepted login's header: the byte count read.
    int takeDeviceInfo(int fd, const sdvr::Header& h, const vor::StopSignal& stop);
    void startAlarmThread();

    // ---- live stream ----
    // StartStream's answer when the login failed.
    int noLogin();
    // Joins a media thread that ended by itself and lowers its signal for the next.
    void endMediaThread();
    // A new media connection in m_mediaSock: false when none could be made.
    bool connectMedia(const vor::StopSignal& stop);
    // The live request (command 2) and its answer: the answer's result, or 0 / -1.
    int openLive(int fd, const vor::StopSignal& stop);
    // The media thread and the start of the stream (command 6).
    void startLive(int fd, const vor::StopSignal& stop);
    bool startMediaThread();

    // ---- the stop's steps, under the session lock: see the class comment ----
    void endSession(const vor::StopWindow& w);
    // No camera command starts or goes out from here on; the running one is joined.
    void endCommands();
    // What the media connection last carried reaches the device before the
    // stop-live, which carries its length.
    void awaitMediaRequest(const vor::StopWindow& w);
    // Reads the media connection within the stop's window until the device's answer
    // to the request it last carried begins: true when it came.
    bool awaitMediaAnswer(const vor::StopWindow& w);
    void endThreads();
    // A stop message within the window: true when it went out whole.
    bool sendInStop(int fd, const std::vector<uint8_t>& message, const vor::StopWindow& w);
    void sendOwedCameraStop(int fd, const vor::StopWindow& w);
    void closeSession();

    void alarmThread();
    void mediaThread();
    int cutMedia();

    // ---- record side (HbParserRecords.cpp) ----
    // The playback answer after its pause: the playback id, media behind it, the thread.
    int takePlayback(int fd, const vor::StopSignal& stop);
    // Sends a playback control twice on the control connection: the second send's result.
    int sendPlaybackControlTwice(bool pause, const vor::StopSignal& stop);
    int searchOnce(const TimeInfo& start, const TimeInfo& end, int channel, int fileType, const vor::StopSignal& stop);
    int searchPage(int page, int channel, uint8_t mask, const TimeInfo& start, const TimeInfo& end,
                   std::vector<uint8_t>* body, const vor::StopSignal& stop);
    void queueFiles(const sdvr::SearchPage& page, int pageNo, int channel);
    // Command 25: the alarm mask, when the device gave it.
    bool readAlarmMask(const vor::StopSignal& stop);
    // Command 44 for a channel, carrying the body as the last reply left it; the
    // reply's bytes (those that came) over the body.
    bool readSettings(int channel, sdvr::SettingsBody* body, const vor::StopSignal& stop);
    void queueChannel(int channel, const sdvr::SettingsBody& body, bool maskKnown);
    // Commands 42 and 43: the channel's name: > 0 to go on, else what ended it.
    int writeName(int channel, std::string_view name, const vor::StopSignal& stop);
    void switchAlarmOutput(const _ChannelInfoSetting& setting, int channel, const vor::StopSignal& stop);

    // ---- PTZ ----
    int startPtz(int command, int data, bool extended);
    void ptzThread(int command, int data, bool extended, const vor::StopSignal& stop);
    // One PTZ record and its reply, while the session lasts: false when it has
    // ended (or the command owner closed) or the exchange failed.
    bool ptzExchange(int channel, uint32_t code, int data, const vor::StopSignal& stop);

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
    // Each channel's settings body as last read: a write carries it back.
    std::array<sdvr::SettingsBody, kChannelCaches> m_settingsHeld;
    std::atomic<bool> m_loggedIn{false};

    mutable std::mutex m_textMutex;  // the playback record
    vor::SessionHost m_host;  // the device, looked up once a session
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
    // The stop code a camera move that went out leaves owed until its own goes:
    // the stop sends it. Under m_ctrlReadMutex.
    vor::CommandGate<sdvr::PtzRecord> m_commands;

    std::thread m_mediaThread;
    std::thread m_alarmThread;
    // The session lock and each operation's stop signal: connects, reads and the
    // pauses of an operation give up once a stop has begun while it runs.
    vor::SessionFrame m_session;
    // Camera commands: one running, the newest waiting. Open from a login to the stop.
    vor::OneShotThreads m_ptz;
};
