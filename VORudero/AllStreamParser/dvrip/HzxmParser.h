#pragma once
// The DVRIP protocol class (player type 4): a command connection with login,
// keep-alive and replies, a media connection per live view or playback, record
// search and camera control. Its sockets and threads are on the session kit.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

class HzxmParser : public ListedParser, private dvrip::MediaSink {
public:
    HzxmParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    int GetChannelNum() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override { return DoPtzControlEx(cmd, data, channel); }
    int DoPtzControlEx(int cmd, int data, int channel) override;
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 1; }
    int GetDeviceChanelInfo() override { return 0; }
    int SetNetwork(_NetworkSetting, int) override { return 0; }
    int GetNetwork(int) override { return 0; }
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    int GetAudioFrameLeft() override { return m_audioList.GetLeftSize(); }
    AlarmInfo* GetNextAlarm() override;  // only while a live stream runs
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    _NetworkSetting* GetNextNetwork() override { return m_networkList.GetNextNote(); }
    ~HzxmParser() override;

    // Camera commands running and waiting (for tests: the owner's cap).
    int PtzCommandsRunning() const { return m_ptz.running(); }
    int PtzCommandsWaiting() const { return m_ptz.waiting(); }

    // Request bodies, exactly as the device expects them.
    static std::string Get_Login_Msg_Data(const char* user, const char* password);
    static std::string Get_KeepAlive_Msg_Data(int32_t sessionId);
    static std::string Get_Guard_Msg_Data(int32_t sessionId);
    static std::string Get_Monitor_Msg_Data(int32_t sessionId, int channel, int streamType, int action);
    static std::string Get_PlayBack_Msg_Data(int32_t sessionId, int channel, const VideoFileInfo& file, int action);
    static std::string Get_FileQuery_Msg_Data(int32_t sessionId, const TimeInfo& start, const TimeInfo& end, int channel,
                                              int fileType);
    static std::string Get_PTZControl_Msg_Data(int cmd, int data, int channel, int32_t sessionId, int start);
    // Empty when a resolution code has no defined request.
    static std::string Get_EncodeConfig_Msg_Data(int32_t sessionId, int mainQuality, int mainFps, int mainResolution,
                                                 int mainAudio, int extraQuality, int extraFps, int extraResolution,
                                                 int extraAudio);

    // The steps of an operation: their waits end on the operation's stop signal.
    int SendLoginMsg(const char* user, const char* password, const vor::StopSignal& stop);
    // The login reply, from the header the message cutter read and its payload.
    int ParseLoginReply(const dvrip::Header& header, const uint8_t* payload, size_t length);
    int SendKeepAlive();
    void ParseAlarmReport(const std::string& payload);
    int StopCommandThread();
    int SendEncodeConfig(int mainQuality, int mainFps, int mainResolution, int mainAudio, int extraQuality, int extraFps,
                         int extraResolution, int extraAudio);
    int SendSerialQuery(const char* serial, const vor::StopSignal& stop);
    int ReadSerialReply(const vor::StopSignal& stop);
    int SendMonitorRequest(int channel, int streamType, int action, const vor::StopSignal& stop);
    int SendPlayBackRequest(const VideoFileInfo& file, int action, const vor::SessionFrame::Held& held);
    void ParseFileList(const std::string& payload);
    // Returns once the media stop is requested, or the media thread has ended.
    void WaitMediaStop();

    // Byte paths, fed by the command and media threads (public for tests). The
    // cutting itself is dvrip::CommandReader's and dvrip::MediaReader's.
    int InputCommandData(const uint8_t* bytes, int length);
    int InputFrameData(const uint8_t* chunk, int length);
    int ParseFrameData(const uint8_t* payload, int length);

private:
    int awaitLoginReply(dvrip::Cut* header, std::vector<uint8_t>* payload, const vor::StopSignal& stop);
    // dvrip::MediaSink, on the media thread.
    void OnClaimAnswer(uint16_t messageId) override;
    void OnUnit(const dvrip::Unit& unit, const uint8_t* payload) override;
    void sendStartForAnswers();
    // A stream's start, from the media thread, on the command connection; a
    // playback's names `playback`.
    int sendStart(uint16_t messageId, const std::string& text, const VideoFileInfo* playback = nullptr);
    // Prepare once the session it replaces has ended: the device's address, the
    // session values, the login and the command thread.
    int prepareLocked(const std::string& addr, int port, const char* user, const char* password, int channel,
                      int streamType, const vor::StopSignal& stop);
    // The stop, under the session lock: its courtesy messages, within the window.
    void stopLocked(const vor::StopWindow& w);
    // Nothing of the session's own threads goes out from here on; the stop form
    // a cut camera command owes goes, within the window.
    void endSessionSends(const vor::StopWindow& w);
    // The media and command threads and connections end; the session values go.
    void closeSession(const vor::StopWindow& w);
    // Waits within the window for what the device owes an answer to (awaitOwed:
    // true once nothing is), then awaits it no more.
    bool awaitOwed(const vor::StopWindow& w);
    void awaitAnswers(const vor::StopWindow& w);
    void CommandThread();
    void MediaRecvThread();
    void PtzThread(int cmd, int data, unsigned session, const vor::StopSignal& stop);
    void dispatchReply(uint16_t messageId, const uint8_t* payload, size_t length);
    // One request in one send, as vor::SendAll sends it with `within` (before a
    // deadline unless a signal comes first, or within a stop's window): the
    // message's size, or -1 when it did not all go.
    template <class... Within>
    int sendRequest(int sock, uint16_t messageId, const std::string& text, const Within&... within) {
        if (sock < 0) return -1;
        const std::vector<uint8_t> m = dvrip::BuildMessage(m_sessionId.load(), messageId, text);
        return vor::SendAll(sock, m.data(), m.size(), within...) == vor::ReadResult::Ok ? static_cast<int>(m.size()) : -1;
    }
    // A request of the session on the command connection; none once its stop
    // began. A send the device holds up ends when the stop begins: one from the
    // session's own threads (keep-alive, stream start, camera start) when the
    // session ends, one from an operation on the operation's stop signal.
    int sendCommand(uint16_t messageId, const std::string& text);
    int sendOperation(uint16_t messageId, const std::string& text, const vor::StopSignal& stop);
    // The same from an operation under the session lock. The send lock it waits
    // for may be held by a send of the session's own threads blocked on a device
    // that reads nothing, which ends only on m_sessionEnds, raised by the stop's
    // body once it has the session lock this operation holds: a stop that cuts
    // the operation raises it at once. A cut operation sends nothing and waits
    // for nothing, so a later session's threads keep sending.
    int sendOperation(uint16_t messageId, const std::string& text, const vor::SessionFrame::Held& held);
    // A stop's courtesy message (stop-playback).
    int sendCourtesy(uint16_t messageId, const std::string& text, const vor::StopWindow& w);
    // A camera command's form, only in the login session it was given in; `owes`
    // is the stop form it leaves owed once it went (none: nothing owed).
    bool sendPtz(const std::string& text, unsigned session, std::optional<std::vector<uint8_t>> owes);
    // A media connection of its own for the stream a claim opens. No media thread
    // runs: the operation has ended the stream it replaces (replaceStream).
    bool connectMedia(const vor::StopSignal& stop);
    // A stream replaced within the session (playback after live, or live after
    // playback) ends as a stop ends it: its start is answered before its
    // connection closes. Under the caller's hold of the session lock. False when
    // a stop cut that wait: the stop ends the session next and awaits the answer
    // itself, the connection open until then; the caller starts nothing.
    bool replaceStream(const vor::SessionFrame::Held& held);
    // Starts the media thread for a live stream, or for the playback of `file`.
    void startMediaThread(const VideoFileInfo& file = {});
    // Ends the media thread and, once the device has answered a start still
    // owed (within the window), closes the media connection.
    void stopMediaThread(const vor::StopWindow& w);
    void endMediaThread();
    void closeSocket(std::atomic<int>& sock);

    CNetworkList m_networkList;
    vor::StopSignal m_mediaStop;  // ends the media thread; the thread raises it at the idle limit
    std::atomic<bool> m_mediaEnded{true};
    vor::StopSignal m_cmdStop;    // ends the command thread, and the reply cutting
    std::atomic<bool> m_cmdEnded{true};
    std::atomic<int> m_searchResult{-1};
    VideoFileInfo m_keptFile{};   // under the session lock
    VideoFileInfo m_startFile{};  // what the media thread's playback start names; written only with no media thread
    // The file the stream's playback start named once it went out, which the
    // stop names in its stop of the playback; none before (a stop that overtook
    // the start stops nothing at the device). Under m_cmdSendMutex; cleared with
    // no media thread.
    std::optional<VideoFileInfo> m_playbackStarted;
    std::atomic<bool> m_loggedIn{false};
    std::atomic<int> m_cmdSock{-1};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<int> m_lookupSock{-1};
    std::atomic<int> m_status{Statue_READY};
    std::string m_address;  // the device: as given, or as the serial lookup found it
    int m_port = 80;
    vor::SessionHost m_host;  // the session's names, each looked up once
    std::string m_user;
    std::string m_password;
    dvrip::MediaReader m_media;        // media thread only, or with it stopped
    dvrip::CommandReader m_replies;    // command thread only, or with it stopped
    std::vector<uint16_t> m_answers;   // claim answers reported by m_media, not yet acted on
    std::atomic<bool> m_streamStarted{false};
    std::atomic<bool> m_playback{false};
    std::atomic<int32_t> m_sessionId{0};
    std::atomic<int> m_channel{0};
    std::atomic<int> m_channelCount{0};
    std::atomic<int> m_keepAliveMs{0};
    int m_streamType = 0;
    TimeInfo m_keptStartTime{};
    TimeInfo m_lastKeyTime{};
    uint64_t m_framesCut = 0;  // video and audio units queued (media thread)

    std::thread m_cmdThread;
    std::thread m_mediaThread;
    std::mutex m_cmdSendMutex;   // one message at a time on the command connection
    // Camera commands: the login session they may go out in, and the stop form a
    // moved camera waits for. Under m_cmdSendMutex.
    vor::CommandGate<std::vector<uint8_t>> m_commands;
    // Raised when a stop begins, lowered by the next login: from then on the
    // session's own threads (keep-alive, stream start, camera forms) send nothing,
    // and a send of theirs waiting for room ends.
    vor::StopSignal m_sessionEnds;
    // A claim sent and not answered yet; a stream's start sent and not answered
    // yet. A stop keeps their connections open until the device has taken them.
    std::atomic<bool> m_claimPending{false};
    std::atomic<bool> m_startPending{false};
    // The session lock, and the stop signal of each operation (Prepare,
    // StartStream, playback, search, the channel count) from its entry.
    vor::SessionFrame m_session;
    vor::OneShotThreads m_ptz;  // camera commands, one running and one waiting; open while a live stream runs
};
