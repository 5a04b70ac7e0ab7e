#pragma once
// The ZSLB protocol class (player type 1): a binary command channel on the
// device port (one 500-byte request per connection; the live stream and the
// alarm channel keep theirs open) and the MCTP text protocol on the MCTP port
// for users, device information, disks and the channel, alarm, motion and
// recording settings. The login and the preview right are
// checked over MCTP before a live stream opens. No audio, no keep-alive: a
// session lives while media arrives. Its sockets and threads are on the session kit.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/zslb/Mctp.h"
#include "VORudero/AllStreamParser/zslb/MctpChannel.h"
#include "VORudero/AllStreamParser/zslb/Zslb.h"
#include "base/ByteBuffer.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

// GetAudioFrameLeft keeps the interface's 0: no audio.
class ZslbParser : public ListedParser {
public:
    static constexpr size_t kStreamBufferSize = 10485760;
    static constexpr size_t kRecvBufferSize = 51200;
    static constexpr size_t kAlarmAccumulatorSize = 256;
    static constexpr int kIdleLimit = 400;        // 20 ms polls without a frame before a live stream times out
    // The longest chunk the stream buffer always completes: held whole it still
    // leaves room for a full read. A chunk id claiming more is lost sync.
    static constexpr size_t kMaxChunkSize = kStreamBufferSize - kRecvBufferSize;
    static constexpr int kBackPressureFrames = 96;  // playback holds the socket while this many wait
    // A command-3 reply head declaring more than this is not believed.
    static constexpr uint32_t kMaxLiveReplyLength = 64 * 1024;

    ZslbParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void InitSetupPort(int port) override { m_mctpPort = port; }
    int GetChannelNum() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int SetDeviceChanelInfo(_ChannelInfoSetting setting) override;
    int SetDeviceChannelInfoEx(_ChannelInfoSetting* settings) override;
    int GetDeviceChanelInfo() override;
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    _ChannelInfoSetting* GetNextChanelInfo() override { return m_channelList.GetNextNote(); }
    _NetworkSetting* GetNextNetwork() override { return m_networkList.GetNextNote(); }
    int GetNetwork(int area) override;
    int SetNetwork(_NetworkSetting setting, int area) override;
    int GetRecordSet(_RecordSet_* out) override;
    int SetRecordSet(_RecordSet_ in) override;
    int GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S* out, hiCFG_ALARM_IN_ATTR_S* in, _QV_ZSLB_MOTION* motion) override;
    int SetDeviceAlarm(int n, hiCFG_ALARM_OUT_ATTR_S out, hiCFG_ALARM_IN_ATTR_S in, _QV_ZSLB_MOTION motion) override;
    int GetSystemInfo(_SystemInfo_* out) override;
    int GetUserInfo(_UserManage_* out) override;
    int SetUserInfo(_UserManage_ in) override;
    int AddUserInfo(_AddUser_ in) override;
    int DelUserInfo(_DelUser_ in) override;
    int GetUserPrewPri(_USERPREWPRI_* out) override;
    int SetUserPrewPri(_USERPREWPRI_ in) override;
    int GetHDDInfo(hiCFG_HDD_INFO_S* out) override;
    int GetTVMode() override;
    int GetDeviceType() override;
    int DoLogin() override;
    ~ZslbParser() override;

    static uint32_t SwapBytes32(uint32_t v);
    // Command 25: the privilege 1 to 3, or 0 (status 3 on a failed connect, -2 on a refusal).
    int LoginDevice(const std::string& user, const std::string& password);
    // How a call on the settings port went, where a caller gives the port up once
    // it cost a limit: the connect's (ConnectFailed) or the reply's (Silent: the
    // limit passed before a reply was whole). A reply, junk or a close that came
    // in time leaves it Reached.
    enum class SettingsPort { Reached, ConnectFailed, Silent };
    // Reads the user list for the device's login-password switch: 1 when read.
    // *port (when given) tells how the settings port went; a port already given
    // up there is not tried.
    int CheckLoginPasswordEnable(SettingsPort* port = nullptr);
    bool LoginPasswordEnabled() const { return m_loginPasswordEnabled.load(); }
    int CheckUserRight(const std::string& user, const std::string& password, int channel);
    // Command 3: 1 with the media socket open, 0 on failure, minus the device's error code on a refusal.
    int OpenLiveStream(const std::string& user, const std::string& password, int channel);
    int OpenAlarmChannel();
    // Ends the alarm thread and unsubscribes on a connection of its own, within
    // the stop deadline (a stop cuts it); from any thread, under the session lock.
    int CloseAlarmChannel();
    static int FindStreamChunk(const uint8_t* buffer, int length);
    // Asks the device to store its settings, on a connection of the caller's: 1 when acknowledged.
    int SaveFlash(int sock, int cseq);
    // Command 29 on an open socket: 1 with the stream following, 0 on a failed
    // send or read, the negated device error, or the count of a head cut short.
    int SendPlaybackRequest(int sock, const VideoFileInfo& file);
    // Reads the device's channel records into the cache: selector 0 main video,
    // 1 sub video, 2 motion and alarms, 3 PTZ, 255 main, sub and PTZ. 1 or 0.
    int LoadChannelAttr(int port, int selector);
    mctp::ChannelAttr CachedChannelAttr() const;
    // PTZ commands running or waiting to run (tests).
    int PtzCommandsHeld() const;
    // PTZ command threads not joined yet, running or finished (tests: a stop leaves none).
    int PtzThreadsLeft() const { return m_ptz.unjoined(); }

    // The byte paths of the receive threads (public for tests, fuzzing and benchmarks).
    void ParseStreamData(const uint8_t* data, int n);
    // Appends an alarm-channel arrival and parses every complete record (bytes
    // that open no record are dropped): 1 when one was parsed.
    int PushAlarmData(const uint8_t* data, int n);
    int ParseAlarmStatus(const zslb::AlarmState& state);
    // The stream buffer's fill (tests).
    size_t StreamFill();

private:
    void dataThread();
    void alarmThread();
    // Appends and cuts: the number of frames made.
    size_t parseStream(const uint8_t* data, int n);
    size_t cutChunks();
    // Prepare once the session it replaces has ended.
    int prepareLocked(const vor::StopSignal& stop, const char* address, int port, const char* user,
                      const char* password, int channel, int streamType);
    // StopStream's body: no camera command from here on, and stopLocked.
    void stopSessionLocked(const vor::StopWindow& w);
    // Ends the stream and the alarm channel; the unsubscription waits within the window.
    void stopLocked(const vor::StopWindow& w);
    // The same where a stream or alarm channel is open (a playback replacing it).
    void endStreamLocked(const vor::StopWindow& w);
    // The data thread starts on the media connection (live or playback). When it
    // cannot, failText is logged, the connection closes and the status is 3.
    bool startDataThread(const char* failText);
    // The data thread ends, and the media connection closes.
    void endDataThread();
    // A stream or an alarm channel is open or its thread not joined yet.
    bool streamOpenLocked() const;
    int closeAlarmChannel(const vor::StopWindow& w);
    // Every wait below ends when `stop` is raised: the operation's own signal,
    // lock().stop() under the session lock, call().stop() without it.
    // A new socket connected to host:port within the connect limit, or -1.
    int connectTo(int port, const vor::StopSignal& stop);
    // The same within a stop's window.
    int connectTo(int port, const vor::StopWindow& w);
    // Receives into buf until done() says so, within the receive limit: true when done.
    template <class Done>
    bool gather(int fd, vor::ByteBuffer& buf, const vor::StopSignal& stop, Done done);
    // A stream request's reply: its first `drop` bytes (the head counted) are read
    // and dropped; what comes after them, with them or later, starts the stream.
    void dropReplyStartStream(int fd, const vor::StopSignal& stop, vor::ByteBuffer& reply, size_t drop);
    // Sends all bytes within the send limit: 1 or 0.
    int sendAll(int fd, std::span<const uint8_t> bytes, const vor::StopSignal& stop);
    // The same within a stop's window.
    int sendAll(int fd, std::span<const uint8_t> bytes, const vor::StopWindow& w);
    // The public operations' bodies, waiting on `stop`.
    int loginDevice(const vor::StopSignal& stop, const std::string& user, const std::string& password);
    int checkLoginPasswordEnable(const vor::StopSignal& stop, SettingsPort* port);
    int checkUserRight(const vor::StopSignal& stop, const std::string& user, const std::string& password,
                       int channel);
    int openLiveStream(const vor::StopSignal& stop, const std::string& user, const std::string& password,
                       int channel);
    int openAlarmChannel(const vor::StopSignal& stop);
    int sendPlaybackRequest(int sock, const vor::StopSignal& stop, const VideoFileInfo& file);
    int channelCount(const vor::StopSignal& stop);
    int tvMode(const vor::StopSignal& stop);
    int systemInfo(const vor::StopSignal& stop, _SystemInfo_* out);
    int cacheChannelAttr(const vor::StopSignal& stop, int port, int selector);
    int saveFlash(int fd, const vor::StopSignal& stop, int cseq);
    // One MCTP reading call on a new connection: 1 with the record copied (at most
    // capacity bytes). *port (when given) tells how the port went.
    int mctpGet(const vor::StopSignal& stop, std::string_view call, int cseq, std::span<const mctp::Segment> segments,
                void* record, size_t capacity, SettingsPort* port = nullptr);
    // A writing call on an open connection, and on a new one: 1 when acknowledged with the marker.
    int mctpAckOn(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                  std::span<const mctp::Segment> segments, std::string_view marker, bool requireReturnCode = true);
    int mctpSet(const vor::StopSignal& stop, std::string_view call, int cseq, std::span<const mctp::Segment> segments,
                std::string_view marker);
    // The user list, and the preview rights after it (GetUserInfo, GetUserPrewPri).
    // With port, anything but Reached there, on entry or after a call that cost a
    // limit, means the settings port is not tried (again): the caller gave it up.
    int readUserList(const vor::StopSignal& stop, _UserManage_* out, SettingsPort* port);
    int readPrewPri(const vor::StopSignal& stop, _USERPREWPRI_* out, SettingsPort* port);
    // Calls chained on an open connection.
    bool mctpSend(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                  std::span<const mctp::Segment> segments);
    // A reading call: true with the record of its reply (the plain form, or the
    // body form when `body`) copied, at most capacity bytes.
    bool mctpReadOn(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                    std::span<const mctp::Segment> segments, bool body, std::vector<uint8_t>* out, size_t capacity);
    bool mctpRecordOn(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                      std::span<const mctp::Segment> segments, std::vector<uint8_t>* out, size_t capacity) {
        return mctpReadOn(fd, stop, call, cseq, segments, false, out, capacity);
    }
    bool mctpBodyOn(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                    std::span<const mctp::Segment> segments, std::vector<uint8_t>* out, size_t capacity) {
        return mctpReadOn(fd, stop, call, cseq, segments, true, out, capacity);
    }
    // SaveFlash that takes any reply but a refusal; no reply at all is a failure.
    int saveFlashLenient(int fd, const vor::StopSignal& stop, int cseq);
    struct Areas {
        bool main = false, sub = false, alarms = false, ptz = false;
        // The alarm records after the others, where a failure only leaves them out.
        bool alarmsIfAny = false;
    };
    int loadChannelAttr(const vor::StopSignal& stop, int port, Areas areas, mctp::ChannelAttr* out);
    // A reading call whose record must hold at least `need` bytes; at most `capacity` kept.
    bool netRead(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                 std::span<const mctp::Segment> segments, std::vector<uint8_t>* out, size_t need, size_t capacity);
    bool getNetworkArea(int fd, const vor::StopSignal& stop, int area, _NetworkSetting* rec);
    bool setNetworkArea(int fd, const vor::StopSignal& stop, int area, const _NetworkSetting& s);
    // After the basic area is written: the device's new address and ports.
    void followDevice(const vor::StopSignal& stop, const _BasicNetSetting& b);
    int recordChannels(const vor::StopSignal& stop);
    int startPlayback(const vor::StopSignal& stop, const VideoFileInfo& file, bool seek);
    void ptzThread(int cmd, int data, int channel, unsigned session, const vor::StopSignal& stop);
    // The stop form a stop owes the camera, on a connection of its own within the
    // stop's window: true when sent.
    bool sendPtz(const zslb::Request& request, const vor::StopWindow& w);
    // A command's request on a connection of its own, within the connect and send
    // limits, given up when the command owner closes (`stop`); only in the session
    // the command was given in. `owes` is the camera's stop form it leaves owed
    // once it went (none: nothing owed).
    bool sendPtz(const zslb::Request& request, unsigned session, const vor::StopSignal& stop,
                 std::optional<zslb::Request> owes);
    // A stop's first step: no command runs or starts from here on, and the camera
    // a cut command left moving stops, within the window.
    void endCommands(const vor::StopWindow& w);

    // The audio list of ListedParser is never filled.
    CDeviceInfoList m_channelList;
    CNetworkList m_networkList;

    // Ends the data thread and the chunk cutting; the thread raises it when it ends.
    vor::StopSignal m_dataStop;
    std::atomic<bool> m_dataEnded{true};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<int> m_status{Statue_READY};
    // The device, looked up once a session; a network write that moves it moves it here.
    vor::SessionHost m_host;
    std::atomic<int> m_port{80};
    std::atomic<int> m_channel{0};
    int m_streamType = 0;
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_mctpPort{8000};

    std::mutex m_streamMutex;  // the cutter against ClearAllList
    vor::ByteBuffer m_stream{kStreamBufferSize};
    // Chunk time base of the last key frame (data thread).
    uint32_t m_keyTimeMs = 0;
    uint64_t m_keyDeviceUs = 0;
    uint32_t m_frameRate = 0;
    int16_t m_width = 0;
    int16_t m_height = 0;
    std::atomic<bool> m_playback{false};

    std::atomic<int> m_alarmSock{-1};
    vor::StopSignal m_alarmStop;
    std::atomic<bool> m_alarmEnded{true};
    zslb::AlarmState m_prevAlarm{};
    uint8_t m_alarmAcc[kAlarmAccumulatorSize] = {};
    size_t m_alarmFill = 0;

    std::atomic<bool> m_loginPasswordEnabled{false};

    VideoFileInfo m_playFile{};  // the file being played back; under the session lock
    std::atomic<int> m_recordChannels{0};
    mutable std::mutex m_cacheMutex;
    mctp::ChannelAttr m_channelAttr;  // the last load; under m_cacheMutex
    _SYSTEM_ m_systemTVMode{};        // under m_cacheMutex

    std::thread m_dataThread;
    std::thread m_alarmThread;
    // The session camera commands may go out in, and the stop form a moved camera
    // waits for.
    std::mutex m_commandMutex;
    vor::CommandGate<zslb::Request> m_commands;  // under m_commandMutex
    // The session lock (Prepare, StartStream, InitConnect, playback and the
    // stop), and each operation's stop signal: connects, replies and pauses give
    // up once a stop has begun. The search, the settings and the logins run
    // without the lock, each on its own call() of the frame.
    vor::SessionFrame m_session;
    // PTZ commands, one in flight and the latest waiting: open from a Prepare
    // that reached the device to the stop, which ends them.
    vor::OneShotThreads m_ptz;
};
