#pragma once
// The RM protocol class (player type 3): every request a 500-byte block on the
// device port. A control connection (kept after the login) carries the device's
// alarm, heartbeat and status messages; a media connection carries the chunked
// H.264 stream of a live view or a playback; pause, resume, seek, record search,
// PTZ and the configuration calls each use a connection of their own. Its
// sockets and threads are on the session kit.
//
// Camera commands belong to a session: they may go out from the control login
// of StartStream to the stop, which ends them first (the stop block of a move
// still goes, within the stop's window) and only then closes the connections.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/RecordLists.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/rm/Rm.h"
#include "base/ByteBuffer.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

// GetAudioFrameLeft keeps the interface's 0: the audio list is never filled.
class RmParser : public ListedParser {
public:
    static constexpr size_t kBufferSize = 524288;        // media and message buffers
    static constexpr size_t kReadSize = 10240;           // one read of either connection
    static constexpr size_t kSearchBufferSize = 204800;  // record bytes of one search reply
    static constexpr size_t kConfigBufferSize = 61440;   // the device's configuration block
    static constexpr int kIdleLimit = 200;               // idle passes before a thread gives up (media: passes without a frame)
    static constexpr int kDefaultPort = 80;

    RmParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int SetDeviceChanelInfo(_ChannelInfoSetting setting) override;
    int GetDeviceChanelInfo() override;
    int SetNetwork(_NetworkSetting, int) override { return 1; }
    int GetNetwork(int) override { return 0; }
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    _ChannelInfoSetting* GetNextChanelInfo() override { return m_channelList.GetNextNote(); }
    _NetworkSetting* GetNextNetwork() override { return m_networkList.GetNextNote(); }
    ~RmParser() override;

    // Byte paths of the threads (public for tests, fuzzing and benchmarks).
    // Media bytes: the number of frames they completed.
    size_t InputMedia(const uint8_t* bytes, size_t length);
    // Control-connection bytes; a heartbeat is echoed on the control connection when one is open.
    void InputMessages(const uint8_t* bytes, size_t length);
    size_t MediaFill();
    size_t MessageFill() const { return m_messages.size(); }
    // Device-model query (command 10): the channel count, 0 for a model not
    // listed, -1 on failure (status -9).
    int DeviceModelQuery();
    rm::ClientId ClientId() const;
    // Camera commands running or waiting to run.
    int CameraCommands() const { return m_ptz.running() + m_ptz.waiting(); }

private:
    uint32_t nextSequence() { return m_sequence.fetch_add(1); }
    // A new socket connected to the device, or -1.
    int connectDevice(const vor::StopSignal& stop);
    // Sends before the send limit, given up when a stop comes.
    bool sendBlock(int fd, const rm::Block& b, const vor::StopSignal& stop);
    bool sendBytes(int fd, const uint8_t* p, size_t n, const vor::StopSignal& stop);
    // Exactly n bytes within the receive limit, given up at once on a stop (*got
    // says how many came).
    vor::ReadResult readFull(int fd, uint8_t* out, size_t n, const vor::StopSignal& stop, size_t* got = nullptr);

    // DeviceModelQuery under the session lock the caller holds.
    int modelQuery(const vor::StopSignal& stop);
    int controlLogin(const vor::StopSignal& stop);
    int mediaLogin(int fd, const vor::StopSignal& stop);
    // The stop's body, under the session lock.
    void endSession(const vor::StopWindow& w);
    // Ends the session's camera commands: none starts, the running one ends at
    // once, and the stop block a move is owed goes within the window.
    void endCommands(const vor::StopWindow& w);
    // A command's block went out: the stop block the camera is owed from now on, or none.
    void owes(std::optional<rm::Block> stop);
    // Ends the message thread and closes the control connection.
    void stopMessageThread();
    void stopMediaThread();
    void mediaThread();
    void playbackThread();
    void messageThread();
    void resetLists();
    // One control block on a connection of its own: 0 sent, -1 the connection,
    // the send or the read failed, 1 no playback to control (nothing sent).
    int playControl(rm::PlayAction action, const TimeInfo* seekTo, bool* accepted);
    // Reads the configuration block (command 14) on a new connection: 0, or the
    // write path's failure code.
    int readConfig(std::vector<uint8_t>* block, rm::ConfigHead* head, bool paced, const vor::StopSignal& stop);
    void ptzThread(int cmd, int data, int channel, const vor::StopSignal& stop);
    // One block on a connection of its own, its reply read and not examined; true
    // when the block went out. Its connect, send and read wait with `within`: a
    // command's stop signal (each wait else to its limit), or the window of the
    // stop that owes the block.
    template <class Within>
    bool sendPtzBlock(const rm::Block& b, const Within& within);

    // Besides the four lists of ListedParser (the audio list is never filled).
    CNetworkList m_networkList;  // never filled
    CDeviceInfoList m_channelList;

    vor::StopSignal m_mediaStop;    // ends the media or playback thread; the thread raises it at the idle limit
    vor::StopSignal m_messageStop;  // ends the message thread; the thread raises it at the idle limit
    std::atomic<bool> m_mediaEnded{true};
    std::atomic<bool> m_messageEnded{true};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<int> m_controlSock{-1};
    std::atomic<int> m_status{Statue_READY};

    vor::SessionHost m_host;  // the device, looked up once a session
    std::atomic<int> m_port{kDefaultPort};
    std::atomic<int> m_channel{0};
    std::atomic<int> m_streamType{0};
    rm::Credentials m_credentials{};
    rm::ClientId m_clientId{};
    std::atomic<uint32_t> m_sequence{0};
    rm::ChunkIds m_ids = rm::MakeChunkIds(0);

    mutable std::mutex m_playMutex;  // the playback record
    VideoFileInfo m_playback{};
    std::atomic<uint32_t> m_playbackSize{0};
    // A playback asked for and not ended since (by a stop, a new session or a
    // stream that replaced it): pause, resume and seek act on it only. Under the
    // session lock.
    bool m_playbackOpen = false;

    std::mutex m_mediaMutex;  // the media buffer and time base against ClearAllList
    vor::ByteBuffer m_media{kBufferSize};
    rm::TimeBase m_base;
    vor::ByteBuffer m_messages{kBufferSize};  // the message thread's

    std::thread m_mediaThread;
    std::thread m_messageThread;
    // The lock of every operation that talks to the device (a stop waits for it)
    // and each operation's stop signal, which every stop that begins while the
    // operation has entered raises: connects, reads and the configuration pauses
    // give up.
    vor::SessionFrame m_session;
    std::mutex m_sockMutex;  // a thread closing its socket against a stop shutting it down

    // The stop block a start block that went out leaves owed until its own stop
    // block goes: ending the commands numbers and sends it. Under m_commandMutex.
    std::mutex m_commandMutex;
    vor::CommandGate<rm::Block> m_commands;
    // Camera commands, each on connections of its own: one running, the newest
    // waiting; open from a session's control login to its end.
    vor::OneShotThreads m_ptz;
};
