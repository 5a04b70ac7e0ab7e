#pragma once
// The BXS protocol class (player type 15): devices reached through their maker's
// services. An address naming the relay service is first looked up by device ID
// at the registration server; the session then logs in at the login server,
// which carries the chosen channel's video on the same connection. Live video
// and PTZ only. Its sockets and threads are on the session kit.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/bxs/Bxs.h"
#include "base/ByteBuffer.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

// Only its video list is ever filled: audio packets are dropped, and there are
// no alarms or record files. GetAudioFrameLeft keeps the interface's 0.
class BxsParser : public ListedParser {
public:
    BxsParser() = default;

    int InitConnect(char*, int) override { return 1; }
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override { return 1; }
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override { return DoPtzControl(cmd, data, channel); }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 1; }
    int GetDeviceChanelInfo() override { return 1; }
    int PlayVideoFile(VideoFileInfo) override { return 1; }
    int SeekPlayBack(TimeInfo) override { return 1; }
    int PausePlayBack() override { return 1; }
    int ResumePlayBack() override { return 1; }
    int SearchVideoFile(TimeInfo, TimeInfo, int, int) override { return 1; }
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    int DoLogin() override;
    ~BxsParser() override;

    // The receive thread's byte path (public for tests, fuzzing and benchmarks):
    // 0, or -1 when nothing could be taken.
    int InputData(const uint8_t* bytes, size_t count);
    // What Prepare made of the address (for tests).
    int RelayPort() const { return m_relayPort; }
    std::string DeviceId() const { return m_deviceId; }
    int StreamMode() const { return m_streamMode.load(); }

private:
    // The steps of an operation: their waits end on `stop`, the operation's.
    int login(const vor::StopSignal& stop);
    // Sends a whole packet on the login connection before the send limit, given up
    // when `stop` comes; anything but the login needs the login's reply read first.
    bool sendPacket(const uint8_t* p, size_t n, const vor::StopSignal& stop, bool login = false);
    int QueryRelay(const vor::StopSignal& stop);
    int SendStartRequest(const vor::StopSignal& stop);
    void CoreThread();
    void HandleMedia(const uint8_t* packet, size_t total);
    void addFrame(std::span<const uint8_t> data, bool key);
    int SendPtz(uint32_t code, int channel, const vor::StopSignal& stop);
    // The receive thread ends and the login connection closes.
    void stopLocked();
    void closeLogin();

    int m_relayPort = 0;
    std::string m_deviceId;
    std::atomic<int> m_loginSocket{-1};
    std::atomic<int> m_status{Statue_READY};
    std::atomic<int> m_channel{0};  // read by the receive thread while Prepare sets it
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_streamMode{0};
    std::atomic<bool> m_loginRefused{false};
    std::atomic<bool> m_threadEnded{true};
    vor::StopSignal m_stop;   // ends the receive thread
    bool m_loggedIn = false;  // the login's reply was read on the login socket; under m_sendMutex

    vor::ByteBuffer m_assembly{bxs::kAssemblySize};
    uint64_t m_skip = 0;  // bytes of a dropped media packet still to come
    bool m_resync = false;  // lost sync: skipping to the next media head
    uint64_t m_framesCut = 0;  // frames queued (receive thread)

    std::thread m_coreThread;
    std::mutex m_sendMutex;
    // The registration and login servers of a session, each name looked up once.
    vor::SessionHost m_servers;
    // The session lock, the stop signal of each operation (a connect, the lookup
    // or a reply wait gives up when a stop raises it), and the stop.
    vor::SessionFrame m_session;
};
