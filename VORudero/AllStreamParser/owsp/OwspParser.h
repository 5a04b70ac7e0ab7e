#pragma once
// The OWSP protocol class (player type 0): one TCP connection carrying
// length-prefixed TLV packets; login, live H.264 video, device information,
// login results and alarms, PTZ and channel switch. Live view only: the record
// operations answer 0 and there is no audio. A device named under one of two
// DDNS services is resolved first. Its sockets and threads are on the session kit.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/owsp/Owsp.h"
#include "base/ByteBuffer.h"
#include "base/SessionKit.h"

// GetAudioFrameLeft keeps the interface's 0: no audio.
class OwspParser : public ListedParser {
public:
    OwspParser();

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
    int PlayVideoFile(VideoFileInfo) override { return 0; }
    int SeekPlayBack(TimeInfo) override { return 0; }
    int PausePlayBack() override { return 0; }
    int ResumePlayBack() override { return 0; }
    int SearchVideoFile(TimeInfo, TimeInfo, int, int) override { return 0; }
    ~OwspParser() override;

    // Outside the interface: asks the device for another channel of the session.
    int SwitchChannel(int channel);
    // Camera commands and channel switches running or waiting (at most one each of each).
    int PendingPtz() const { return m_ptz.running() + m_ptz.waiting(); }
    int PendingSwitches() const { return m_switch.running() + m_switch.waiting(); }

    // DDNS look-ups: 1 when the resolved address was written, -1 otherwise. A
    // stop ends them, as it ends StartStream's own.
    int ResolveByHttp(const char* address);
    int ResolveByQuery(const char* address);
    std::string ResolvedAddress() const;
    std::string Address() const;

    // The packet framer, fed by the receive thread (public for tests, fuzzing and
    // benchmarks): cuts whole packets from the stream buffer and walks their items.
    void InputData(const uint8_t* chunk, int length);

private:
    void RecvThread();
    void walkItems(const uint8_t* items, size_t n);
    void queueFrame(const owsp::Item& item);
    int prepareLocked(char* address, int port, char* user, char* password, int channel);
    void stopLocked(const vor::StopWindow& w);
    // The receive thread, camera commands and channel switches end.
    void endThreads();
    // No command goes out from here on; the camera a cut command left moving stops.
    void sendOwedStop(const vor::StopWindow& w);
    // The socket closes, the lists empty, the status is STOPPED.
    void endSession();
    void closeSession();
    // A packet of the session given up on `cut`: the send result, 0 when cut
    // before it went, -1 when it failed.
    int sendPacket(const uint8_t* bytes, size_t length, const vor::StopSignal& cut);
    // A PTZ or channel-switch packet of that session only, while it is open. A
    // PTZ command that a delayed stop packet follows owes it (`owes`) until a
    // packet without one has gone.
    bool sendCommand(const owsp::CommandPacket& p, unsigned session, const vor::StopSignal& cut,
                     const owsp::CommandPacket* owes = nullptr);
    void ptzThread(int channel, int cmd, bool delayedStop, unsigned session, const vor::StopSignal& stop);
    // The look-ups, their waits given up on `stop` (the operation's).
    int resolveByHttp(const char* address, const vor::StopSignal& stop);
    int resolveByQuery(const char* address, const vor::StopSignal& stop);
    // Connects fd to host:port, giving up early on `stop`. 0 connected, -1 failed
    // (the socket is then closed).
    int connectTo(int fd, const std::string& host, int port, const vor::StopSignal& stop);
    // Gathers up to `want` bytes into buf until done(fill) holds, the peer closes,
    // the receive limit passes or `stop` comes: the bytes that arrived, 0 for
    // none, -1 on an error.
    int gather(int fd, uint8_t* buf, size_t want, const vor::StopSignal& stop, const std::function<bool(size_t)>& done);

    // The audio and record-file lists are never filled.
    std::mutex m_streamMutex;  // the framer against ClearAllList
    vor::ByteBuffer m_stream{owsp::kStreamBufferSize};
    uint32_t m_timeStamp = 0;  // of the last frame-information item (receive thread)
    bool m_resync = false;     // lost sync: skipping to the next packet head
    uint64_t m_framesCut = 0;  // frames queued (receive thread)

    std::atomic<int> m_sock{-1};
    std::string m_address;
    std::string m_resolved;
    int m_port = 80;
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_channel{0};
    std::atomic<int> m_prevChannel{0};
    std::atomic<int> m_channelCount{0};
    std::atomic<int> m_ptzCmd{0};
    std::atomic<int> m_ptzData{0};

    std::atomic<int> m_status{Statue_READY};
    vor::StopSignal m_stop;  // ends the receive thread and the framer; the thread raises it at the idle limit
    std::atomic<bool> m_recvEnded{true};
    std::thread m_recvThread;

    // The session lock, held by Prepare, StartStream, InitConnect and the stop,
    // and each operation's stop signal (a connect or look-up in progress gives
    // up at once).
    vor::SessionFrame m_session;
    mutable std::mutex m_textMutex;  // address texts read by other threads
    std::mutex m_sendMutex;          // one packet at a time; the socket closes under it
    // Open from the login's send to the stop: PTZ and channel switches go out in
    // that session only. Under m_sendMutex.
    vor::CommandGate<owsp::CommandPacket> m_commands;

    // Camera commands and channel switches each have an owner: one runs and one
    // waits, the latest replacing the waiting one, so neither kind drops the other.
    vor::OneShotThreads m_ptz;
    vor::OneShotThreads m_switch;
};
