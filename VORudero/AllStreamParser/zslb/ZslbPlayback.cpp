// ZslbParser: record search (command 9), remote playback (command 29) with
// client-side pause and resume, seeking by a new request, and PTZ (command 24).
#include <cstring>

#include "base/Log.h"
#include "base/SysLayer.h"
#include "VORudero/AllStreamParser/zslb/ZslbParserGather.h"

namespace {

constexpr size_t kPlaybackReadSize = 1024;
constexpr int kPtzStopDelayMs = 500;  // a moving command's stop follows it after this

std::span<const uint8_t> bytesOf(const zslb::Request& r) { return {r.data(), r.size()}; }

}  // namespace

int ZslbParser::SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) {
    // The request selects channels by a 16-bit mask: refuse others before connecting.
    if ((channel < 0 || channel > zslb::kMaxChannel) && channel != zslb::kAllChannels) return -1;
    // Without the session lock: a stop reaches it through its call.
    const auto call = m_session.call();
    const vor::StopSignal& stop = call.stop();
    const int fd = connectTo(m_port, stop);
    if (fd < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    vor::ByteBuffer reply(zslb::kSearchReplyLimit);
    zslb::ReplyHead head;
    const bool gotHead = sendAll(fd, bytesOf(zslb::BuildRecordSearch(start, end, channel, fileType)), stop) &&
                         gather(fd, reply, stop, [&] { return reply.size() >= zslb::kReplyHeadSize; }) &&
                         zslb::ReadReplyHead(reply.view(), &head);
    if (!gotHead || head.error != 0) {
        if (gotHead) VOR_LOG_INFO("ZSLB: record search refused, error %u", head.error);
        SysCloseSocket(fd);
        return -1;
    }
    // The rest of the list up to its declared length; what lies beyond the cap is not listed.
    const size_t want = std::min<size_t>(head.length, zslb::kSearchReplyLimit);
    gather(fd, reply, stop, [&] { return reply.size() >= want; });
    SysCloseSocket(fd);
    reply.consume(zslb::kReplyHeadSize);
    int count = 0;
    while (reply.size() >= zslb::kSearchRecordSize) {
        VideoFileInfo* f = m_fileList.GetFreeNote();
        zslb::ReadSearchRecord(reply.view().first(zslb::kSearchRecordSize), start, end, f);
        m_fileList.AddDataNote(f);
        reply.consume(zslb::kSearchRecordSize);
        ++count;
    }
    VOR_LOG_DEBUG("ZSLB: %d record files", count);
    return count;
}

int ZslbParser::SendPlaybackRequest(int sock, const VideoFileInfo& file) {
    const auto call = m_session.call();
    return sendPlaybackRequest(sock, call.stop(), file);
}

int ZslbParser::sendPlaybackRequest(int sock, const vor::StopSignal& stop, const VideoFileInfo& file) {
    if (sock < 0 || !sendAll(sock, bytesOf(zslb::BuildPlayback(file)), stop)) return -1;
    vor::ByteBuffer reply(kPlaybackReadSize);
    gather(sock, reply, stop, [&] { return reply.size() >= zslb::kReplyHeadSize; });
    if (reply.size() < zslb::kReplyHeadSize) return static_cast<int>(reply.size());
    zslb::ReplyHead head;
    zslb::ReadReplyHead(reply.view(), &head);
    if (head.error != 0) {
        VOR_LOG_INFO("vms_head.errorcode %x", head.error);
        return -static_cast<int>(std::min<uint32_t>(head.error, INT32_MAX));
    }
    if (head.length > kMaxLiveReplyLength) {
        VOR_LOG_WARN("ZSLB: playback reply declares %u bytes, refused", head.length);
        return 0;
    }
    // The rest of the reply is dropped; bytes beyond its length already belong to the stream.
    dropReplyStartStream(sock, stop, reply, head.length);
    return 1;
}

int ZslbParser::startPlayback(const vor::StopSignal& stop, const VideoFileInfo& file, bool seek) {
    m_dataStop.reset();
    const int fd = connectTo(m_port, stop);
    if (fd < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const int r = sendPlaybackRequest(fd, stop, file);
    if (r != 1) {
        SysCloseSocket(fd);
        VOR_LOG_INFO("ZSLB: %s failed: %d", seek ? "seek" : "playback", r);
        SetStatus(Statue_CONNECT_FAIL);
        return r;
    }
    SetStatus(Statue_CONNECTED);
    m_playFile = file;
    m_playFile.pFileName = nullptr;  // the list owns the caller's text
    m_mediaSock = fd;
    m_playback = true;
    return startDataThread("Create pthread error: %s") ? 1 : 0;
}

int ZslbParser::PlayVideoFile(VideoFileInfo file) {
    // A stream that may run ends first, as a stop ends it; a call under way gives up.
    return m_session.restart([this](const vor::StopWindow& w) { endStreamLocked(w); },
                             [&](const vor::SessionFrame::Held& lock) { return startPlayback(lock.stop(), file, false); });
}

// A seek opens a playback of its own, so it needs the session: after a stop it
// would start a stream the player has ended. The first look keeps a seek that
// comes after the stop from cutting one still under way.
int ZslbParser::SeekPlayBack(TimeInfo time) {
    if (m_commands.session() == 0) return 0;
    return m_session.restart([this](const vor::StopWindow& w) { endStreamLocked(w); },
                             [&](const vor::SessionFrame::Held& lock) {
                                 if (m_commands.session() == 0) return 0;  // a stop came first
                                 m_playFile.StartTime = time;
                                 const VideoFileInfo file = m_playFile;
                                 // A head cut short is no more a success here than in PlayVideoFile.
                                 return startPlayback(lock.stop(), file, true) == 1 ? 1 : 0;
                             });
}

void ZslbParser::endStreamLocked(const vor::StopWindow& w) {
    if (streamOpenLocked()) stopLocked(w);
}

// Only the status changes, and only in the session: a stop, which closes it
// before it sets its own status, keeps that.
int ZslbParser::PausePlayBack() {
    std::lock_guard<std::mutex> l(m_commandMutex);
    if (m_commands.session() != 0) SetStatus(Statue_PAUSE);
    return 0;
}

int ZslbParser::ResumePlayBack() {
    std::lock_guard<std::mutex> l(m_commandMutex);
    if (m_commands.session() != 0) SetStatus(Statue_PLAYING);
    return 0;
}

// ---- PTZ ----

int ZslbParser::DoPtzControl(int cmd, int data, int channel) {
    const unsigned session = m_commands.session();
    // The command gets its own copy of the request: one that waits keeps its values.
    return m_ptz.start([this, cmd, data, channel, session](const vor::StopSignal& stop) {
        ptzThread(cmd, data, channel, session, stop);
    })
               ? 1
               : 0;
}

bool ZslbParser::sendPtz(const zslb::Request& request, const vor::StopWindow& w) {
    const int fd = connectTo(m_port, w);
    if (fd < 0) return false;
    const bool sent = sendAll(fd, bytesOf(request), w) == 1;
    vor::CloseSignedOff(fd);
    return sent;
}

bool ZslbParser::sendPtz(const zslb::Request& request, unsigned session, const vor::StopSignal& stop,
                         std::optional<zslb::Request> owes) {
    {
        std::lock_guard<std::mutex> l(m_commandMutex);
        if (!m_commands.admits(session)) return false;
    }
    // The stop closes the gate only once every command has ended: what this one
    // sends and owes cannot cross it.
    const int fd = connectTo(m_port, stop);
    if (fd < 0) return false;
    const bool went = sendAll(fd, bytesOf(request), stop) == 1;
    vor::CloseSignedOff(fd);  // the device may still answer on it
    if (!went) return false;
    std::lock_guard<std::mutex> l(m_commandMutex);
    m_commands.sent(std::move(owes));
    return true;
}

void ZslbParser::ptzThread(int cmd, int data, int channel, unsigned session, const vor::StopSignal& stop) {
    const uint32_t code = zslb::PtzDeviceCode(cmd);
    if (zslb::PtzIsPreset(code) && (data < 1 || data > 255)) {
        VOR_LOG_INFO("ZSLB PTZ preset %d outside 1-255, not sent", data);
        return;
    }
    // A stop gives the command up: nothing of it goes out after the session.
    const uint32_t parameter = zslb::PtzIsPreset(code) ? static_cast<uint32_t>(data) : 0;
    const zslb::Request stopForm = zslb::BuildPtz(channel, 0, 0);
    const bool moves = zslb::PtzNeedsStop(code);
    const bool sent = sendPtz(zslb::BuildPtz(channel, code, parameter), session, stop,
                              moves ? std::optional(stopForm) : std::nullopt);
    VOR_LOG_DEBUG("ZSLB PTZ command %d code %u: %s", cmd, code, sent ? "sent" : "failed");
    if (!sent || !moves) return;
    // The camera's stop follows after the hold, from this command: the next one
    // waits for it. A stop of the session cuts the hold short and sends the
    // camera's stop itself, within its window.
    if (!stop.sleepMs(kPtzStopDelayMs)) return;
    const bool stopped = sendPtz(stopForm, session, stop, std::nullopt);
    VOR_LOG_DEBUG("ZSLB PTZ stop after command %d: %s", cmd, stopped ? "sent" : "failed");
}

void ZslbParser::endCommands(const vor::StopWindow& w) {
    m_ptz.close();  // no command starts; one in its hold, its connect or its send ends now
    m_ptz.stop();
    std::optional<zslb::Request> owed;
    {
        std::lock_guard<std::mutex> l(m_commandMutex);
        owed = m_commands.close();
    }
    if (owed) sendPtz(*owed, w);
}

int ZslbParser::PtzCommandsHeld() const { return m_ptz.running() + m_ptz.waiting(); }
