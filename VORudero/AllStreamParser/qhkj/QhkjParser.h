#pragma once
// The Qhkj protocol class (player type 14): one TCP connection on which the
// device greets, the client logs in with its plain user name and password and
// asks for a live stream, a record search or a playback, and the device answers
// with "AAAA" frames holding media, alarm, status and search messages, or
// "PACK" parts of playback frames. One receive thread cuts the frames, answers
// media with acknowledgements and keeps the connection alive. Its sockets and
// threads are on the session kit.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/qhkj/Qhkj.h"
#include "base/ByteBuffer.h"
#include "base/SessionKit.h"

// Its audio plays: GetAudioFrameLeft reports the audio list.
class QhkjParser : public ListedParser {
public:
    static constexpr int kIdleCycles = 400;       // cycles without a frame above which a session ends
    static constexpr int kKeepAliveCycles = 200;  // cycles above which a keep-alive goes out
    static constexpr int kCycleMs = 25;           // the receive thread's cycle
    static constexpr int kFramePaceMs = 33;       // the receive thread's pause after each video frame
    static constexpr int kAckEveryPFrames = 8;

    QhkjParser();

    int InitConnect(char* address, int port) override;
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
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    int GetAudioFrameLeft() override { return m_audioList.GetLeftSize(); }
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    ~QhkjParser() override;

    // Requests no interface operation sends: the live stop (status 2 afterwards)
    // and a channel switch (0 when refused; -13 for a channel beyond the count).
    int StopLive();
    int SwitchChannel(int channel);

    // The receive thread's byte path (public for tests, fuzzing and benchmarks).
    void AssembleFrames(const uint8_t* bytes, size_t count);
    // Bytes held in the assembly buffer and the playback buffer (tests).
    size_t AssemblyFill() const { return m_assembly.size(); }
    size_t PlaybackFill() const { return m_playback.size(); }
    int Channel() const { return m_channel.load(); }
    const std::string& Address() const { return m_address; }

private:
    // Each wait takes the operation's stop signal (`stop`).
    int checkGreeting(const vor::StopSignal& stop);
    int sendLogin(const vor::StopSignal& stop);
    int openLive(const vor::StopSignal& stop);
    // Connect, greeting and login of a start, search or playback: 1, or 0 with status 3.
    int connectAndLogin(bool logGreeting, const vor::StopSignal& stop);
    bool startReceiver(bool search);
    void recvThread(bool search);
    void handleFrame(std::span<const uint8_t> frame);
    void handleMessage(uint32_t command, std::span<const uint8_t> body);
    void handleMedia(std::span<const uint8_t> body);
    void handlePack(const qhkj::PackHeader& h, std::span<const uint8_t> payload);
    void handleSearchReply(std::span<const uint8_t> body);
    void pace();
    // A message of the session given up on `cut`: the send result, 0 when cut
    // before it went, -1 when it failed or no socket is there.
    int sendBytes(const qhkj::Bytes& m, const vor::StopSignal& cut);
    // A caller's request (PTZ, playback control, live stop): it names the session
    // it was given in (m_commands.session()) and goes out only while that session is
    // open; -1 otherwise. A PTZ command that its stop form follows owes it
    // (`owes`) until a request without one has gone.
    int sendRequest(const qhkj::Bytes& m, unsigned session, const vor::StopSignal& cut,
                    const qhkj::Bytes* owes = nullptr);
    // A playback control's status, only while its session is open: a stop that
    // closed it has the last word.
    void setSessionStatus(unsigned session, int status);
    // Opens a new session to the callers' requests, once its own request went out.
    void openToRequests();
    void closeSocket();
    void shutdownSocket();
    int prepareLocked(char* address, int port, char* user, char* password, int channel, int streamType);
    void stopLocked(const vor::StopWindow& w);
    // The receive thread and the PTZ threads end.
    void endThreads();
    // No request goes out from here on; the camera a cut command left moving stops.
    void sendOwedStop(const vor::StopWindow& w);
    // The socket closes, the lists empty, the status is STOPPED; PTZ calls are
    // taken again.
    void endSession();
    int startPtz(int cmd, int data, bool withStop);

    vor::ByteBuffer m_assembly{qhkj::kAssemblySize};
    bool m_resync = false;  // after an oversized frame: bytes are skipped up to the next tag
    std::atomic<unsigned> m_resetGeneration{0};
    unsigned m_resetSeen = 0;
    vor::ByteBuffer m_playback{qhkj::kPlaybackSize};
    bool m_packDiscard = false;  // the frame being collected was refused: parts wait for a part 1
    uint32_t m_playbackClockMs = 0;

    std::atomic<uint32_t> m_fileEndSeconds{0};  // end of the file being played
    // Ends the receive thread and the frame cutting; the thread raises it itself at
    // the idle limit and when a search has its answer, and a stop reaches it
    // while a search waits for the thread under the session lock.
    vor::StopSignal m_stop;
    std::atomic<bool> m_threadEnded{true};
    std::atomic<int> m_sock{-1};
    std::atomic<int> m_status{Statue_READY};
    std::string m_address;
    int m_port = 80;
    int m_streamType = 0;
    std::atomic<int> m_channel{0};
    int m_previousChannel = 0;
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_channelCount{0};
    int m_fileCount = 0;
    int m_pFrames = 0;
    uint64_t m_framesCut = 0;  // video and audio frames queued (receive thread)
    std::atomic<uint32_t> m_lastFrameTime{0};

    std::thread m_recvThread;
    std::mutex m_sendMutex;  // one message whole on the socket; the socket against its close
    // Open from the send of a session's live or playback request to its stop: PTZ
    // and playback controls go out in that session only, never before its login
    // (nor on the socket a start is still connecting). Under m_sendMutex.
    vor::CommandGate<qhkj::Bytes> m_commands;
    // The session's lock, the stop signal of every operation, and the stop.
    vor::SessionFrame m_session;
    // PTZ commands: one runs, one waits, the latest replaces the waiting one.
    // Taken without a session too (they send nothing until one opens); closed
    // only while a stop runs.
    vor::OneShotThreads m_ptz{m_session};
};
