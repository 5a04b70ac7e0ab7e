#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"

#include <cstdlib>
#include <cstring>

#include "base/Des.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"

namespace {

constexpr int kRecvChunk = 51200;
constexpr int kIdleLimit = 200;          // receive-thread cycles without a frame
constexpr size_t kMaxText = 255;
constexpr int kRecvCycleMs = 30;         // the receive thread's pause before each poll
constexpr int kEmptyPollMs = 20;         // and after a poll that found nothing
constexpr int kLoginToStartMs = 200;     // the start-video request follows the login after this

std::string cutText(const char* s) {
    std::string t = s ? s : "";
    if (t.size() > kMaxText) t.resize(kMaxText);
    return t;
}

}  // namespace

QqzmParser::QqzmParser() : m_frameBuf(new uint8_t[qqzm::kFrameBufferSize]) {}

QqzmParser::~QqzmParser() {
    m_session.close([this](const vor::StopWindow&) { stopLocked(); });
}

// ---- socket ----

void QqzmParser::closeSocket() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_commands.close();
    // The device answers every PTZ request: one that reads behind and answers
    // after the stop must not meet a reset, or it drops what follows unread (a
    // camera's stop form).
    vor::CloseSignedOff(m_socket.exchange(-1));
}

void QqzmParser::newSocket() {
    closeSocket();
    m_socket = SysSocketCreate();
}

void QqzmParser::dropSocket(int fd) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_commands.close();
    m_socket.compare_exchange_strong(fd, -1);
}

int QqzmParser::sendLogin(const uint8_t* p, size_t n, const vor::StopSignal& stop) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_socket.load();
    if (fd < 0 || m_commands.session() != 0) return -1;  // one login per connection
    if (vor::SendWithin(fd, p, n, stop) <= 0) return -1;
    m_commands.open();
    return static_cast<int>(n);
}

int QqzmParser::sendInSession(const uint8_t* p, size_t n, const vor::StopSignal& stop, unsigned session) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const int fd = m_socket.load();
    if (fd < 0 || !m_commands.admits(session)) return -1;
    return vor::SendWithin(fd, p, n, stop) > 0 ? static_cast<int>(n) : -1;
}

// ---- session ----

int QqzmParser::InitConnect(char* address, int port) {
    return m_session.restart([&](const vor::StopWindow&) { stopLocked(); }, [&] {
        keepInitTarget(address, port);
        m_stop.reset();
        newSocket();
        m_status = Statue_CONNECTING;
        return m_socket.load() >= 0 ? 1 : 0;
    });
}

int QqzmParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    std::string a = cutText(address);
    if (a.find("http://") != std::string::npos) a.erase(0, std::min<size_t>(7, a.size()));
    return m_session.restart([&](const vor::StopWindow&) { stopLocked(); }, [&] {
        m_address = a;
        m_user = cutText(user);
        // Cleared first, so a shorter password carries nothing of an earlier one into the login block.
        std::memset(m_password, 0, sizeof m_password);
        const std::string pw = cutText(password);
        std::memcpy(m_password, pw.data(), pw.size());
        m_port = port;
        m_streamType = streamType;
        m_previousChannel = m_channel;
        m_channel = channel;
        m_stop.reset();
        newSocket();
        m_status = Statue_CONNECTING;
        return m_socket.load() >= 0 ? 1 : 0;
    });
}

int QqzmParser::StartStream() {
    auto lock = m_session.lock();
    const vor::StopSignal& stop = lock.stop();
    m_status = Statue_CONNECTING;
    if (m_receiveThread.joinable()) {
        // A second start on the same preparation: end the first receive thread.
        m_stop.request();
        m_receiveThread.join();
        m_stop.reset();
    }
    if (m_socket.load() < 0) newSocket();
    const int fd = m_socket.load();
    if (fd < 0 || vor::ConnectServer(fd, m_address.c_str(), m_port, stop) != 0) {
        dropSocket(fd);  // a failed connect closes the socket
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    VOR_LOG_DEBUG("----------~--------");
    if (SendLogin(stop) < 1) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    m_status = Statue_CONNECTED;
    m_receiveEnded = false;
    m_receiveThread = std::thread([this] { ReceiveThread(); });
    // A stop during the pause ends the start as the send on its closed socket would.
    if (!stop.sleepMs(kLoginToStartMs) || SendStartVideo(stop) < 1) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    return 1;
}

int QqzmParser::SendLogin(const vor::StopSignal& stop) {
    uint8_t key[qqzm::kKeySize];
    if (!qqzm::ParseKey(vor::ProtocolSetting(vor::kQqzmLoginKey), key)) {
        VOR_LOG_WARN("QQZM: no login key configured (setting %s, 32 hexadecimal digits)", vor::kQqzmLoginKey);
        return 0;
    }
    std::array<uint8_t, 8> block = qqzm::LoginBlock(m_password);
    uint8_t cipher[8];
    TripleDesContext ctx;
    TripleDesSetKey2(&ctx, key);
    TripleDesEncryptBlock(&ctx, block.data(), cipher);
    const auto packet = qqzm::BuildLogin(cipher);
    std::memset(&ctx, 0, sizeof ctx);
    std::memset(key, 0, sizeof key);
    block.fill(0);
    std::memset(cipher, 0, sizeof cipher);
    VOR_LOG_DEBUG("QQZM: login request sent");
    return sendLogin(packet.data(), packet.size(), stop);
}

int QqzmParser::SendStartVideo(const vor::StopSignal& stop) {
    const auto packet = qqzm::BuildStartVideo();
    return sendInSession(packet.data(), packet.size(), stop, m_commands.session());
}

void QqzmParser::StopStream() {
    // No message ends a session: it ends with its connection.
    m_session.stop([this](const vor::StopWindow&) { stopLocked(); });
}

// A start in progress gives up at its connect or its pause; the receive thread
// it may have made is joined here.
void QqzmParser::stopLocked() {
    m_ptz.close();  // a PTZ packet being sent gives up; none starts
    m_ptz.stop();
    m_stop.request();
    if (m_receiveThread.joinable()) m_receiveThread.join();
    m_receiveEnded = true;
    closeSocket();
    ClearAllList();
    m_status = Statue_STOPPED;
}

int QqzmParser::ClearAllList() {
    clearLists();
    // The byte path belongs to the receive thread: reset it only when none runs.
    if (m_receiveEnded.load()) {
        m_assembly.clear();
        m_frameLen = 0;
        m_frameNo = -1;
        m_frameDropped = false;
    }
    return 0;
}

VideoFileInfo* QqzmParser::GetNextVideoFile() {
    VideoFileInfo* f = m_fileList.GetNextNote();
    ++m_filesHandedOut;
    return f;
}

int QqzmParser::SwitchChannel(int channel) {
    if (channel == m_channel) return 0;
    if (m_channelCount < channel + 1) {
        m_status = Statue_CHANNEL_ERROR;
        return 0;
    }
    // A channel count above zero is never learnt from the device.
    return 0;
}

bool QqzmParser::StreamInfo(qqzm::StreamInfo* out) const {
    std::lock_guard<std::mutex> lock(m_infoMutex);
    if (out) *out = m_streamInfo;
    return m_haveStreamInfo;
}

// ---- receive thread ----

void QqzmParser::ReceiveThread() {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecvChunk]);
    // While frames are due, only frames cut reset the idle count: bytes that never
    // make one (junk, a stream out of step) end in -10 as silence does. Once none
    // are due (a refused login, an overflowed buffer) the idle rule ends nothing:
    // the thread reads on until it is stopped.
    int count = 0;
    uint64_t frames = m_framesCut;
    while (m_stop.sleepMs(kRecvCycleMs)) {
        const int fd = m_socket.load();
        const int n = SysRecvPoll(fd, buf.get(), kRecvChunk);
        VOR_LOG_DEBUG("==========ret= %d=============", n);
        if (n < 0) {
            if (m_stop.requested()) break;
            m_status = Statue_NET_ERROR;
            break;
        }
        if (n > 0) FeedAssembly(buf.get(), static_cast<size_t>(n));
        else if (!m_stop.sleepMs(kEmptyPollMs)) break;
        const int st = m_status.load();
        const bool framesDue = st == Statue_PLAYING || st == Statue_CONNECTED || st == Statue_CONNECTING;
        if (m_framesCut != frames || (n > 0 && !framesDue)) {
            frames = m_framesCut;
            count = 0;
        }
        if (count > kIdleLimit) {
            const int s = m_status.load();
            if (s == Statue_PLAYING || s == Statue_CONNECTED || s == Statue_CONNECTING) {
                m_status = Statue_NODATA_ERROR;
                m_stop.request();
                break;
            }
            count = 0;
        }
        ++count;
        if (m_status.load() == Statue_NET_ERROR) break;
    }
    // The socket is closed by StopStream, its one owner.
    m_receiveEnded = true;
}

void QqzmParser::FeedAssembly(const uint8_t* data, size_t n) {
    if (!m_assembly.append(data, n)) {
        VOR_LOG_WARN("QQZM: assembly buffer full, %zu bytes dropped", n);
        m_status = Statue_BUFFER_OVERFLOW;
        return;
    }
    while (m_assembly.size() > 4 && !m_stop.requested()) {
        const qqzm::Cut cut = qqzm::CutPacket(m_assembly.view());
        if (cut.kind == qqzm::Cut::NeedMore) break;
        if (cut.kind == qqzm::Cut::Skip) {
            m_assembly.consume(cut.length);
            continue;
        }
        HandleMessage(m_assembly.view().first(cut.length));
        m_assembly.consume(cut.length);
    }
}

void QqzmParser::HandleMessage(std::span<const uint8_t> packet) {
    const uint8_t cmd = packet[4];
    const uint8_t* body = packet.data() + 5;
    const size_t bodyLen = packet.size() - qqzm::kMinPacket;
    auto at = [&](size_t i) -> int { return i < bodyLen ? body[i] : 0; };
    switch (cmd) {
        case qqzm::kLoginAnswer: handleLoginAnswer(packet); break;
        case qqzm::kMedia: handleMedia(packet); break;
        case qqzm::kLogUpload:
            VOR_LOG_DEBUG("上传日志文件：包总数量：%d 当前包号：%d 日志类型：%d", at(0), at(1), at(2));
            break;
        case qqzm::kAudioAnswer:
            VOR_LOG_DEBUG("应答音频请求指令 %s", at(0) == 5 ? "同意传输" : "拒绝传输");
            break;
        case qqzm::kAlarmQueryAnswer: VOR_LOG_DEBUG("应答报警状态"); break;
        case qqzm::kAlarmReport: VOR_LOG_DEBUG("主动上报报警状态:"); break;
        case qqzm::kListType: VOR_LOG_DEBUG("列表类型: %s", at(0) == 1 ? "目录列表" : "文件列表"); break;
        case qqzm::kFileInfo: VOR_LOG_DEBUG("发送文件信息:"); break;
        case qqzm::kPacketNumber: VOR_LOG_DEBUG("2字节当前包号："); break;
        case qqzm::kDeleteAnswer: VOR_LOG_DEBUG("删除文件应答 %s", at(0) == 1 ? "执行成功" : "执行失败"); break;
        case qqzm::kPtzAnswer:
            if (at(0) == 1) {
                VOR_LOG_DEBUG("云台控制应答：云台控制执行成功");
            } else {
                const int why = at(1);
                VOR_LOG_DEBUG("云台控制应答：云台控制执行失败 %s",
                              why == 1 ? "不存在" : why == 2 ? "被占用" : "其它原因(可重试)");
            }
            break;
        default: VOR_LOG_DEBUG("未能处理的数据"); break;
    }
}

void QqzmParser::handleLoginAnswer(std::span<const uint8_t> packet) {
    qqzm::StreamInfo info;
    if (!qqzm::ReadStreamInfo(packet, &info)) {
        VOR_LOG_WARN("QQZM: login answer of %zu bytes is too short", packet.size());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_streamInfo = info;
        m_haveStreamInfo = true;
    }
    static const char* const kTexts[] = {"", "验证成功", "用户太多", "设备故障", "密码错误"};
    VOR_LOG_INFO("QQZM: %s", info.status <= 4 ? kTexts[info.status] : "");
    VOR_LOG_DEBUG("当前帧率：%d 视频编码格式：%d 音频编码格式：%d 是否固定码率：%d 视频码率：%d", info.frameRate,
                  info.videoFormat, info.audioFormat, info.fixedRate, info.bitRate);
    // A refused login shows on the tile instead of waiting for the no-data rule.
    if (info.status == 4) m_status = Statue_PASSWORD_ERROR;
    else if (info.status == 2) m_status = Statue_MAX_USER;
}

void QqzmParser::deliverFrame() {
    if (m_frameLen > 0 && !m_frameDropped) {
        FrameInfo* r = m_videoList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        r->pContent = static_cast<char*>(std::malloc(m_frameLen));
        std::memcpy(r->pContent, m_frameBuf.get(), m_frameLen);
        r->nLength = static_cast<uint32_t>(m_frameLen);
        r->nCodecType = CODEC_H264;
        r->nFrameType = 1;
        m_videoList.AddDataNote(r);
        ++m_framesCut;
        m_status = Statue_PLAYING;
    }
    m_frameLen = 0;
    m_frameDropped = false;
}

void QqzmParser::handleMedia(std::span<const uint8_t> packet) {
    qqzm::Media m;
    if (!qqzm::ReadMedia(packet, &m)) return;
    if (m.kind == qqzm::kVideo) {
        // A fragment of another number completes the frame being joined.
        if (m_frameNo != -1 && m_frameNo != m.frameNo) deliverFrame();
        m_frameNo = m.frameNo;
        if (m_frameDropped) return;
        if (m.data.size() > qqzm::kFrameBufferSize - m_frameLen) {
            VOR_LOG_WARN("QQZM: frame %d outgrows its %zu-byte buffer, dropped", m.frameNo, qqzm::kFrameBufferSize);
            m_frameLen = 0;
            m_frameDropped = true;
            return;
        }
        std::memcpy(m_frameBuf.get() + m_frameLen, m.data.data(), m.data.size());
        m_frameLen += m.data.size();
    } else if (m.kind == qqzm::kAudio) {
        {
            std::lock_guard<std::mutex> lock(m_infoMutex);
            if (!m_haveStreamInfo || m_streamInfo.audioFormat != 1) return;
        }
        FrameInfo* r = m_audioList.GetFreeNote();
        std::memset(r, 0, sizeof *r);
        r->pContent = static_cast<char*>(std::malloc(m.data.size()));
        std::memcpy(r->pContent, m.data.data(), m.data.size());
        r->nLength = static_cast<uint32_t>(m.data.size());
        r->nCodecType = CODEC_G711A;
        r->nFrameType = 1;
        m_audioList.AddDataNote(r);
        ++m_framesCut;
    }
}

// ---- PTZ ----

int QqzmParser::DoPtzControl(int cmd, int /*data*/, int /*channel*/) {
    VOR_LOG_DEBUG("------------ptzCmd=%d", cmd);
    return startPtz(qqzm::PtzCode(cmd)) ? 1 : 0;
}

int QqzmParser::DoPtzControlEx(int cmd, int /*data*/, int /*channel*/) {
    const int code = qqzm::PtzCode(cmd);
    VOR_LOG_DEBUG("------------m_iPtzCmd=%d", code >= 0 ? code : m_ptzCode.load());
    return startPtz(code) ? 1 : 0;
}

bool QqzmParser::startPtz(int code) {
    // Without a session nothing goes out, nothing waits for the next one, and
    // the code a later unmapped command repeats stays as it was.
    const unsigned session = m_commands.session();
    if (session == 0) return false;
    // An unmapped command sends the last code again: before one went out it has
    // none, unless a call held now sends one first. The calls held are read before
    // the code: a call stores its code before it leaves them.
    if (code < 0 && PtzCallsHeld() == 0 && m_ptzCode.load() < 0) return false;
    // The calls run one at a time, so the code an unmapped one repeats is the
    // last that went out before it; one that a stop cut leaves it as it was.
    return m_ptz.start([this, code, session](const vor::StopSignal& stop) {
        const int sent = code >= 0 ? code : m_ptzCode.load();
        if (sent < 0) return;  // no code went out yet: none to repeat
        const auto packet = qqzm::BuildPtz(static_cast<uint8_t>(sent));
        if (sendInSession(packet.data(), packet.size(), stop, session) > 0) m_ptzCode = sent;
    });
}
