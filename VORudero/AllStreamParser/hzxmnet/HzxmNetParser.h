#pragma once
// The DVRIP protocol over two P2P links (player type 11): the device is named
// by its serial; link 1 carries the command dialogue, link 2 the stream claim
// and the media. Each DVRIP message is one reliable-UDP frame. Its threads and
// pauses are on the session kit.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNet.h"
#include "VORudero/AllStreamParser/hzxmnet/P2pLinkTable.h"
#include "VORudero/AllStreamParser/RecordLists.h"
#include "base/SessionKit.h"

namespace p2p {
class I_UdpSafeSendHelper;
class I_UdpSafeRecvHelper;
}  // namespace p2p

// Its audio plays (GetAudioFrameLeft reports the audio list); alarms are handed
// out only while live.
class HzxmNetParser : public ListedParser {
public:
    HzxmNetParser();
    ~HzxmNetParser() override;

    int InitConnect(char*, int) override { return 1; }
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    int GetChannelNum() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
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
    AlarmInfo* GetNextAlarm() override { return m_live.load() ? m_alarmList.GetNextNote() : nullptr; }
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    _NetworkSetting* GetNextNetwork() override { return m_networkList.GetNextNote(); }

    // Senders: build one request and queue it on its link.
    int SendLoginMsg(const char* user, const char* password);
    int SendKeepAlive();
    int SendAlarmGuard();
    int SendAlarmUnguard();
    // Waits for the claim to settle, given up on `stop` (the operation's).
    int ClaimLiveStream(int channel, int streamType, const vor::StopSignal& stop);
    int SendPlayBackControl(const VideoFileInfo& file, int op);
    // One reply of link 1 (1001, 1441, 1504).
    int HandleReplyMsg(const uint8_t* message, size_t length);
    // One media message (1412, 1422).
    int InputMediaData(const uint8_t* message, size_t length);

    // For tests: the keep-alive interval in ms and the session id.
    int aliveInterval() const { return m_aliveInterval.load(); }
    int32_t sessionId() const { return m_sessionId.load(); }
    size_t mediaLosses() const {
        std::lock_guard<std::mutex> lk(m_mediaMutex);
        return m_media.Losses();
    }
    // Camera moves running and waiting (the owner's cap).
    int PtzCommandsRunning() const { return m_ptz.running(); }
    int PtzCommandsWaiting() const { return m_ptz.waiting(); }

private:
    friend void OnP2pLinkConnected(int);
    friend void OnP2pLinkClosed(int, int);
    friend void OnP2pDatagram(int, const unsigned char*, int);

    // What the link table hands over, with its lock held.
    void onLinkConnected(int link);
    void onLinkClosed(int link);
    void onLinkDatagram(int link, int connId, const unsigned char* data, int len);

    // A pause (op 1) or resume (op 2) of the playback that runs, with the status it leaves.
    int controlPlayback(int op, int status);
    // Prepare once what it replaces has ended: the session values, the shared
    // client, the links and link 1's threads.
    int prepareLocked(const char* serial, const char* user, const char* password, int channel, int streamType,
                      const vor::StopSignal& stop);
    // The steps of Prepare, under the session lock; each false ends it with 0,
    // as does `stop` (the operation's).
    void endEarlierSession(const vor::StopWindow& w);
    void takeSessionValues(const char* serial, const char* user, const char* password, int channel, int streamType);
    bool useClient(const vor::StopSignal& stop);
    bool waitClientOnline(const vor::StopSignal& stop);
    bool openLinks(const vor::StopSignal& stop);
    bool waitLinksConnected(const vor::StopSignal& stop);
    void createHelpers();
    bool startLink1Threads(const vor::StopSignal& stop);

    // A camera move DoPtzControlEx started and has not released.
    struct PtzMove {
        int cmd = 0, data = 0;
    };
    // StopStream's body, under the session lock: its courtesy messages.
    void stopLocked(const vor::StopWindow& w);
    // The session's threads end or take nothing more; the move still pressed.
    std::optional<PtzMove> endSessionThreads();
    void queuePtzRelease(const PtzMove& move);
    // Link 1's threads end: the stop pumps link 1 itself (no keep-alives) and
    // reads no reply.
    void endLink1Threads();
    // Link threads joined, links and the shared client let go, the session's values cleared.
    void closeLinks();
    // Sends what a link still holds (on link 1 the unguard last) until the
    // device has acknowledged it all, the deadline passes or the window is cut.
    void drainLink(int link, const vor::StopWindow& w);
    // Ends the stream a new one replaces: its link-2 threads, and what link 2
    // still holds of it reaches the device (within the window).
    void endLink2Stream(const vor::StopWindow& w);
    // The same under the caller's hold of the session lock.
    void replaceStream(const vor::SessionFrame::Held& held);
    // Queues the login; false when there is no link to queue it on.
    bool queueLogin();

    int queue(int link, const std::vector<uint8_t>& message);
    // A message of the session's own threads on link 1, with the session id as
    // it stands when queued; nothing while a login awaits its reply.
    bool queueForSession(uint16_t messageId, const std::function<std::string(int32_t)>& body);
    // Frames queued from one media message.
    size_t cutMedia(const uint8_t* message, size_t length);
    // Status changes of a running session; none once link 1 has closed.
    void setSessionStatus(int status);
    // Status 1 for a frame, unless paused or closed.
    void markPlaying();
    // The login's reply, waited for on `stop` (the operation's).
    bool waitSession(const vor::StopSignal& stop);
    // Link 2's threads for the claim just queued (a playback's of `file`); none
    // once `stop` (the operation's) is raised.
    bool startLink2Threads(const vor::StopSignal& stop, const VideoFileInfo& file = {});
    void link1RecvThread();
    void link1SendThread();
    // Acts on the answer to its own claim only: one of an earlier session's
    // claim (a stream since replaced) starts nothing.
    void link2RecvThread(VideoFileInfo file, int32_t claimSession);
    void link2SendThread();
    // Sends the link's next slice due (new, or overdue for its acknowledgement); false when none was.
    bool pump(int link, int connId);
    void joinThreads();
    void releaseClient();
    void ptzThread(int cmd, int data, const vor::StopSignal& stop);
    // A command that reached link 1 becomes the current one, the one before it
    // the previous; under m_exMutex.
    void notePtzSent(int cmd, int data);

    CNetworkList m_networkList;
    std::atomic<int> m_fileCount{-1};
    VideoFileInfo m_playFile{};
    std::atomic<bool> m_link1Connected{false};
    std::atomic<bool> m_link2Connected{false};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<int> m_status{0};
    // Link 1 closed: the session's status stands until the next Prepare.
    bool m_closed = false;
    std::mutex m_statusMutex;  // m_closed, and the status changes that respect it
    std::mutex m_helperMutex;  // the four helpers against queueing from other threads
    p2p::I_UdpSafeRecvHelper* m_link1Recv = nullptr;
    p2p::I_UdpSafeSendHelper* m_link1Send = nullptr;
    p2p::I_UdpSafeRecvHelper* m_link2Recv = nullptr;
    p2p::I_UdpSafeSendHelper* m_link2Send = nullptr;
    std::atomic<int> m_link1Id{0};
    std::atomic<int> m_link2Id{0};
    std::string m_deviceSerial;
    // One for each link thread, raised whenever that thread is not meant to run
    // (from construction on); the link-1 receive stop also ends media cutting.
    vor::StopSignal m_link1RecvStop;
    vor::StopSignal m_link1SendStop;
    vor::StopSignal m_link2RecvStop;
    vor::StopSignal m_link2SendStop;
    std::string m_serverHost;
    int m_serverPort = 8000;
    // The last camera command that reached link 1 and the one before it.
    std::atomic<int> m_ptzCmd{0}, m_ptzData{0}, m_prevPtzCmd{0}, m_prevPtzData{0};
    // The move DoPtzControlEx started and has not released yet, whose stop form
    // the stop sends. Under m_exMutex, with the check of m_live.
    vor::CommandGate<PtzMove> m_exMoves;
    std::mutex m_exMutex;
    // The session values Prepare takes (serial, server, user, password) are
    // written and read under the session lock.
    std::string m_userName;
    std::string m_password;  // memory only; only its digest is sent
    hzxmnet::MediaCutter m_media;  // one receive thread at a time
    mutable std::mutex m_mediaMutex;  // both receive threads may carry media
    std::atomic<bool> m_live{false};
    std::atomic<bool> m_playback{false};
    std::atomic<int32_t> m_sessionId{0};
    // A login and the messages that carry the session id from the session's own
    // threads (keep-alive, stream start, camera moves) are queued one at a time:
    // none with the id of a session its new login has just ended.
    std::mutex m_idMutex;
    std::atomic<int> m_channelNum{0};
    std::atomic<int> m_channel{0};
    std::atomic<int> m_aliveInterval{0};
    std::atomic<int> m_streamType{0};
    TimeInfo m_playStart{};
    bool m_clientUse = false;  // one use of the shared client held; under g_clientMutex
    // The session lock and the operations' stop signals: the operations
    // (Prepare, StartStream, playback, search, channel count) hold the lock, and
    // their waits end when a stop raises their signal, wherever they stand; the
    // stop then runs once they have let go. A second stop waits for the first,
    // cutting its courtesy wait.
    vor::SessionFrame m_session;
    std::mutex m_threadMutex;  // starting and joining the link threads

    std::thread m_link1RecvThread, m_link1SendThread, m_link2RecvThread, m_link2SendThread;
    std::mutex m_ptzMutex;  // the playback file
    vor::OneShotThreads m_ptz;  // camera moves with their hold; open from Prepare to the stop
};
