#pragma once
// The ZSXW protocol class (player type 6): a byte-tagged control connection
// (numeric-password login, device information, heartbeats, PTZ) and a media
// connection carrying an MPEG program stream, cut into frames by the
// program-stream demultiplexer. Live view and PTZ only. Its sockets and threads
// are on the session kit.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"
#include "VORudero/AllStreamParser/zsxw/Zsxw.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

// GetAudioFrameLeft keeps the interface's 0: no audio.
class ZsxwParser : public ListedParser {
public:
    ZsxwParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override { return DoPtzControl(cmd, data, channel); }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 0; }
    int GetDeviceChanelInfo() override { return 0; }
    int SetNetwork(_NetworkSetting, int) override { return 1; }
    int GetNetwork(int) override { return 0; }
    int PlayVideoFile(VideoFileInfo) override { return 0; }
    int SeekPlayBack(TimeInfo) override { return 0; }
    int PausePlayBack() override { return 0; }
    int ResumePlayBack() override { return 0; }
    int SearchVideoFile(TimeInfo, TimeInfo, int, int) override { return 0; }
    _NetworkSetting* GetNextNetwork() override { return m_networkList.GetNextNote(); }
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    ~ZsxwParser() override;

    // The media thread's byte path (public for tests, fuzzing and benchmarks):
    // the number of pictures the bytes completed.
    uint64_t OnMediaData(const uint8_t* bytes, size_t length);
    const zsxw::ZsxwDeviceInfo& DeviceInfo() const { return m_deviceInfo; }

    // Camera commands running or waiting (at most one each).
    int PendingPtz() const { return m_ptz.running() + m_ptz.waiting(); }

private:
    using PtzPacket = std::array<uint8_t, zsxw::kPtzSize>;

    int LoginDevice(const vor::StopSignal& stop);
    int GetDeviceInfo(const vor::StopSignal& stop);
    int OpenMediaStream(const vor::StopSignal& stop);
    int SendHeartbeat();
    void HeartbeatThread();
    void MediaRecvThread();
    void PtzControlThread(uint8_t code, int channel, unsigned session, const vor::StopSignal& stop);
    // A packet on the control connection, given up on `cut`: the send result, 0
    // when cut before it went, -1 when it failed.
    int sendControl(const uint8_t* p, size_t n, const vor::StopSignal& cut);
    // A PTZ packet of that session only, while it is open; a command that moved
    // the camera owes its stop code until that has gone.
    bool sendPtz(const PtzPacket& packet, unsigned session, const vor::StopSignal& cut);
    void stopLocked(const vor::StopWindow& w);
    // Within the stop's window, until the device took the media request that went out.
    void awaitMediaRequest(const vor::StopWindow& w);
    // The heartbeat, media and PTZ threads end.
    void endThreads();
    // No command goes out from here on; the camera a cut command left moving stops.
    void sendOwedStop(const vor::StopWindow& w);
    // The sockets close and the lists empty; commands are taken again.
    void endSession();
    void closeSockets();

    std::atomic<bool> m_firstHeartbeat{true};
    std::unique_ptr<ps::PsDemuxContext> m_demux;
    vor::StopSignal m_stop;  // ends both session threads; either raises it at its idle limit
    std::atomic<bool> m_controlEnded{true};
    std::atomic<bool> m_mediaEnded{true};
    // The media request went out and the device has sent nothing on it yet.
    std::atomic<bool> m_mediaAwaited{false};
    std::atomic<int> m_controlSock{-1};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<int> m_status{Statue_READY};
    vor::SessionHost m_host;  // the device, looked up once a session
    int m_port = 80;
    std::atomic<int> m_channel{0};
    int m_streamType = 1;
    char m_user[256] = {};
    char m_password[256] = {};
    // The audio, alarm and file lists of ListedParser, like this one, stay empty.
    CNetworkList m_networkList;
    zsxw::ZsxwDeviceInfo m_deviceInfo;

    // The session lock and each operation's stop signal (a connect or a login
    // wait gives up at once when a stop begins).
    vor::SessionFrame m_session;
    std::mutex m_sendMutex;  // one packet at a time on the control connection
    // Open from the end of a session's start (login, device-information exchange
    // and media request done) to its stop: PTZ commands go out in that session
    // only. Under m_sendMutex.
    vor::CommandGate<PtzPacket> m_commands;
    std::thread m_controlThread;
    std::thread m_mediaThread;
    // PTZ commands: one runs, one waits, the latest replaces the waiting one.
    // Taken without a session too (they send nothing until one opens); closed
    // only while a stop runs.
    vor::OneShotThreads m_ptz{m_session};
};
