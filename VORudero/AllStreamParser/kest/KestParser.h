#pragma once
// The Kest protocol class (player type 13): a command connection (login, stream
// requests, alarms, PTZ, search and playback commands) and a media connection
// opened anew for each stream or search, which greets with a connection key and
// then carries media packets or answers data requests. Its sockets and threads
// are on the session kit.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/ListedParser.h"
#include "VORudero/AllStreamParser/common/CommandGate.h"
#include "VORudero/AllStreamParser/kest/Kest.h"
#include "base/ByteBuffer.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"

class KestParser : public ListedParser {
public:
    KestParser();

    int InitConnect(char* address, int port) override;
    int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) override;
    int StartStream() override;
    void InitSetupPort(int port) override { m_commandPort = port; }
    int GetChannelNum() override;
    void StopStream() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    int ClearAllList() override;
    int DoPtzControl(int cmd, int data, int channel) override;
    int DoPtzControlEx(int cmd, int data, int channel) override { return DoPtzControl(cmd, data, channel); }
    int SetDeviceChanelInfo(_ChannelInfoSetting) override { return 0; }
    int SetDeviceChannelInfoEx(_ChannelInfoSetting*) override { return 0; }
    int GetDeviceChanelInfo() override { return 0; }
    int SetNetwork(_NetworkSetting, int) override { return 1; }
    int GetNetwork(int) override { return 1; }
    int PlayVideoFile(VideoFileInfo file) override;
    int SeekPlayBack(TimeInfo time) override;
    int PausePlayBack() override;
    int ResumePlayBack() override;
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) override;
    FrameInfo* GetNextFrame() override;
    int GetAudioFrameLeft() override { return m_audioList.GetLeftSize(); }  // its audio is played
    _ChannelInfoSetting* GetNextChanelInfo() override { return nullptr; }
    _NetworkSetting* GetNextNetwork() override { return nullptr; }
    ~KestParser() override;

    // Byte paths of the threads (public for tests, fuzzing and benchmarks): media
    // bytes into the cutter, and command-connection bytes into the alarm walker.
    void InputMedia(const uint8_t* bytes, size_t length);
    void InputCommand(const uint8_t* bytes, size_t length);
    int CommandPort() const { return m_commandPort.load(); }
    // PTZ calls running or waiting to run (tests).
    int PtzCallsHeld() const { return m_ptz.running() + m_ptz.waiting(); }

private:
    using Read = vor::ReadResult;

    // Every wait of an operation takes its stop signal (`stop`, its lock.stop()).
    int login(const vor::StopSignal& stop);
    int logout(const vor::StopWindow& w);
    // The media connection and its greeting's key; false when no connection was
    // made or no greeting came.
    bool mediaConnect(uint32_t* key, const vor::StopSignal& stop);
    int startLive(const vor::StopSignal& stop);
    int alarmListening(const vor::StopSignal& stop);
    // A stream's threads run (or ended by themselves, not joined yet).
    bool threadsRunLocked() const;
    // The one end of a session, under the session lock, for every entry (StopStream,
    // a Prepare that replaces the session, the destructor): camera commands and the
    // stream's threads end, the session signs off within the window (a session
    // without a stream only when idleSignsOff: a stop asked for) and its
    // connections close.
    void endSession(const vor::StopWindow& w, bool idleSignsOff);
    // The camera commands and the stream's threads end, and the media connection
    // once the device has taken a request still in flight on it (within the window).
    void endThreads(const vor::StopWindow& w);
    // A live stream's end, and a playback's, on the command connection: only for
    // a stream the device named in this session (an id its answer gave), awaiting
    // within the window an answer still owed; a stream it never named is ended by
    // the logout.
    void stopLive(const vor::StopWindow& w);
    void stopPlayback(const vor::StopWindow& w);
    // A media connection that carried requests (a search's, a playback's) may
    // still have answers on their way: it closes as a signed-off one.
    void closeMedia();
    void closeCommand();
    // A stream's media thread ends before a search or playback replaces its
    // connection: it reads by the descriptor, which the new connection may be given.
    void endMediaThread();
    // A message of the logged-in session, sent whole before the deadline unless
    // the stop comes first: false when it did not all go (or no session is open).
    bool sendCommand(const kest::Bytes& m, vor::Deadline until, const vor::StopSignal& stop);
    // The same within the send limit.
    bool sendCommand(const kest::Bytes& m, const vor::StopSignal& stop);
    // A message of the stop's sign-off, within its window. Once a later stop has
    // cut the window it still goes where the device takes it at once; after one
    // that did not all go, nothing more of the session does.
    bool sendSignOff(const kest::Bytes& m, const vor::StopWindow& w);
    bool sendSignOffLocked(const kest::Bytes& m, const vor::StopWindow& w);
    // A camera command, only while its session is still open; `stop` cuts it
    // short. Mapped as it goes out: only a command that went sets the code the
    // next ones repeat.
    bool sendPtz(int cmd, int data, unsigned session, const vor::StopSignal& stop);
    int sendMedia(const uint8_t* p, size_t n, const vor::StopSignal& stop);
    // A pause or resume of the bound playback: the control request on the media
    // connection, sentText logged with what was sent, then the status. 1.
    int controlPlayback(kest::ControlCmd control, const char* sentText, int status);
    void startAlarmThread();
    // Ends the alarm thread for an exchange on the command connection; true when
    // it was running (not ended by itself on a dead connection).
    bool holdAlarmThread();
    // The alarm thread reads the command connection too: it is held while a
    // request awaits its answer and goes on afterwards, unless a stop came (the
    // operation's signal, `stop`, is raised).
    class AlarmHold {
    public:
        AlarmHold(KestParser& p, const vor::StopSignal& stop)
            : m_p(p), m_stop(stop), m_held(p.holdAlarmThread()) {}
        ~AlarmHold();
        AlarmHold(const AlarmHold&) = delete;
        AlarmHold& operator=(const AlarmHold&) = delete;

    private:
        KestParser& m_p;
        const vor::StopSignal& m_stop;
        bool m_held;
    };
    // The next message on the command connection, whole (its length as
    // kest::CommandLength gives it), before the deadline; empty on failure. What
    // the alarm thread or an earlier reader took beyond the messages they used
    // comes first, and what a cut read got is kept for the next reader, so the
    // connection stays in step.
    std::vector<uint8_t> readMessage(int fd, vor::Deadline until, const vor::StopSignal& stop, uint8_t awaited,
                                     size_t answerBody = kest::kByLength);
    // The same left at the front of m_alarmBytes: its length, 0 on failure.
    size_t nextMessage(int fd, vor::Deadline until, const vor::StopSignal& stop, uint8_t awaited, size_t answerBody);
    std::vector<uint8_t> takeMessage(size_t n);  // the n bytes at the front of m_alarmBytes
    // The answer to a request of command `cmd`: messages read before it are what
    // they are (an alarm queued, an acknowledgement passed over), all within the
    // one deadline, which ends the wait also while the device keeps talking.
    // Empty when it did not come.
    std::vector<uint8_t> awaitReply(int fd, uint8_t cmd, vor::Deadline until, const vor::StopSignal& stop,
                                    size_t answerBody = kest::kByLength);
    std::vector<uint8_t> awaitReply(int fd, uint8_t cmd, const vor::StopWindow& w) {
        return awaitReply(fd, cmd, w.until, w.cut);
    }
    // n bytes that follow a reply on the command connection (those read with it
    // first) into out, or dropped when out is null; each read within the receive limit.
    Read readCommandData(int fd, uint8_t* out, uint64_t n, const vor::StopSignal& stop);
    // Reads n data bytes, each piece within one receive limit, handing them on
    // piece by piece (null: dropped).
    Read readData(int fd, uint64_t n, const vor::StopSignal& stop, void (KestParser::*sink)(const uint8_t*, size_t));
    // The media threads' bytes into the cutter, which leaves them once the media
    // stop comes: a big read does not hold the stop.
    void takeMedia(const uint8_t* bytes, size_t length);
    void cutMedia(const uint8_t* bytes, size_t length, const std::atomic<bool>* stop);
    // The four lists, and the media buffer with them when it is not the media thread's.
    void clearLists(bool buffer);
    void onPacket(const uint8_t* packet, const kest::Packet& p);
    void onAlarm(std::span<const uint8_t> message);
    // The whole messages m_alarmBytes holds, alarms queued.
    void walkCommand();
    void takeRecords(const uint8_t* bytes, size_t n);
    void LiveThread();
    void PlaybackThread();
    void AlarmThread();
    // Nothing (paused): nothing was sent, since the device would take the request
    // for the resume.
    std::optional<Read> requestControl(uint32_t cmd, uint32_t param, kest::Control* reply, bool skipPauseAnswers);
    std::optional<Read> doSeek();
    void failMedia(Read r);

    vor::ByteBuffer m_media{kest::kMediaBufferSize};
    size_t m_scanned = 0;  // bytes of the packet waited for already searched for a start inside it
    std::atomic<uint64_t> m_framesCut{0};  // video and audio frames queued; the media threads' idle clock
    std::atomic<unsigned> m_resetGeneration{0};
    unsigned m_resetSeen = 0;
    // The command connection's bytes not walked or read yet: the alarm walker's
    // part of a message, what a reader took beyond its message, and a reader's
    // after a cut read. Room for a message of any length (LEN is 16 bits).
    vor::ByteBuffer m_alarmBytes{kest::kHeaderSize + 0xFFFF};
    std::vector<uint8_t> m_record;  // a search record being assembled
    int m_searchChannel = 0;
    int m_searchCount = 0;

    vor::SessionHost m_host;  // the device, looked up once a session
    int m_mediaPort = 0;
    std::atomic<int> m_commandPort;
    int m_streamType = 0;
    std::atomic<int> m_channel{0};
    std::string m_user;
    std::string m_password;
    std::atomic<int> m_status{Statue_READY};
    std::atomic<bool> m_live{false};
    uint32_t m_ptzCode = 0;  // of the last PTZ message that went; survives between calls; under m_sendMutex
    int m_alarmIdle = 0;
    std::atomic<uint32_t> m_mediaSeq{0};
    uint32_t m_prevTime = 0;
    uint32_t m_elapsed = 0;
    std::atomic<int> m_cmdSock{-1};
    std::atomic<int> m_mediaSock{-1};
    std::atomic<bool> m_alarmEnded{true};
    // Raised while no thread of its kind runs: the media byte path then never
    // paces (tests, fuzzing and benchmarks feed it directly).
    vor::StopSignal m_alarmStop;
    vor::StopSignal m_mediaStop;
    std::atomic<bool> m_mediaEnded{true};
    // What this session's requests for a stream have named at the device, which
    // the stop names again to end it: nothing; a request whose answer is owed (the
    // stop reads it for the id); the id an accepted answer gave. A later request
    // keeps the id an earlier one gave until its own answer gives another. Under
    // the session lock.
    template <class Id>
    class StreamName {
    public:
        void clear() { *this = StreamName(); }
        // The request went out.
        void asked() { m_owed = true; }
        // Its answer came: the id it gave, or none (refused, or no id in it).
        void answered(std::optional<Id> id) {
            m_owed = false;
            if (id) m_id = id;
        }
        bool owed() const { return m_owed; }
        const std::optional<Id>& given() const { return m_id; }

    private:
        bool m_owed = false;
        std::optional<Id> m_id;
    };
    StreamName<uint8_t> m_liveName;  // start-live: the connect id its stop-live names
    VideoFileInfo m_file{};
    TimeInfo m_seekTarget{};
    // The target, written by the caller, read by the playback thread; a seek is
    // made pending under it only while a playback is open.
    std::mutex m_seekMutex;
    std::atomic<bool> m_seekPending{false};
    StreamName<uint16_t> m_playbackName;  // open-playback: the playback id its stop-playback names
    // A request went out on the media connection and its answer has not been read:
    // the stop lets the device take it before the command connection ends the stream.
    std::atomic<bool> m_mediaAwaited{false};
    std::atomic<bool> m_playbackOpen{false};  // the device accepted the playback and its media connection is bound
    // The media connection carried a request (a search's or a playback's); under m_mediaSendMutex.
    bool m_mediaRequested = false;
    uint32_t m_timeBase = 0;
    // Pause, resume and the playback thread's requests go out one at a time, and
    // none of the thread's between a pause and its resume.
    std::mutex m_controlMutex;
    std::mutex m_mediaSendMutex;  // a send never reaches a media socket being closed

    std::thread m_mediaThread;
    std::thread m_alarmThread;
    std::mutex m_sendMutex;  // one message at a time on the command connection
    // From the login's accepted reply to the logout: only then does a message
    // other than the login go out. Under m_sendMutex.
    bool m_loggedIn = false;
    // Camera commands go out only in the session open when they were given: open
    // from the login's accepted reply until the session's end begins. Under
    // m_sendMutex. A camera's stop is the player's own command, so none is owed.
    vor::CommandGate<kest::Bytes> m_commands;
    // The session's lock, the stop signal of every operation, and the stop.
    vor::SessionFrame m_session;
    std::mutex m_ptzMutex;  // PTZ calls start in call order
    // PTZ calls, one in flight and the latest waiting; the session's end closes
    // and stops them, the frame opens them again.
    vor::OneShotThreads m_ptz{m_session};
};
