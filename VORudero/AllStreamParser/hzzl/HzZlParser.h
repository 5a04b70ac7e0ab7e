#pragma once
// The HzZl protocol class (player type 8): a command connection and a second
// connection bound to the session after login, each with its own receive thread;
// devices given by address or by a device ID that a registration server resolves;
// live media, alarms, keep-alive and PTZ; paged record search and paced playback
// with pause, resume and seek. Its sockets and threads are on the session kit.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/common/DeviceIdLookup.h"
#include "VORudero/AllStreamParser/hzzl/HzZl.h"
#include "base/ByteBuffer.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

// ClearAllList keeps the record-file list: a search's results outlive its session.
class HzZlParser : public ListedParser {
public:
    HzZlParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    int GetChannelNum() override { return m_channelCount.load(); }
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override { return DoPtzControl(cmd, data, channel); }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 0; }
    int GetDeviceChanelInfo() override { return 0; }
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    FrameInfo* GetNextFrame() override;
    int GetAudioFrameLeft() override { return m_audioList.GetLeftSize(); }  // its audio is played
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    int DoLogin() override { return 1; }
    ~HzZlParser() override;

    // The search thread's message handler.
    void ParseSearchReply(std::span<const uint8_t> message);

    // Byte paths of the receive threads (public for tests, fuzzing and benchmarks):
    // bytes from connection 0 (commands) or 1 (bound), and media bodies.
    void InputConnectionData(int connection, const uint8_t* bytes, size_t length);
    void InputMediaBody(int connection, const uint8_t* body, size_t length);

    // The resolved address of the last device-ID lookup (empty when none).
    std::string ResolvedAddress() const;
    int ResolvedPort() const { return m_resolvedPort; }
    // PTZ calls running or waiting to run (tests).
    int PtzCallsHeld() const { return m_ptz.running() + m_ptz.waiting(); }

private:
    struct Connection {
        Connection() : messages(hzzl::kBufferSize), frames(hzzl::kBufferSize) {}
        vor::ByteBuffer messages;  // bytes not yet cut into messages
        vor::ByteBuffer frames;    // media bodies not yet cut into frames
        bool resync = false;       // lost sync: skipping to the next media head
        size_t messageScan = 0;    // where the look for a head inside the front message goes on
        size_t frameScan = 0;      // where the look for a mark inside the front frame goes on
        unsigned resetSeen = 0;
    };

    enum class Connect { Ok, LookupFailed, ConnectFailed };
    // Its waits (the device-ID lookup, the connects) take the operation's `stop`.
    Connect connectSession(const vor::StopSignal& stop);
    bool resolveAddress(std::string* host, int* port, bool* lookupFailed);
    // A message of the session on connection k (0 the commands, 1 the bound one),
    // given up on `cut`: the send result, 0 when cut before it went, -1 when it
    // failed.
    int send(int k, const uint8_t* bytes, size_t n, const vor::StopSignal& cut);
    int send(int k, const hzzl::Header& m, const vor::StopSignal& cut) { return send(k, m.data(), m.size(), cut); }
    // A caller's command on the command connection: it names the session it was
    // given in (m_commands.session()) and goes out only while that session's login
    // stands accepted.
    int sendCommand(const hzzl::Header& m, unsigned session, const vor::StopSignal& cut);
    int sendLogin(const vor::StopSignal& stop);
    // The binding on the second connection, while the session is open; false when
    // the session is not (refused, or a stop began).
    bool sendBinding(const hzzl::Header& m);
    void dispatch(int connection, std::span<const uint8_t> message);
    void onLoginReply(std::span<const uint8_t> message);
    void onAlarm(std::span<const uint8_t> message);
    void onFrame(const uint8_t* frame, const hzzl::Frame& f);
    void queueVideo(const uint8_t* frame, const hzzl::Frame& f);
    void flowControl(int connection);
    void ReceiveThread(int connection);
    void SearchThread();
    void PtzThread(int cmd, unsigned session, const vor::StopSignal& stop);
    // Opens the session to commands once the device accepted its login.
    void acceptSession();
    int prepareLocked(const std::string& address, int port, const std::string& user, const std::string& password,
                      int channel, int streamType);
    // Every stop's body (StopStream, a replacing InitConnect or Prepare, the
    // destructor): the command gate closes, the device is given the window to take
    // a binding that went out, the threads end and the connections close.
    void stopLocked(const vor::StopWindow& w);
    void joinThreads();
    void closeSockets();
    void resetBuffers();
    bool sessionReady();
    VideoFileInfo keptFile() const;

    Connection m_conn[2];
    std::atomic<uint64_t> m_framesCut{0};  // video and audio frames queued, by either thread
    std::atomic<unsigned> m_resetGeneration{0};

    std::atomic<int> m_sock[2] = {-1, -1};
    std::atomic<int> m_status{Statue_READY};
    std::string m_address;
    int m_port = 0;
    vor::SessionHost m_host;  // the session's names (the device's, the registration server's), each looked up once
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_channel{0};
    int m_streamType = 1;
    std::atomic<int> m_channelCount{4};
    std::atomic<uint32_t> m_loginId{0};
    // The binding went out on the second connection and the device has sent nothing there yet.
    std::atomic<bool> m_bindingAwaited{false};
    char m_resolvedAddress[vor::kResolvedAddressSize] = {};
    int m_resolvedPort = 0;

    std::atomic<bool> m_playback{false};
    // Ends the session's receive threads, the byte paths and the search; raised by
    // a stop, by the threads at their limits, by GetNextFrame at the end of a file
    // and by the search at its last page. Its pauses are the threads' cadence.
    vor::StopSignal m_stop;
    // What the receive threads send waits on this, raised first thing in a stop's
    // body: a send blocked on a device that reads nothing holds m_sendMutex,
    // which the body takes next, and m_stop comes only after the binding's wait.
    vor::StopSignal m_threadSends;
    std::atomic<bool> m_searchDone{true};
    std::atomic<bool> m_endOfFile{true};
    std::atomic<bool> m_seekPending{false};
    std::atomic<bool> m_flowPaused{false};  // a flow-control pause is outstanding
    std::atomic<int> m_prevTick{0};
    std::atomic<int> m_emptyCalls{0};
    std::atomic<int64_t> m_seekTargetSeconds{0};
    // The device code of the last move sent, which the stop form repeats. Written
    // by the PTZ calls, which run one at a time.
    std::atomic<uint8_t> m_lastPtzCode{0};

    // The file of the playback, set by PlayVideoFile and read by a seek on any thread.
    mutable std::mutex m_keptMutex;
    VideoFileInfo m_keptFile{};  // under m_keptMutex
    TimeInfo m_searchStart{};
    TimeInfo m_searchEnd{};
    int m_searchChannel = 0;
    int m_searchType = 0;

    std::thread m_recvThread[2];
    std::thread m_searchThread;
    std::mutex m_sendMutex;  // one message at a time on the command connection
    // Open from the device's acceptance of a session's login to its stop: PTZ and
    // playback controls go out in that session only. Under m_sendMutex.
    vor::CommandGate<hzzl::Header> m_commands;
    // A stop's body has closed the gate: a login answer that comes now opens
    // nothing. Raised under m_sendMutex; lowered by the next InitConnect or
    // Prepare, while no receive thread runs.
    bool m_sessionEnded = false;
    // The session's lock, the stop signal of every operation, and the stop.
    vor::SessionFrame m_session;
    // PTZ calls: one runs, one waits, the latest replaces the waiting one. Open
    // but while a stop waits for them.
    vor::OneShotThreads m_ptz{m_session};
};
