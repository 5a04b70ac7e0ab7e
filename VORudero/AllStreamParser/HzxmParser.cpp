/*
 * Runs a DVRIP session with a recorder or camera: JSON requests go out on a command connection,
 * and the replies are cut from the byte stream and handled by message id. Prepare finds the
 * address, logs in and then starts CommandThread, which sends keep-alives and feeds received bytes
 * through InputCommandData to dispatchReply. m_sessionMutex serialises starting and stopping;
 * m_abort is raised before taking it, so that a connect or wait in progress gives the mutex up
 * soon. Stopping joins the threads before the session state and lists are cleared.
 */
#include "HzxmParser.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BoundedCopy.h"
#include "Md5.h"
#include "ProtocolSettings.h"
#include "SysLayer.h"
#include "SysLimits.h"

std::atomic<bool> HzxmParser::s_traceChunks{false};

namespace {

// The login wait comes to 5100 ms and the lookup wait below to 5000 ms, both before ScaledMs is
// applied.
constexpr int kLoginWaitMs = 170 * 30;
constexpr int kCycleMs = 30;
constexpr int kKeepAliveFloorMs = 3000;
constexpr int kLookupWaitMs = 100 * 50;
constexpr size_t kLookupBuffer = 5120;
constexpr size_t kMaxText = 255;  // address, user and password members hold 256 bytes

// DVRIP headers are little-endian, while the serial lookup uses big-endian words. Building values
// byte by byte works at unaligned addresses: 78 56 34 12 gives 0x12345678 here and 0x78563412 in
// be32.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads a whole decimal number, allowing blanks around it.
bool parseDecimal(const char* text, long* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    // strtol reports overflow through errno and does not reset it on success, so an old error
    // would make a good number fail. " 80 " is accepted as 80, "80x" is refused, and on failure
    // *out stays untouched.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != 0) return false;
    *out = v;
    return true;
}

}  // namespace

HzxmParser::HzxmParser()
    : m_msgBuf(dvrip::kBufferSize, 0), m_unitBuf(dvrip::kBufferSize, 0), m_replyBuf(dvrip::kBufferSize, 0) {}

// The threads capture this object, and destroying a std::thread that is still joinable ends the
// program, so the session has to be stopped before the members go.
HzxmParser::~HzxmParser() { StopStream(); }

// ---- request bodies ----

std::string HzxmParser::Get_Login_Msg_Data(const char* user, const char* password) {
    char digest[8];
    MakePasswordDigest(digest, password ? password : "");
    Json::Value v;
    v["EncryptType"] = "MD5";
    v["LoginType"] = "DVRIP-Mobile";
    // The length is given explicitly because the 8 digest characters fill the array and leave no
    // room for a terminator.
    v["PassWord"] = std::string(digest, 8);
    v["UserName"] = user ? user : "";
    return WriteDvripText(v);
}

std::string HzxmParser::Get_KeepAlive_Msg_Data(int32_t sessionId) {
    Json::Value v;
    v["Name"] = "KeepAlive";
    v["session_id"] = dvrip::SessionIdPadded(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_Guard_Msg_Data(int32_t sessionId) {
    Json::Value v;
    v["Name"] = "";
    v["SessionID"] = dvrip::SessionIdPadded(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_Monitor_Msg_Data(int32_t sessionId, int channel, int streamType, int action) {
    const std::string sid = dvrip::SessionIdPlain(sessionId);
    std::printf("prefix_session_id %s\n", sid.c_str());
    Json::Value v;
    v["Name"] = "OPMonitor";
    Json::Value& op = v["OPMonitor"];
    // 1 starts the stream and 0 claims it; another value leaves the Action member out of the
    // request.
    if (action == 1) op["Action"] = "Start";
    else if (action == 0) op["Action"] = "Claim";
    Json::Value& p = op["Parameter"];
    p["Channel"] = channel;
    p["CombinMode"] = "NONE";
    p["StreamType"] = streamType == 0 ? "Main" : "Extra";
    p["TransMode"] = "TCP";
    v["SessionID"] = sid;
    std::string text = WriteDvripText(v);
    std::printf("result %s\n", text.c_str());
    return text;
}

std::string HzxmParser::Get_PlayBack_Msg_Data(int32_t sessionId, int channel, const VideoFileInfo& file, int action) {
    static const char* const kActions[] = {"Claim", "Start", "Stop", "Pause", "Fast", "Continue", "Locate"};
    Json::Value v;
    v["Name"] = "OPPlayBack";
    Json::Value& op = v["OPPlayBack"];
    // The index is the action code, so the order of the table matters: stopLocked passes 2 to send
    // "Stop". A code outside 0 to 6 leaves Action out.
    if (action >= 0 && action <= 6) op["Action"] = kActions[action];
    op["EndTime"] = FormatDvripTime(file.EndTime);
    Json::Value& p = op["Parameter"];
    p["FileName"] = vor::FixedText(file.VideoFileName);
    p["PlayMode"] = "ByName";
    p["TransMode"] = "TCP";
    p["Value"] = channel;
    op["StartTime"] = FormatDvripTime(file.StartTime);
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_FileQuery_Msg_Data(int32_t sessionId, const TimeInfo& start, const TimeInfo& end, int channel,
                                               int fileType) {
    static const char* const kEvents[] = {"R", "R", "A", "*", "H", "R", "M", "A"};
    Json::Value v;
    v["Name"] = "OPFileQuery";
    Json::Value& op = v["OPFileQuery"];
    op["BeginTime"] = FormatDvripTime(start);
    op["Channel"] = channel;
    op["DriverTypeMask"] = "0x0000FFFF";
    op["EndTime"] = FormatDvripTime(end);
    // Codes 1 to 7 index the table directly, for example 3 gives "*" and 7 gives "A". Entry 0 is
    // only padding, since 0 and unknown codes take the "R" fallback.
    op["Event"] = (fileType >= 1 && fileType <= 7) ? kEvents[fileType] : "R";
    op["Type"] = "h264";
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_PTZControl_Msg_Data(int cmd, int data, int channel, int32_t sessionId, int start) {
    enum Group { Move, Preset, Tour, Other };
    struct Row {
        const char* name;
        Group group;
    };
    static const Row kRows[] = {
        {"ZoomWide", Move},        {"ZoomTile", Move},         {"FocusNear", Move},          {"FocusFar", Move},
        {"DirectionUp", Move},     {"DirectionDown", Move},    {"DirectionLeft", Move},      {"DirectionRight", Move},
        {"IRISLarge", Move},       {"IRISSmall", Move},        {"StartTour", Tour},          {"GotoPreset", Preset},
        {"SetPreset", Preset},     {"ClearPreset", Preset},    {nullptr, Other},             {nullptr, Other},
        {"DirectionLeftUp", Move}, {"DirectionLeftDown", Move}, {"DirectionRightDown", Move}, {"DirectionRightUp", Move},
        {"StopTour", Tour},        {"ClearTour", Tour},        {"AddTour", Other},           {"DeleteTour", Other},
    };
    // The rows are ordered by command code starting at 5: code 5 is ZoomWide, 16 is GotoPreset and
    // 28 is DeleteTour. Codes 19 and 20 have no name and, like codes out of range, fall into the
    // Other group and yield a request without a Command. A new row must keep this offset.
    const Row row = (cmd >= 5 && cmd <= 28) ? kRows[cmd - 5] : Row{nullptr, Other};

    Json::Value p;
    p["AUX"]["Number"] = 0;
    p["AUX"]["Status"] = "On";
    p["Channel"] = channel;
    p["MenuOpts"] = "Enter";
    p["Pattern"] = "Start";
    p["Preset"] = 0;
    p["Step"] = 0;
    p["Tour"] = 0;
    switch (row.group) {
    case Move:
        // For movements the Preset field tells start from stop, 65535 against -1, while Step
        // carries the caller's data in both cases.
        p["Preset"] = start ? 65535 : -1;
        p["Step"] = data;
        break;
    case Preset:
        if (!start) p["Channel"] = -1;
        p["Preset"] = data;
        break;
    case Tour:
        p["Tour"] = 1;
        break;
    case Other:
        p["Tour"] = 1;
        p["Step"] = 5;
        p["Preset"] = data;
        break;
    }
    Json::Value v;
    v["Name"] = "OPPTZControl";
    if (row.name) v["OPPTZControl"]["Command"] = row.name;
    v["OPPTZControl"]["Parameter"] = p;
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    return WriteDvripText(v);
}

std::string HzxmParser::Get_EncodeConfig_Msg_Data(int32_t sessionId, int mainQuality, int mainFps, int mainResolution,
                                                  int mainAudio, int extraQuality, int extraFps, int extraResolution,
                                                  int extraAudio) {
    static const char* const kMainNames[] = {"D1", "HD1", "CIF", "QCIF"};
    // Each row holds a factor per frame and a fixed part of the bit rate, in the same order as the
    // names above.
    static const int kMainRate[][2] = {{52, 286}, {35, 190}, {17, 95}, {13, 71}};
    // Codes outside the table define no bit rate: no request.
    if (mainResolution < 0 || mainResolution > 3 || (extraResolution != 0 && extraResolution != 1)) return {};
    const int f = mainFps;
    auto format = [&](int quality, int fps, const char* resolution, int bitRate, int audio) {
        Json::Value fo;
        fo["Audio"]["BitRate"] = 0;
        fo["Audio"]["MaxVolume"] = 0;
        fo["Audio"]["SampleRate"] = 0;
        fo["AudioEnable"] = audio != 0;
        Json::Value& vi = fo["Video"];
        vi["BitRate"] = bitRate;
        vi["BitRateControl"] = "VBR";
        vi["Compression"] = "H.264";
        vi["FPS"] = fps;
        vi["GOP"] = 2;
        vi["Quality"] = quality;
        vi["Resolution"] = resolution;
        fo["VideoEnable"] = true;
        return fo;
    };
    // For example, resolution 0 at 25 frames gives 52 * 25 + 286 = 1586.
    const int mainRate = kMainRate[mainResolution][0] * f + kMainRate[mainResolution][1];
    // The extra stream numbers its resolutions separately: 0 means CIF, row 2, and 1 means QCIF,
    // row 3.
    const int extraRow = extraResolution == 0 ? 2 : 3;
    const int extraRate = kMainRate[extraRow][0] * f + kMainRate[extraRow][1];
    Json::Value v;
    v["Name"] = "Simplify.Encode.[0]";
    v["SessionID"] = dvrip::SessionIdPlain(sessionId);
    Json::Value& e = v["Simplify.Encode.[0]"];
    e["ExtraFormat"] = format(extraQuality, extraFps, kMainNames[extraRow], extraRate, extraAudio);
    e["MainFormat"] = format(mainQuality, mainFps, kMainNames[mainResolution], mainRate, mainAudio);
    return WriteDvripText(v);
}

// ---- sending ----

int HzxmParser::sendRequest(int sock, uint16_t messageId, const std::string& text) {
    // A closed connection is reported as -1, which callers testing for a result above zero treat
    // like a failed send.
    if (sock < 0) return -1;
    const std::vector<uint8_t> m = dvrip::BuildMessage(m_sessionId.load(), messageId, text);
    return SysSend(sock, m.data(), static_cast<int>(m.size()));
}

int HzxmParser::sendCommand(uint16_t messageId, const std::string& text) {
    // Keep-alives and requests from other threads share one connection, and the lock keeps their
    // bytes from mixing. The descriptor is read inside the lock, so a sender that had to wait for
    // StopCommandThread finds -1 rather than a closed descriptor.
    std::lock_guard<std::mutex> lock(m_cmdSendMutex);
    return sendRequest(m_cmdSock.load(), messageId, text);
}

void HzxmParser::closeSocket(std::atomic<int>& sock) {
    // The exchange hands the descriptor to exactly one caller. A second or concurrent call gets -1
    // and closes nothing, so a number the system has reused meanwhile is not closed by mistake.
    const int fd = sock.exchange(-1);
    if (fd >= 0) SysCloseSocket(fd);
}

// ---- session ----

int HzxmParser::InitConnect(char* address, int port) {
    m_initAddress = address ? std::string(address).substr(0, kMaxText) : std::string();
    m_initPort = port;
    // A Prepare that is still connecting or waiting holds the session mutex. Raising the flag
    // first makes it return early, and clearing it only after the lock is held makes sure that it
    // was seen.
    m_abort = true;
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_abort = false;
    stopLocked();
    m_mediaStop = false;
    m_cmdSock = SysSocketCreate();
    SetStatus(Statue_CONNECTING);
    return m_cmdSock >= 0 ? 1 : 0;
}

// Returns 1 once logged in with the command thread running. 0 means that an argument was too long,
// the address lookup failed, no socket was available or the call was aborted; -1 that the login
// could not be sent; -2 that no complete reply came in time; -3 a receive error, a refused login
// or a channel the device does not have.
int HzxmParser::Prepare(char* address, int port, char* user, char* password, int channel, int streamType) {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    SetStatus(Statue_CONNECTING);
    const std::string addr = address ? address : "";
    if (m_abort) return 0;
    if (addr.size() > kMaxText || (user && std::strlen(user) > kMaxText) ||
        (password && std::strlen(password) > kMaxText)) {
        SetStatus(Statue_CONNECT_FAIL);  // would not fit the session's fields
        return 0;
    }
    // A dot marks a host name or IP address. Text without one is taken as a device serial, and the
    // lookup then fills m_address and m_port, so the port argument is not used.
    if (addr.find('.') != std::string::npos) {
        m_address = addr;
        m_port = port;
    } else if (SendSerialQuery(addr.c_str()) <= 0 || ReadSerialReply() <= 0) {
        return 0;
    }
    m_user = user ? user : "";
    m_password = password ? password : "";
    m_channel = channel;
    m_streamType = streamType;

    // A session still running is ended first; sockets of an earlier failed
    // attempt are not left behind.
    if (m_loggedIn || m_cmdThread.joinable() || m_mediaThread.joinable()) stopLocked();
    // This also discards the socket that InitConnect created; the login starts on a fresh one.
    closeSocket(m_cmdSock);
    closeSocket(m_mediaSock);
    m_cmdStop = false;  // bytes that come with the login reply go to the reply path
    m_cmdSock = SysSocketCreate();
    m_mediaSock = SysSocketCreate();
    if (m_cmdSock < 0 || m_mediaSock < 0) return 0;

    if (SendLoginMsg(m_user.c_str(), m_password.c_str()) <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    std::vector<uint8_t> reply;
    const int r = awaitLoginReply(&reply);
    if (r <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return r == 0 ? -2 : -3;
    }
    // ParseLoginReply has already set the status that matches the device's answer, so it is not
    // overwritten here.
    if (ParseLoginReply(reply.data(), static_cast<int>(reply.size())) == 0) return -3;
    const int count = m_channelCount.load();
    // Channels count from zero: with 4 channels, 3 is the last valid one. A count of zero or less
    // means the device gave no usable number, and the check is skipped.
    if (count > 0 && channel >= count) {
        SetStatus(Statue_CHANNEL_ERROR);
        return -3;
    }
    m_cmdStop = false;
    m_cmdEnded = false;
    // The thread starts only after awaitLoginReply has returned, because both feed m_replyBuf,
    // which has no lock of its own. m_cmdStop must be false by then, or the loop would end at
    // once.
    m_cmdThread = std::thread([this] { CommandThread(); });
    return 1;
}

// Gathers the first message on the command connection within the login wait.
// 1 with the message (and anything after it left in the reply buffer), 0 when
// nothing complete came, -1 on a receive error or an impossible length.
int HzxmParser::awaitLoginReply(std::vector<uint8_t>* message) {
    std::vector<uint8_t> got;
    uint8_t buf[2048];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vor::ScaledMs(kLoginWaitMs));
    int result = 0;
    for (;;) {
        const int n = SysRecvPoll(m_cmdSock.load(), buf, sizeof buf);
        if (n < 0 || m_abort) {
            result = -1;
            break;
        }
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            // TCP may deliver the reply in pieces, so each round examines everything gathered so
            // far. An incomplete message just leads to another receive.
            const dvrip::Cut c = dvrip::CutMessage(got.data(), got.size());
            if (c.kind == dvrip::Cut::Bad) {
                result = -1;
                break;
            }
            if (c.kind == dvrip::Cut::Message) {
                message->assign(got.begin(), got.begin() + c.total);
                // Bytes behind the login reply already belong to the next message. Dropping them
                // would leave the command thread starting in the middle of a message.
                if (got.size() > c.total)
                    InputCommandData(got.data() + c.total, static_cast<int>(got.size() - c.total));
                result = 1;
                break;
            }
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        SysSleepMs(kCycleMs);
    }
    std::printf("login response len:%d\n", static_cast<int>(got.size()));
    return result;
}

int HzxmParser::SendLoginMsg(const char* user, const char* password) {
    SetStatus(Statue_CONNECTING);
    if (m_cmdSock < 0) m_cmdSock = SysSocketCreate();
    const int fd = m_cmdSock.load();
    if (fd < 0) return 0;
    // Passing m_abort lets StopStream or InitConnect break off a connect that is still pending.
    if (SysConnectServerCancel(fd, m_address.c_str(), m_port, &m_abort) != 0) {
        m_cmdSock = -1;  // already closed by the failed connect
        return 0;
    }
    return sendCommand(dvrip::LOGIN_REQ, Get_Login_Msg_Data(user, password));
}

int HzxmParser::ParseLoginReply(const uint8_t* message, int length) {
    if (message == nullptr || length < static_cast<int>(dvrip::kHeaderSize)) return 0;
    // The id is taken only while none is held, which is why stopLocked resets it to zero before
    // another login.
    if (m_sessionId == 0) m_sessionId = static_cast<int32_t>(le32(message + 4));
    if (le16(message + 14) != dvrip::LOGIN_RSP) return 0;
    // The announced length is capped by the bytes really present, so a wrong header cannot make
    // the parser read past the message.
    const size_t n = std::min<size_t>(le32(message + 16), static_cast<size_t>(length) - dvrip::kHeaderSize);
    Json::Value root;
    dvrip::ParseReply(message + dvrip::kHeaderSize, n, &root);
    // Reply members are picked by position, not by name: 0 is the keep-alive interval in seconds,
    // 1 the channel count and 4 the result code. An interval of 20 becomes 20000 ms. The product
    // is formed in 64 bits and then clamped, since a huge value would overflow an int.
    const long long aliveMs = 1000LL * dvrip::ReadInt(dvrip::MemberAt(root, 0));
    m_keepAliveMs = static_cast<int>(std::clamp<long long>(aliveMs, INT_MIN, INT_MAX));
    m_channelCount = dvrip::ReadInt(dvrip::MemberAt(root, 1));
    const int result = dvrip::ReadInt(dvrip::MemberAt(root, 4));
    // Only 100 counts as a login and sets m_loggedIn. The other codes just choose the status that
    // tells the user why it failed, with Statue_CONNECT_FAIL for unlisted ones.
    switch (result) {
    case 100:
        SetStatus(Statue_CONNECTED);
        m_loggedIn = true;
        return 1;
    case 104:
    case 207:
    case 212: SetStatus(-4); break;
    case 106:
    case 205: SetStatus(Statue_USER_ERROR); break;
    case 107:
    case 204:
    case 206: SetStatus(Statue_NO_RIGHT); break;
    case 203:
    case 214:
    case 215: SetStatus(Statue_PASSWORD_ERROR); break;
    default: SetStatus(Statue_CONNECT_FAIL); break;
    }
    return 0;
}

int HzxmParser::SendKeepAlive() { return sendCommand(dvrip::KEEPALIVE_REQ, Get_KeepAlive_Msg_Data(m_sessionId)); }

void HzxmParser::CommandThread() {
    // A device announcing no interval would otherwise get a keep-alive every cycle.
    const int intervalMs = vor::ScaledMs(std::max(m_keepAliveMs.load(), kKeepAliveFloorMs));
    auto lastKeepAlive = std::chrono::steady_clock::now();
    std::vector<uint8_t> buf(64 * 1024);
    while (!m_cmdStop) {
        const int fd = m_cmdSock.load();
        // The wait is limited to one cycle so that the stop flag and the keep-alive time are
        // looked at even when the device sends nothing.
        const int ready = SysWaitReadable(fd, vor::ScaledMs(kCycleMs));
        const auto now = std::chrono::steady_clock::now();
        if (now - lastKeepAlive >= std::chrono::milliseconds(intervalMs)) {
            lastKeepAlive = now;
            const int r = SendKeepAlive();
            std::printf("Send keep alive/t%d\n", r);
        }
        if (ready > 0) {
            const int n = SysRecv(fd, buf.data(), static_cast<int>(buf.size()), 0);
            if (n > 0) InputCommandData(buf.data(), n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) SysSleepMs(kCycleMs);  // dead link: don't spin
        } else if (ready < 0) {
            SysSleepMs(kCycleMs);
        }
    }
    m_cmdEnded = true;
}

// Turns arbitrary pieces of the byte stream into whole messages. An unfinished message stays in
// m_replyBuf between calls, so bytes must arrive in order and from one thread at a time. Input
// larger than the free room is taken in rounds, each cutting out what is complete before more is
// copied.
int HzxmParser::InputCommandData(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0) return 1;
    size_t off = 0;
    const size_t total = static_cast<size_t>(length);
    while (off < total && !m_cmdStop) {
        const size_t room = m_replyBuf.size() - m_replyFill;
        const size_t k = std::min(room, total - off);
        std::memcpy(m_replyBuf.data() + m_replyFill, bytes + off, k);
        m_replyFill += k;
        off += k;

        size_t at = 0;
        while (m_replyFill - at >= dvrip::kHeaderSize && !m_cmdStop) {
            uint8_t* p = m_replyBuf.data() + at;
            if (m_replyResync) {
                // After an impossible length, skip to the next header mark.
                size_t i = 0;
                while (at + i + 1 < m_replyFill && !(p[i] == 0xFF && p[i + 1] == 0x01)) ++i;
                at += i;
                // A single leftover byte may be the FF of a mark whose 01 has not arrived yet. It
                // stays in the buffer and the search goes on with the next input.
                if (m_replyFill - at < 2) break;
                m_replyResync = false;
                continue;
            }
            // The buffer size is passed as the upper bound because a longer message could never be
            // completed here and would block everything behind it.
            const dvrip::Cut c = dvrip::CutMessage(p, m_replyFill - at, m_replyBuf.size());
            if (c.kind == dvrip::Cut::Bad) {
                // No buffer holds that: not a real header. Look for the next one.
                at += 1;
                // Having moved one byte on, the search cannot stop at the same false header again.
                m_replyResync = true;
                continue;
            }
            if (c.kind == dvrip::Cut::NeedMore) break;
            // The payload pointer leads into m_replyBuf and holds only until the memmove below, so
            // handlers must copy what they want to keep.
            dispatchReply(c.messageId, p + dvrip::kHeaderSize, c.payloadLength);
            at += c.total;
        }
        if (at > 0) {
            // The ranges may overlap, hence memmove. With 100 bytes held and a first message of
            // 60, the remaining 40 move to the front to be completed by later input.
            std::memmove(m_replyBuf.data(), m_replyBuf.data() + at, m_replyFill - at);
            m_replyFill -= at;
        } else if (k == 0) {
            m_replyFill = 0;  // cannot happen with bounded lengths; never spin
        }
    }
    return 1;
}

void HzxmParser::dispatchReply(uint16_t messageId, const uint8_t* payload, size_t length) {
    switch (messageId) {
    case dvrip::MONITOR_RSP:
    case dvrip::PLAYBACK_RSP: {
        Json::Value root;
        dvrip::ParseReply(payload, length, &root);
        // Only a refusal for missing rights is acted on; other results of these two replies leave
        // the status as it is.
        if (dvrip::ReadInt(dvrip::MemberAt(root, 1)) == 107) SetStatus(Statue_NO_RIGHT);
        break;
    }
    case dvrip::FILESEARCH_RSP: {
        // The payload need not end in a zero, so the search is bounded by its length. The text
        // ends at the first zero, or at the full length when there is none.
        const void* z = std::memchr(payload, 0, length);
        const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - payload) : length;
        ParseFileList(std::string(reinterpret_cast<const char*>(payload), n));
        break;
    }
    case dvrip::ALARM_REPORT: {
        const void* z = std::memchr(payload, 0, length);
        const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - payload) : length;
        ParseAlarmReport(std::string(reinterpret_cast<const char*>(payload), n));
        break;
    }
    default: break;
    }
}

void HzxmParser::ParseAlarmReport(const std::string& payload) {
    static const struct {
        const char* name;
        int16_t type;
    } kEvents[] = {
        {"VideoMotion", ALARM_MOTION},          {"VideoLoss", ALARM_VIDEO_LOSS},
        {"StorageLowSpace", ALARM_DISK_FULL},   {"VideoBlind", ALARM_VIDEO_BLIND},
        {"StorageFailure", ALARM_SD_CARD_ERROR}, {"StorageNotExist", ALARM_SD_CARD_ERROR},
        {"LocalIO", ALARM_IO_INPUT},
    };
    Json::Value root;
    dvrip::ParseReply(payload, &root);
    const Json::Value* alarm = dvrip::MemberAt(root, 0);
    const Json::Value empty;
    // With no alarm object in the reply, the reads below work on an empty value instead of a null
    // pointer. The empty value is a named local because this reference must stay valid until the
    // end of the function.
    const Json::Value& a = alarm ? *alarm : empty;

    AlarmInfo* rec = m_alarmList.GetFreeNote();
    // A pooled record may still hold the values of an earlier alarm.
    std::memset(rec, 0, sizeof *rec);
    rec->Channel = static_cast<int16_t>(dvrip::ReadInt(dvrip::MemberAt(a, 0)));
    const std::string event = dvrip::ReadName(dvrip::MemberAt(a, 1));
    rec->AlarmTime = dvrip::ParseTimeText(dvrip::ReadText(dvrip::MemberAt(a, 2)));
    for (const auto& e : kEvents) {
        if (event == e.name) {
            rec->nAlarmType = e.type;
            m_alarmList.AddDataNote(rec);
            return;
        }
    }
    // An event name outside the table raises no alarm. The record has to go back to the free list,
    // or each such report would cost the pool one record.
    m_alarmList.AddFreeNote(rec);
}

// Alarms arriving before the stream has started stay queued and can be read once it runs.
AlarmInfo* HzxmParser::GetNextAlarm() { return m_streamStarted ? m_alarmList.GetNextNote() : nullptr; }

int HzxmParser::StopCommandThread() {
    m_cmdStop = true;
    // A thread cannot join itself, so the join is skipped when this is called from the command
    // thread. Otherwise the loop has ended after this line, which makes it possible to reset the
    // reply buffer below without a lock.
    if (m_cmdThread.joinable() && m_cmdThread.get_id() != std::this_thread::get_id()) m_cmdThread.join();
    // A request being sent from another thread wakes up and fails; then the
    // descriptor closes while no one sends on it.
    SysShutdownSocket(m_cmdSock.load());
    {
        std::lock_guard<std::mutex> lock(m_cmdSendMutex);
        closeSocket(m_cmdSock);
    }
    std::fill(m_replyBuf.begin(), m_replyBuf.begin() + m_replyFill, 0);
    m_replyFill = 0;
    m_replyResync = false;
    m_loggedIn = false;
    return 1;
}

void HzxmParser::StopStream() {
    m_abort = true;
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    stopLocked();
    // If the flag stayed set, the next Prepare would return 0 at once.
    m_abort = false;
}

void HzxmParser::stopLocked() {
    {
        std::lock_guard<std::mutex> lock(m_ptzMutex);
        m_ptzStopping = true;  // no PTZ thread starts from here on
    }
    // The stop request needs the open command connection and the session id, so it goes out before
    // either is taken down.
    if (m_playback) SendPlayBackRequest(m_keptFile, 2);
    m_playback = false;
    m_streamStarted = false;
    m_cmdStop = true;
    stopMediaThread();
    waitPtzThreads();
    StopCommandThread();
    m_claimAnswered = false;
    m_inSync = false;
    // Cleared only after the threads were stopped, since the command thread puts the id into its
    // keep-alives.
    m_sessionId = 0;
    m_channel = 0;
    m_channelCount = 0;
    m_keepAliveMs = 0;
    ClearAllList();
    SetStatus(Statue_STOPPED);
}

int HzxmParser::ClearAllList() {
    m_videoList.ClearDataNote();
    m_audioList.ClearDataNote();
    m_alarmList.ClearDataNote();
    m_fileList.ClearDataNote();
    emptyMessageBuffer();
    emptyUnitBuffer();
    // The reply buffer is not locked here. stopLocked therefore calls this after
    // StopCommandThread; a call while the command thread is running would disturb a half-received
    // message.
    std::fill(m_replyBuf.begin(), m_replyBuf.begin() + m_replyFill, 0);
    m_replyFill = 0;
    m_inSync = false;
    m_claimAnswered = false;
    return 0;
}

int HzxmParser::GetChannelNum() {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    const int known = m_channelCount.load();
    // A count from 1 to 32 is returned without network traffic. During a login the known value is
    // returned whatever it is, because a second login would take over the running session's
    // command socket.
    if ((known >= 1 && known <= 32) || m_loggedIn) return known;
    // Not known yet: log in once just to read it.
    int count = 0;
    if (SendLoginMsg(m_user.c_str(), m_password.c_str()) > 0) {
        std::vector<uint8_t> reply;
        if (awaitLoginReply(&reply) > 0 && ParseLoginReply(reply.data(), static_cast<int>(reply.size())) > 0)
            count = m_channelCount.load();
    }
    // stopLocked sets m_channelCount back to zero, so the result was copied first. A later call
    // without a session therefore logs in again.
    stopLocked();
    return count;
}

int HzxmParser::SendEncodeConfig(int mainQuality, int mainFps, int mainResolution, int mainAudio, int extraQuality,
                                 int extraFps, int extraResolution, int extraAudio) {
    if (!m_loggedIn || mainResolution < extraResolution) return 0;
    const std::string text = Get_EncodeConfig_Msg_Data(m_sessionId, mainQuality, mainFps, mainResolution, mainAudio,
                                                       extraQuality, extraFps, extraResolution, extraAudio);
    // An empty text means that a resolution code has no bit rate row, and nothing is sent.
    if (text.empty()) return 0;
    return sendCommand(dvrip::ENCODE_CONFIG_REQ, text);
}

// ---- device-serial lookup ----

int HzxmParser::SendSerialQuery(const char* serial) {
    SetStatus(Statue_CONNECTING);
    const std::string host = vor::ProtocolSetting(vor::kDvripLookupHost);
    if (host.empty()) {
        std::printf("serial lookup: no lookup host configured\n");
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    const int port = vor::ProtocolSettingInt(vor::kDvripLookupPort, 15000);
    closeSocket(m_lookupSock);
    const int fd = SysSocketCreate();
    if (fd < 0) return 0;
    if (SysConnectServerCancel(fd, host.c_str(), port, &m_abort) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    // Stored only after a successful connect: a failed one has already closed the descriptor, and
    // keeping it would lead to a second close.
    m_lookupSock = fd;

    TiXmlDeclaration decl("1.0 ", "utf-8", "");
    TiXmlElement message("DeviceMessage");
    TiXmlElement* id = new TiXmlElement("DeviceID");
    // LinkEndChild passes ownership to the parent, so the nodes created with new are deleted
    // together with the message element on the stack.
    id->LinkEndChild(new TiXmlText(serial ? serial : ""));
    message.LinkEndChild(id);
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    decl.Accept(&printer);
    message.Accept(&printer);
    const std::string text = printer.CStr();

    std::vector<uint8_t> req(16 + text.size());
    // The third word is the text length. The loop writes each word with its high byte first, so
    // 1042 becomes 00 00 04 12 and a length of 200 becomes 00 00 00 C8.
    const uint32_t words[4] = {201, 1042, static_cast<uint32_t>(text.size()), 0};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) req[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
    std::memcpy(req.data() + 16, text.data(), text.size());
    if (SysSend(fd, req.data(), static_cast<int>(req.size())) <= 0) {
        SetStatus(Statue_NET_ERROR);
        closeSocket(m_lookupSock);
        return 0;
    }
    return 1;
}

int HzxmParser::ReadSerialReply() {
    const int fd = m_lookupSock.load();
    std::vector<uint8_t> buf(kLookupBuffer + 1, 0);  // room for a terminator
    size_t fill = 0;
    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vor::ScaledMs(kLookupWaitMs));
    while (fill < kLookupBuffer && !m_abort) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Waiting in short slices lets m_abort take effect quickly, and the minimum keeps the last
        // slice from passing the deadline.
        const int ready = SysWaitReadable(fd, static_cast<int>(std::min<long long>(left.count(), vor::ScaledMs(50))));
        if (ready < 0) {
            failed = true;
            break;
        }
        if (ready == 0) continue;
        const int n = SysRecv(fd, buf.data() + fill, static_cast<int>(kLookupBuffer - fill), 0);
        if (n == 0) break;  // the service closed: the reply is what came
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            failed = true;
            break;
        }
        fill += static_cast<size_t>(n);
        // Complete once the header's text length is there, or a zero ends the text.
        if (fill >= 16) {
            // The sum is formed in 64 bits. In 32 bits a length of FFFFFFF8 plus 16 would wrap to
            // 8, and any reply would look complete.
            const uint64_t want = 16ull + be32(buf.data() + 8);
            if (fill >= want || std::memchr(buf.data() + 16, 0, fill - 16) != nullptr) break;
        }
    }
    closeSocket(m_lookupSock);
    // Running out of time with some bytes received is not an error yet; the checks below decide
    // whether they are usable.
    if (fill == 0 || failed) {
        SetStatus(Statue_NET_ERROR);
        return 0;
    }
    if (fill < 16 || be32(buf.data() + 12) == 0) {
        SetStatus(Statue_CONNECT_FAIL);  // the service does not know the serial
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(buf.data() + 16));  // buf is terminated
    // std::string::replace throws when its position lies beyond the end, so shorter text is
    // refused first. Offset 30 is where the encoding name begins after a plain declaration of
    // version 1.0, and the 5 characters replaced there are the length of "utf-8".
    if (text.size() < 30) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    // Read the document as GB2312 so TinyXML passes its bytes through unchanged.
    text.replace(30, 5, "GB2312");
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    const TiXmlElement* root = doc.RootElement();
    std::string ip;
    long port = -1;
    bool haveIp = false, havePort = false, portOk = false;
    // The fields are looked for exactly two levels below the root, whatever the element between is
    // called. If a name occurs more than once, the last one counts.
    for (const TiXmlElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const char* name = c->Value();
            const char* value = c->GetText();
            if (std::strcmp(name, "DeviceIP") == 0) {
                haveIp = value != nullptr;
                ip = value ? value : "";
                std::printf("DeviceIP:%s\n", ip.c_str());
            } else if (std::strcmp(name, "MediaPort") == 0) {
                havePort = true;
                portOk = parseDecimal(value, &port);
                std::printf("MobilePort:%d\n", portOk ? static_cast<int>(port) : 0);
            }
        }
    }
    // Both fields must be present and usable, with a port from 1 to 65535. The session's address
    // and port are set only after this test, so a failed lookup leaves the former ones unchanged.
    if (!haveIp || ip.empty() || ip.size() > kMaxText || !havePort || !portOk || port < 1 || port > 65535) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    m_address = ip;
    m_port = static_cast<int>(port);
    return 1;
}
