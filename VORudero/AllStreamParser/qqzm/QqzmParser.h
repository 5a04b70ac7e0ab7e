#pragma once
// The QQZM protocol class (player type 16): one TCP connection to the device; a
// login with six password bytes enciphered by two-key triple DES, a start-video
// request, then video fragments joined by frame number, G.711 audio and PTZ.
// Its sockets and threads are on the session kit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/qqzm/Qqzm.h"
#include "base/ByteBuffer.h"
#include "base/SessionKit.h"

class QqzmParser : public ListedParser {
public:
    QqzmParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    int GetChannelNum() override { return m_channelCount < 0 ? 0 : m_channelCount; }
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override;
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 1; }
    int GetDeviceChanelInfo() override { return 0; }
    int PlayVideoFile(VideoFileInfo) override { return 1; }
    int SeekPlayBack(TimeInfo) override { return 0; }
    int PausePlayBack() override { return 0; }
    int ResumePlayBack() override { return 0; }
    int SearchVideoFile(TimeInfo, TimeInfo, int, int) override { return 0; }
    int GetAudioFrameLeft() override { return m_audioList.GetLeftSize(); }  // its audio is played
    VideoFileInfo* GetNextVideoFile() override;
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    ~QqzmParser() override;

    // Not called by the player: the current channel returns 0; any other channel
    // is beyond the (always zero) channel count.
    int SwitchChannel(int channel);

    // The receive thread's byte path (public for tests, fuzzing and benchmarks).
    void FeedAssembly(const uint8_t* data, size_t n);
    // The last login answer, when one came.
    bool StreamInfo(qqzm::StreamInfo* out) const;
    // PTZ calls running or waiting to run (tests).
    int PtzCallsHeld() const { return m_ptz.running() + m_ptz.waiting(); }

private:
    // Sends a whole packet before the send limit unless the stop comes first: the
    // login once on a connection, which opens its session; anything else only in
    // the session it names. The sent count or -1.
    int sendLogin(const uint8_t* p, size_t n, const vor::StopSignal& stop);
    int sendInSession(const uint8_t* p, size_t n, const vor::StopSignal& stop, unsigned session);
    // StartStream's messages, given up on its stop signal.
    int SendLogin(const vor::StopSignal& stop);
    int SendStartVideo(const vor::StopSignal& stop);
    void HandleMessage(std::span<const uint8_t> packet);
    void handleLoginAnswer(std::span<const uint8_t> packet);
    void handleMedia(std::span<const uint8_t> packet);
    void deliverFrame();
    void ReceiveThread();
    // A PTZ request for the device code, or for the last code sent when the
    // command has none (-1); false when no call was started: none without a
    // session, nor for a command without a code before any went out.
    bool startPtz(int code);
    // The session's threads end and its connection closes.
    void stopLocked();
    void closeSocket();
    void newSocket();
    // A connect that failed has closed fd: the session it may have carried ends.
    void dropSocket(int fd);

    vor::StopSignal m_stop;  // ends the receive thread and the byte path
    std::atomic<bool> m_receiveEnded{true};
    std::atomic<int> m_socket{-1};
    std::atomic<int> m_status{Statue_READY};
    std::string m_address;
    int m_port = qqzm::kDefaultPort;
    int m_streamType = 0;
    int m_channel = 0;
    int m_previousChannel = 0;
    // The device code last sent, which a command the table does not map sends
    // again; -1 until one went out (there is none to repeat). Written by the PTZ
    // calls, which run one at a time.
    std::atomic<int> m_ptzCode{-1};
    std::string m_user;
    char m_password[256] = {};

    // Receive-thread state (and the byte path's in tests).
    vor::ByteBuffer m_assembly{qqzm::kAssemblySize};
    std::unique_ptr<uint8_t[]> m_frameBuf;
    size_t m_frameLen = 0;
    int m_frameNo = -1;
    bool m_frameDropped = false;  // the frame being joined outgrew the buffer
    uint64_t m_framesCut = 0;     // video and audio frames queued (receive thread)
    mutable std::mutex m_infoMutex;
    qqzm::StreamInfo m_streamInfo;
    bool m_haveStreamInfo = false;

    int m_channelCount = 0;
    std::atomic<int> m_filesHandedOut{0};  // counted on whichever thread pops

    std::thread m_receiveThread;
    std::mutex m_sendMutex;
    // Open from the login sent on a connection to its close: a PTZ command goes
    // out only in the session it was given in, never in a later one. Under
    // m_sendMutex. No stop form is owed: a move ends with a command of its own.
    vor::CommandGate<std::array<uint8_t, qqzm::kPtzSize>> m_commands;
    // The session's lock, the stop signal of every operation, and the stop.
    vor::SessionFrame m_session;
    // PTZ calls, one in flight and the latest waiting. Open but while a stop
    // runs; a call given with no session open starts none.
    vor::OneShotThreads m_ptz{m_session};
};
