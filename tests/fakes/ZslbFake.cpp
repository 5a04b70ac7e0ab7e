/*
 * Plays a device on two loopback ports: one takes fixed-size binary requests, the other
 * text-headed calls that carry binary segments. Received pieces are gathered per connection,
 * framed into requests, logged, checked, and then answered from the configuration or from byte
 * records built at construction. Writes on the second port change those records, so a later read
 * returns what was stored. Live and playback media run on sender threads of their own, which the
 * destructor stops and joins before the servers go. One mutex guards the logs, the records and the
 * lists of connections and senders, and the public methods copy out under it.
 */
#include "ZslbFake.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "RequestLog.h"
#include "StreamFrames.h"
#include "tests/kit/Wait.h"

namespace fakes {
namespace {

// A binary request is framed by this size alone; the length word inside it is checked afterwards
// and does not move the boundary.
constexpr size_t kRequestSize = 500;

// Reads four bytes from at, so the caller must know that b holds at least at + 4.
uint32_t be32(const kit::Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A record of n bytes whose every byte is its offset pattern until a field sets it.
kit::Bytes Patterned(size_t n, uint8_t salt) {
    // With salt 1 the bytes run 1, 8, 15 and so on, modulo 256. Since 7 is odd, no value repeats
    // within 256 bytes, so a field read at a slightly wrong offset shows.
    kit::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
    return b;
}

// Fills the whole field: a short text is padded with zeros over the pattern, and one as long as
// the field or longer is cut and has no terminating zero.
void PutText(kit::Bytes& b, size_t at, size_t field, const std::string& s) {
    for (size_t i = 0; i < field; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

// Gives the text after the first from up to the next to: "CSeq:7\r\n" between "CSeq:" and "\r\n"
// gives "7". Without from the result is empty; without to it runs to the end.
std::string Between(const std::string& s, const std::string& from, const std::string& to) {
    const size_t a = s.find(from);
    if (a == std::string::npos) return {};
    const size_t b = s.find(to, a + from.size());
    return s.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

}  // namespace

// The command is the second big-endian word. A request too short to hold it reads as 0, which the
// catalogue in check does not contain.
uint32_t ZslbBinaryRequest::command() const { return bytes.size() >= 8 ? be32(bytes, 4) : 0; }

// Network calls: the record each reads, and the record and segment each writes.
const std::map<std::string, const char*> kNetReads = {
    {"NET_Network_DHCP_Client_GetAttr", "dhcp"}, {"NET_Network_GetNetdevAttr", "netdev"},
    {"NET_Network_GetDNSList", "dns"},           {"NET_Network_GetDefaultGateway", "gateway"},
    {"NET_GetWebServerPort", "webPort"},         {"NET_GetMctpServerPort", "mctpPort"},
    {"NET_GetPppoeAttr", "pppoe"},               {"NET_GetDdnsAttr", "ddns"},
    {"NET_MOBILE_GetOwspAttr", "owsp"},          {"NET_MOBILE_GetAttr", "mobile"},
    {"NET_GetEmailAttr", "email"},               {"BWIP_GetAttr", "bwip"},
    {"NETSMS_GetAttr", "sms"},                   {"FTP_GetAttr", "ftp"},
    {"SYS_GetDaylightAttr", "daylight"},
};
// The number is the index of the segment holding the data. The netdev record comes in the second
// segment, so its index is 1. Names must match the keys buildRecords fills, because store copies
// no more bytes than the record already has.
const std::map<std::string, std::pair<const char*, size_t>> kNetWrites = {
    {"NET_Network_DHCP_Client_SetAttr", {"dhcp", 0}}, {"NET_Network_SetNetdevAttr", {"netdev", 1}},
    {"NET_Network_SetDNSList", {"dns", 0}},           {"NET_Network_SetDefaultGateway", {"gateway", 0}},
    {"NET_SetWebServerPort", {"webPort", 0}},         {"NET_SetMctpServerPort", {"mctpPort", 0}},
    {"NET_SetPppoeAttr", {"pppoe", 0}},               {"NET_SetDdnsAttr", {"ddns", 0}},
    {"NET_MOBILE_SetOwspAttr", {"owsp", 0}},          {"NET_MOBILE_SetAttr", {"mobile", 0}},
    {"NET_SetEmailAttr", {"email", 0}},               {"BWIP_SetAttr", {"bwip", 0}},
    {"NETSMS_SetAttr", {"sms", 0}},                   {"FTP_SetAttr", {"ftp", 0}},
    {"SYS_SetDaylightAttr", {"daylight", 0}},
};

// Holds the state both servers and the sender threads work on. The handlers run on the server
// threads, the senders on threads of their own, and tests call in from outside, so shared members
// are touched under mu unless they are atomic or marked as belonging to one thread.
struct ZslbFake::Impl {
    ZslbFake* owner = nullptr;
    ZslbFakeConfig cfg;
    std::atomic<bool> frozen{false};
    // Order (binary server thread only): requests per connection, logins accepted
    // since the last live request, an alarm channel subscribed and not unsubscribed.
    std::map<int, int> requestsOn;
    int loginsAccepted = 0;
    bool subscribed = false;
    // Guards the request logs, the records, alarmConn, liveConns, sentFrames and senders. It is
    // not held while a reply is sent or a connection closed.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ZslbBinaryRequest> binary;
    std::vector<ZslbMctpRequest> mctp;
    // Bytes received on each connection, by its index, that do not yet make up a whole request.
    std::map<int, kit::Bytes> binRx, mctpRx;  // server threads only
    kit::Bytes users, rights, devInfo, sysAttr, hdd;
    std::map<std::string, kit::Bytes> records;
    // Index of the connection that last subscribed to alarms, or -1 before the first subscription,
    // for which binConn gives null.
    int alarmConn = -1;
    // Live and playback connections together, in the order they were opened; the last entry is the
    // one sendLiveRaw writes to.
    std::vector<int> liveConns;
    std::vector<kit::Bytes> sentFrames;
    // Raised after a frame is entered in sentFrames, so this count can lag behind that list but
    // does not run ahead of it.
    std::atomic<size_t> framesSent{0};
    // Set under mu together with taking over senders; a handler that sees it set under the same
    // lock starts no new thread.
    std::atomic<bool> stopping{false};
    std::vector<std::thread> senders;
    std::unique_ptr<kit::LoopbackServer> bin, mctpServer;

    // Runs in the constructor before either server starts, which is why it writes the records
    // without taking mu. Fields not set here keep the pattern.
    void buildRecords() {
        users = Patterned(240, 1);
        rights = Patterned(240, 2);
        // Both tables hold eight names of 9 bytes at offsets 0 to 71. The rights follow from byte
        // 80, 16 per user, so user 2's begin at 80 + 32 = 112. Users past the eighth are left out,
        // and missing ones get an empty name and zero rights.
        for (size_t i = 0; i < 8; ++i) {
            const std::string name = i < cfg.users.size() ? cfg.users[i].name : "";
            PutText(users, i * 9, 9, name);
            PutText(rights, i * 9, 9, name);
            for (size_t c = 0; c < 16; ++c)
                rights[80 + i * 16 + c] = i < cfg.users.size() && c < cfg.users[i].rights.size() ? cfg.users[i].rights[c] : 0;
        }
        users[205] = cfg.loginPassword ? 1 : 0;
        rights[72] = cfg.rightsValid;
        devInfo = Patterned(472, 3);
        PutText(devInfo, 96, 64, cfg.deviceType);
        sysAttr = Patterned(56, 4);
        // Stored least significant byte first, at bytes 4 to 7.
        for (int i = 0; i < 4; ++i) sysAttr[4 + i] = static_cast<uint8_t>(cfg.videoSystem >> (8 * i));
        hdd = Patterned(712, 5);
        records["videoMain"] = Patterned(16 * 72, 6);
        records["videoSub"] = Patterned(16 * 72, 7);
        for (size_t i = 0; i < 16; ++i) {
            // Each of the 16 entries is 72 bytes, with the rate at its byte 20 and the format code
            // at 24; entry 2 therefore has its rate at 2 * 72 + 20 = 164.
            kit::Bytes& m = records["videoMain"];
            const kit::Bytes w = kit::ByteWriter().le32(cfg.mainRate).le32(cfg.mainFormatCode);
            std::copy(w.begin(), w.end(), m.begin() + static_cast<long>(i * 72 + 20));
        }
        records["ptz"] = Patterned(16 * 48, 8);
        records["motion"] = Patterned(16 * 112, 9);
        records["alarmIn"] = Patterned(88, 10);
        records["alarmOut"] = Patterned(240, 11);
        // Puts regular values over the pattern in the alarm and motion records; without the option
        // those fields keep their pattern bytes, which differ from channel to channel.
        if (cfg.consistentAlarms) {
            kit::Bytes& in = records["alarmIn"];
            kit::Bytes& out = records["alarmOut"];
            std::fill(in.begin(), in.begin() + 48, 1);
            in[48] = 1;  // buzzer
            in[49] = 0;
            std::fill(out.begin() + 32, out.begin() + 48, 1);
            std::fill(out.begin() + 48, out.begin() + 64, 0);
            const kit::Bytes w20 = kit::ByteWriter().le32(1).le32(0);
            std::copy(w20.begin(), w20.end(), out.begin() + 20);
            kit::Bytes& md = records["motion"];
            for (size_t i = 0; i < 16; ++i) {
                const kit::Bytes one = kit::ByteWriter().le32(2);
                std::copy(one.begin(), one.end(), md.begin() + static_cast<long>(i * 112 + 4));
                std::copy(one.begin(), one.end(), md.begin() + static_cast<long>(i * 112 + 16));
                std::fill(md.begin() + static_cast<long>(i * 112 + 48), md.begin() + static_cast<long>(i * 112 + 80), 0xff);
            }
        }
        // Writes the low n bytes of v, least significant first: a port of 0x1f90 with n = 2
        // becomes 90 1f.
        auto le = [](kit::Bytes& b, size_t at, uint32_t v, size_t n) {
            for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        records["dhcp"] = Patterned(104, 20);
        le(records["dhcp"], 64, cfg.dhcp, 4);
        records["netdev"] = Patterned(112, 21);
        std::copy(cfg.ip, cfg.ip + 4, records["netdev"].begin() + 64);
        std::copy(cfg.mask, cfg.mask + 4, records["netdev"].begin() + 68);
        records["dns"] = kit::Bytes{8, 8, 8, 8, 1, 1, 1, 1};
        records["gateway"] = Patterned(72, 22);
        records["webPort"] = kit::ByteWriter().le16(cfg.webPort);
        records["mctpPort"] = kit::ByteWriter().le16(cfg.mctpServerPort);
        records["pppoe"] = Patterned(200, 23);
        records["ddns"] = Patterned(336, 24);
        records["owsp"] = Patterned(40, 25);
        le(records["owsp"], 0, cfg.owspPort, 2);
        records["mobile"] = Patterned(48, 26);
        le(records["mobile"], 4, cfg.mobileLevel, 4);
        records["email"] = Patterned(3376, 27);
        records["bwip"] = Patterned(520, 28);
        records["sms"] = Patterned(160, 29);
        records["ftp"] = Patterned(124, 30);
        records["daylight"] = Patterned(48, 31);
        records["recordAttr"] = Patterned(16 * 56, 12);
        records["recordSchedule"] = Patterned(16 * 208, 13);
    }

    std::shared_ptr<kit::Connection> binConn(int i) const { return i >= 0 ? bin->connection(static_cast<size_t>(i)) : nullptr; }
    // Taken under mu, and closed or reset after letting it go: a close waits for
    // the server thread, which may be waiting for mu in a request's handler.
    std::vector<std::shared_ptr<kit::Connection>> liveConnectionsLocked() const {
        // The caller must hold mu. The shared pointers keep the connections alive after the lock
        // is released.
        std::vector<std::shared_ptr<kit::Connection>> out;
        for (int i : liveConns)
            if (auto c = binConn(i)) out.push_back(std::move(c));
        return out;
    }

    // ---- binary port ----
    void onBinary(kit::Connection& c, const kit::Bytes& piece) {
        // A piece may hold part of a request or several: 1200 bytes give two requests and leave
        // 200 waiting for the next piece.
        kit::Bytes& rx = binRx[c.index()];
        rx.insert(rx.end(), piece.begin(), piece.end());
        while (rx.size() >= kRequestSize) {
            ZslbBinaryRequest q{c.index(), kit::Bytes(rx.begin(), rx.begin() + kRequestSize), c.arrivedAt()};
            rx.erase(rx.begin(), rx.begin() + kRequestSize);
            {
                // The request is logged before it is answered, so a test whose client has read the
                // reply finds the request already in the log.
                std::lock_guard<std::mutex> l(mu);
                binary.push_back(q);
            }
            cv.notify_all();
            // A frozen device still logs and checks what arrives; freezing takes away the answers
            // alone.
            check(q);
            if (!frozen) answer(c, q);
        }
    }

    void flag(const char* format, unsigned a = 0, unsigned b = 0) {
        // Longer messages are cut to fit. Formats may use up to two unsigned values; a format that
        // uses fewer ignores the rest.
        char text[160];
        std::snprintf(text, sizeof text, format, a, b);
        owner->flagMisordered(text);
    }

    // The request against the command catalogue and the order of the requests.
    void check(const ZslbBinaryRequest& q) {
        // Maps each known command to the value its word at byte 16 must hold.
        static const std::map<uint32_t, uint32_t> kHeaderLength = {{3, 104}, {4, 116}, {9, 40}, {10, 28},
                                                                    {24, 52}, {25, 84}, {29, 88}, {30, 40}};
        const uint32_t cmd = q.command();
        const auto row = kHeaderLength.find(cmd);
        // An unknown command is reported once and left there: its other words are not judged and
        // it does not count as a request on its connection.
        if (row == kHeaderLength.end()) return flag("binary command %u is no command of the catalogue", cmd);
        // The word at byte 8 must be zero except for commands 29 and 24, which carry a code in its
        // top byte.
        const uint32_t sub = cmd == 29 ? 0xff000000u : cmd == 24 ? 0x53000000u : 0;
        if (be32(q.bytes, 0) != 1) flag("command %u with first word %u", cmd, be32(q.bytes, 0));
        if (be32(q.bytes, 8) != sub) flag("command %u with sub-code %08x", cmd, be32(q.bytes, 8));
        if (be32(q.bytes, 16) != row->second) flag("command %u with header length %u", cmd, be32(q.bytes, 16));
        // Each connection may carry one request of the catalogue; a second one is flagged but
        // still answered.
        if (++requestsOn[q.connection] > 1) flag("command %u is request %u on its connection", cmd, static_cast<unsigned>(requestsOn[q.connection]));
        // Codes 9 to 11 count as accepted. The code is worked out with the same loginError that
        // answer sends, so the order check and the reply agree.
        if (cmd == 25 && loginError(q) >= 9 && loginError(q) <= 11) ++loginsAccepted;
        if (cmd == 3) {
            if (cfg.loginPassword && loginsAccepted == 0) flag("live request without an accepted login");
            // A live request uses up the logins before it. With a login password set, login, live,
            // live flags the second live request, while login, live, login, live passes.
            loginsAccepted = 0;
        }
        if (cmd == 4) {
            const bool subscribe = kit::ByteReader(q.bytes).le32(24) == 1;
            if (!subscribe && !subscribed) flag("alarm unsubscription with no channel subscribed");
            // A subscription the fake is set not to answer does not count as one, so an
            // unsubscription after it is flagged. An unsubscription always clears the state.
            subscribed = subscribe && cfg.answerAlarm;
        }
    }

    // The login's answer: the password sits in the second 32-byte field of the body.
    uint32_t loginError(const ZslbBinaryRequest& q) const {
        // The field starts at 52: the 20-byte header and the first 32-byte field come before it.
        // With no password configured any text matches, and a match still returns cfg.loginError,
        // which lets a test choose the refusal.
        if (cfg.password.empty() || kit::ByteReader(q.bytes).text(52, 32) == cfg.password) return cfg.loginError;
        return cfg.wrongPasswordError;
    }

    // Runs on the server thread, so it must not stay long: short replies are sent here, and media
    // is handed to a sender thread.
    void answer(kit::Connection& c, const ZslbBinaryRequest& q) {
        switch (q.command()) {
            case 25: {  // login
                c.send(kit::ByteWriter().le32(16).le32(loginError(q)).le32(3).le32(3));
                break;
            }
            case 10: {  // channel count: 20-byte header, state, model word most significant byte first
                c.send(kit::ByteWriter().zeros(20).le32(cfg.channelState).be32(cfg.model));
                break;
            }
            case 3: {
                if (cfg.liveError != 0) {
                    c.send(kit::ByteWriter().le32(8).le32(cfg.liveError));
                    break;
                }
                // The check of stopping and the start of the thread share one lock with the
                // destructor. Either the new sender is in the list the destructor joins, or it is
                // not started.
                std::lock_guard<std::mutex> l(mu);
                if (stopping) break;
                liveConns.push_back(c.index());
                const int idx = c.index();
                // The thread takes the index rather than the reference c, and fetches its own
                // shared pointer, so it does not depend on how long this call's reference lives.
                senders.emplace_back([this, idx] { streamLive(idx, false); });
                break;
            }
            case 9: {  // record search: head (length of the whole reply, error), then 148-byte files
                kit::ByteWriter w;
                // Two files give 8 + 2 * 148 = 304. A non-zero searchLengthExtra makes the stated
                // length differ from what is sent.
                w.le32(static_cast<uint32_t>(8 + 148 * cfg.files.size()) + cfg.searchLengthExtra).le32(cfg.searchError);
                if (cfg.searchError == 0)
                    for (const ZslbRecordFile& f : cfg.files) {
                        // One entry is three words, a 128-byte name, six time bytes and two zeros:
                        // 12 + 128 + 6 + 2 = 148, the size the length above counts with.
                        w.le32(f.size).le32(f.type).le32(f.mask).fixedText(f.name, 128);
                        w.u8(f.start[0]).u8(f.start[1]).u8(f.start[2]).u8(f.end[0]).u8(f.end[1]).u8(f.end[2]).zeros(2);
                    }
                c.send(w, cfg.split, std::chrono::milliseconds(0));
                break;
            }
            case 29: {
                // Raw bytes take the place of the whole reply and win over playbackError; the
                // connection is closed after them.
                if (!cfg.playbackRaw.empty()) {
                    c.send(cfg.playbackRaw);
                    c.close();
                    break;
                }
                if (cfg.playbackError != 0) {
                    c.send(kit::ByteWriter().le32(8).le32(cfg.playbackError));
                    break;
                }
                // Same rule as for live: stopping is read and the sender added under one lock.
                std::lock_guard<std::mutex> l(mu);
                if (stopping) break;
                liveConns.push_back(c.index());
                const int idx = c.index();
                senders.emplace_back([this, idx] { streamLive(idx, true); });
                break;
            }
            case 30: {
                c.send(kit::ByteWriter().le32(8).le32(0));
                break;
            }
            case 4: {
                kit::ByteReader r(q.bytes);
                const bool subscribe = r.le32(24) == 1;
                // Without an answer the connection is not remembered either, so sendAlarm has
                // nowhere to send.
                if (!cfg.answerAlarm) break;
                kit::ByteWriter w;
                w.le16(0xa1).le16(subscribe ? 0xff : 0).zeros(4);
                if (subscribe) {
                    w.bytes(cfg.alarmState);
                    // Remembered before the reply goes out: a client that has read the reply can
                    // be sent an alarm at once.
                    std::lock_guard<std::mutex> l(mu);
                    alarmConn = c.index();
                } else {
                    // Keeps the reply to an unsubscription at 8 + 88 = 96 bytes, with a zero
                    // state.
                    w.zeros(88);
                }
                c.send(w);
                break;
            }
            // Command 24 is in the catalogue yet gets no reply, and neither does a command outside
            // it.
            default: break;
        }
    }

    // Body of a sender thread. It ends when the frames run out without looping, when a send fails,
    // or when stopping or frozen is seen between two frames.
    void streamLive(int idx, bool playback) {
        auto conn = binConn(idx);
        if (!conn) return;
        const StreamFrames source(cfg.streamPath, cfg.syntheticFrames, [](size_t k) { return MadeUpFrame(k, 200); });
        // Time stamps need a rate even when the frames are not paced; 25 stands in and keeps the
        // divisions below away from zero.
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        // The head, then length + 512 bytes in all before the media.
        kit::ByteWriter stream;
        // The playback length counts the 8 bytes of the head: 100 gives 92 bytes of filler. A
        // length of 8 or less gives none, as the subtraction would wrap around.
        if (playback)  // the head and the rest of its length
            stream.le32(cfg.playbackLength).le32(0).fill(cfg.playbackLength > 8 ? cfg.playbackLength - 8 : 0, 0x5a);
        else
            stream.le32(cfg.liveLength).le32(0).fill(cfg.liveLength + 512 - 8, 0x5a);
        const bool paced = cfg.framesPerSecond > 0;
        // Sends what has gathered and empties the writer for the next frame. False means the send
        // failed, and the caller ends the stream.
        auto flush = [&](kit::ByteWriter& w) {
            const bool ok = conn->send(w, cfg.split, std::chrono::milliseconds(0));
            w = kit::ByteWriter();
            return ok;
        };
        // Counts frames across loops while k starts over with each one, so the times keep rising
        // when the same pictures come round again.
        size_t i = 0;
        do {
            for (size_t k = 0; k < source.size() && !stopping && !frozen; ++k, ++i) {
                const auto [picture, key] = source[k];
                // At 25 frames a second, i = 50 lies 2,000,000 microseconds after the start, and
                // secs below is 2.
                const uint64_t t = cfg.deviceTimeUs + static_cast<uint64_t>(i * 1e6 / fps);
                const uint32_t secs = static_cast<uint32_t>(i / fps);
                // Seconds since midnight. It may pass 86400: one second after 23:59:59 the
                // remainders below give 0, 0, 0.
                const uint32_t tod = cfg.hour * 3600u + cfg.minute * 60u + cfg.second + secs;
                // The frame head is 24 bytes: 8 of text, the picture's size, a zero word and the
                // 8-byte time. A key frame adds 16 more, with the time of day, the rate and the
                // picture size.
                stream.u8('0').u8(key ? '0' : '1').text("dcH264").le32(static_cast<uint32_t>(picture.size())).le32(0).le64(t);
                if (key)
                    stream.zeros(3).u8(static_cast<uint8_t>(tod / 3600 % 24)).u8(static_cast<uint8_t>(tod / 60 % 60))
                        .u8(static_cast<uint8_t>(tod % 60)).zeros(2).le32(static_cast<uint32_t>(fps)).le16(352).le16(288);
                stream.bytes(picture);
                if (cfg.audio) stream.text("03wb").zeros(2).le16(160).fill(160, 0xd5);
                {
                    // Listed before it is sent, so a client that has received the picture finds it
                    // in liveFrames().
                    std::lock_guard<std::mutex> l(mu);
                    sentFrames.push_back(picture);
                }
                // Paced or split streams go out frame by frame, the stream's head together with
                // the first. Otherwise all frames gather in the writer and leave in one send after
                // the loop.
                if (paced || cfg.split.kind != kit::SplitPolicy::Kind::Whole) {
                    if (!flush(stream)) return;
                    ++framesSent;
                    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)));
                } else {
                    ++framesSent;
                }
            }
        } while (cfg.loop && !stopping && !frozen);
        // Sends the gathered frames of an unpaced stream, or the head alone when there was no
        // frame. A device frozen meanwhile keeps them back.
        if (stream.size() && !frozen) flush(stream);
    }

    // ---- MCTP port ----
    void onMctp(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& rx = mctpRx[c.index()];
        rx.insert(rx.end(), piece.begin(), piece.end());
        // One piece may complete several requests. The loop ends when the rest is incomplete or
        // the connection has been closed.
        while (onMctpRequest(c, rx)) {
        }
    }

    // Answers the first whole request held in rx: true when there was one.
    bool onMctpRequest(kit::Connection& c, kit::Bytes& rx) {
        // Copied byte for byte, zeros included, so offsets found in the text hold for rx as well.
        const std::string text(rx.begin(), rx.end());
        const size_t cl = text.find("Content-Length:");
        if (cl == std::string::npos) return false;
        const size_t blank = text.find("\r\n\r\n", cl);
        if (blank == std::string::npos) return false;
        // stoul stops at the line end, so the digits need not be cut out first; 15 is the length
        // of "Content-Length:".
        const size_t length = std::stoul(text.substr(cl + 15));
        const size_t bodyAt = blank + 4;
        // Nothing is taken from rx until the whole body is there; the next piece starts the parse
        // again from the beginning.
        if (rx.size() < bodyAt + length) return false;
        ZslbMctpRequest q;
        q.connection = c.index();
        q.requestLine = text.substr(0, text.find("\r\n"));
        q.head = text.substr(0, bodyAt);
        q.contentLength = length;
        q.raw.assign(rx.begin(), rx.begin() + static_cast<long>(bodyAt + length));
        // Segments: "Segment-Num:k", then per segment its two lines, the empty line and the data.
        size_t at = bodyAt;
        const size_t k = std::stoul(text.substr(at + 12));
        at = text.find("\r\n", at) + 2;
        // Each search starts behind the previous segment's data, which is stepped over by its
        // stated length, so binary data that happens to look like a header line is not read as
        // one.
        for (size_t i = 0; i < k; ++i) {
            const size_t dl = text.find("Data-Length:", at);
            const size_t n = std::stoul(text.substr(dl + 12));
            const size_t data = text.find("\r\n\r\n", dl) + 4;
            q.segments.emplace_back(rx.begin() + static_cast<long>(data), rx.begin() + static_cast<long>(data + n));
            at = data + n;
        }
        // The segments must end exactly where Content-Length says. A mismatch is flagged, and rx
        // is still cut by Content-Length.
        if (at != bodyAt + length) flag("MCTP request with Content-Length %u and %u bytes of segments", static_cast<unsigned>(length), static_cast<unsigned>(at - bodyAt));
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(bodyAt + length));
        const std::string call = Between(q.requestLine, "HI_SRDK_", " ");
        const std::string cseq = Between(q.head, "CSeq:", "\r\n");
        kit::Bytes record;
        bool reading = true;
        bool bodyForm = false;  // the reply head the record-set and alarm reads take apart by size
        const bool refused = std::find(cfg.refuse.begin(), cfg.refuse.end(), call) != cfg.refuse.end();
        // First little-endian word of segment i; a missing or short segment reads as 0.
        auto word = [&](size_t i) -> uint32_t {
            return i < q.segments.size() && q.segments[i].size() >= 4 ? kit::ByteReader(q.segments[i]).le32(0) : 0;
        };
        // The first n entries of a record, cut at the record's end: 4 entries of 72 bytes give
        // 288.
        auto first = [&](const char* name, size_t n, size_t size) {
            const kit::Bytes& r = records[name];
            return kit::Bytes(r.begin(), r.begin() + static_cast<long>(std::min(n * size, r.size())));
        };
        // Overwrites the beginning of the record and keeps its size. A shorter segment leaves the
        // tail as it was, and surplus bytes are dropped.
        auto store = [&](const char* name, size_t segment) {
            if (segment >= q.segments.size()) return;
            kit::Bytes& r = records[name];
            const kit::Bytes& d = q.segments[segment];
            std::copy(d.begin(), d.begin() + static_cast<long>(std::min(d.size(), r.size())), r.begin());
        };
        // The count of entries asked for, held to the 16 the records have.
        const size_t n16 = std::min<size_t>(word(0), 16);
        {
            // The change and the log entry are made under one lock, so a test that sees the write
            // in the log also finds it in the record.
            std::lock_guard<std::mutex> l(mu);
            if (call == "SYS_USERMNG_GetUserList") record = users;
            else if (call == "SYS_GetUserPrewPri") record = rights;
            else if (call == "DEV_GetDeviceInfo") record = devInfo;
            else if (call == "SYS_GetSystemAttr") record = sysAttr;
            else if (call == "DEV_GetHddInfo") record = hdd;
            else if (auto r = kNetReads.find(call); r != kNetReads.end()) record = records[r->second];
            else if (call == "MEDIA_GetVideoAttr")
                record = first(word(0) == 0 ? "videoMain" : "videoSub", std::min<size_t>(word(1), 16), 72);
            else if (call == "DEV_GetPtzAttr") record = first("ptz", std::min(n16, cfg.ptzRecords), 48);
            else if (call == "ALARM_GetMDAttr") {
                record = first("motion", std::min(n16, cfg.motionRecords), 112);
                bodyForm = true;
            } else if (call == "ALARM_GetAlarmInAttr") {
                record = records["alarmIn"];
                bodyForm = true;
            } else if (call == "ALARM_GetAlarmOutAttr") {
                record = records["alarmOut"];
                bodyForm = true;
            } else if (call == "RECORDER_GetRecordAttr") {
                record = first("recordAttr", n16, 56);
                bodyForm = true;
            } else if (call == "RECORDER_GetRecordSchedule") {
                record = first("recordSchedule", n16, 208);
                bodyForm = true;
            } else {
                // Any call that is not a known read comes here and gets a reply without a segment.
                // A refused one is logged but changes nothing.
                reading = false;
                if (!refused) {
                    if (call == "SYS_USERMNG_ModifyUserInfo" && q.segments.size() == 1) users = q.segments[0];
                    if (call == "SYS_SetUserPrewPri" && q.segments.size() == 1) rights = q.segments[0];
                    // The first segment picks the stream and the second holds the attributes,
                    // hence index 1.
                    if (call == "MEDIA_SetVideoAttr") store(word(0) == 0 ? "videoMain" : "videoSub", 1);
                    if (call == "DEV_SetPtzAttr") store("ptz", 0);
                    if (call == "ALARM_SetMDAttr") store("motion", 0);
                    if (call == "ALARM_SetAlarmInAttr") store("alarmIn", 0);
                    if (call == "ALARM_SetAlarmOutAttr") store("alarmOut", 0);
                    if (call == "RECORDER_SetRecordAttr") store("recordAttr", 0);
                    if (call == "RECORDER_SetRecordSchedule") store("recordSchedule", 0);
                    // Replaces the bytes outright, so the size may change here, unlike with store.
                    if (call == "SYS_SetSystemAttr" && !q.segments.empty()) sysAttr = q.segments[0];
                    if (auto w = kNetWrites.find(call); w != kNetWrites.end()) store(w->second.first, w->second.second);
                }
            }
            mctp.push_back(q);
        }
        cv.notify_all();
        // True although nothing was sent: the request has been taken out of rx, and the loop goes
        // on to the next one.
        if (frozen) return true;
        // Answers every call with something that is no MCTP reply. False ends the loop, as the
        // connection is closed.
        if (cfg.mctpJunk) {
            c.send(kit::ToBytes("HTTP/1.1 400 Bad Request\r\n\r\n\x01\x02junk"));
            c.close();
            return false;
        }
        if (call == "SYS_GetUserPrewPri" && !cfg.answerPrewPri) {
            c.close();
            return false;
        }
        if (call == "DEV_SaveFlash" && cfg.silentSaveFlash) {
            c.close();
            return false;
        }
        // The configured text replaces the whole reply, and the connection stays open.
        if (call == "DEV_SaveFlash" && !cfg.saveFlashRaw.empty()) {
            c.send(kit::ToBytes(cfg.saveFlashRaw));
            return true;
        }
        // A refusal wins over the configured code. With any code but 0 the record is dropped, and
        // the body is the 15-byte "Segment-Num:0" line.
        const std::string code = refused ? "1" : cfg.returnCode;
        if (code != "0") record.clear();
        std::string body = reading && code == "0"
                               ? "Segment-Num:1\r\nSegment-Seq:1\r\nData-Length:" + std::to_string(record.size()) + "\r\n\r\n"
                               : "Segment-Num:0\r\n";
        // Content-Type pads the head of a one-digit CSeq to 82 bytes and the length's digits.
        const std::string head = "MCTP/1.0 200 OK\r\nCSeq:" + cseq + "\r\nReturn-Code:" + code +
                                 "\r\nContent-Type:text/HDP\r\nContent-Length:" +
                                 std::to_string(body.size() + record.size()) + "\r\n\r\n";
        // For an 88-byte record the body is 48 bytes, the total 136 and the head 82 + 3 = 85. A
        // CSeq of two digits makes the head one byte longer and throws here.
        if (bodyForm && code == "0" && head.size() != 82 + std::to_string(body.size() + record.size()).size())
            throw std::logic_error("fake ZSLB: body-form head of the wrong size");
        kit::Bytes out = kit::ToBytes(head + body);
        // The pause makes the record likely to reach the client in a separate read from its
        // headers. This setting goes before mctpSplit.
        if (cfg.splitMctpRecord && reading) {
            c.send(out);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.send(record);
        } else {
            out.insert(out.end(), record.begin(), record.end());
            c.send(out, cfg.mctpSplit, std::chrono::milliseconds(cfg.mctpSplit.kind == kit::SplitPolicy::Kind::Whole ? 0 : 2));
        }
        return true;
    }
};

// The order matters: owner, configuration and records must be in place before a server starts,
// because its handler may run at once.
ZslbFake::ZslbFake(const FakeOptions& options, ZslbFakeConfig config) : m(std::make_unique<Impl>()) {
    m->owner = this;
    m->cfg = std::move(config);
    // A path in the fake's own configuration wins over the one in the options.
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    m->buildRecords();
    // Created first and started second, so that m->bin is set by the time a sender looks up its
    // connection through it.
    m->bin = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->bin->start([this](kit::Connection& c, const kit::Bytes& p) { m->onBinary(c, p); });
    // Takes the port after the binary one. When that is 0, 0 is passed here too, not 1.
    m->mctpServer = std::make_unique<kit::LoopbackServer>(
        kit::LoopbackServer::Deferred{}, options.port ? static_cast<uint16_t>(options.port + 1) : 0);
    m->mctpServer->start([this](kit::Connection& c, const kit::Bytes& p) { m->onMctp(c, p); });
}

// Stops new senders and takes over the running ones under the lock, then resets and joins without
// it, since a sender needs mu to list a frame.
ZslbFake::~ZslbFake() {
    std::vector<std::shared_ptr<kit::Connection>> live;
    std::vector<std::thread> senders;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->stopping = true;  // no sender starts after this
        live = m->liveConnectionsLocked();
        senders.swap(m->senders);
    }
    // Resetting comes before joining, so that a sender held up in a send to a client that no
    // longer reads can finish.
    for (const auto& c : live) c->reset();
    for (auto& t : senders) t.join();
    // The servers go after the senders are joined, because those use connections of m->bin.
    m->bin.reset();
    m->mctpServer.reset();
}

uint16_t ZslbFake::port() const { return m->bin->port(); }
uint16_t ZslbFake::mctpPort() const { return m->mctpServer->port(); }

std::vector<ZslbBinaryRequest> ZslbFake::binaryRequests(uint32_t command) const {
    return Logged(m->mu, m->binary, [&](const ZslbBinaryRequest& q) { return q.command() == command; });
}

std::vector<PlaybackStart> ZslbFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    for (const ZslbBinaryRequest& q : binaryRequests(29)) {
        // Seventeen words, most significant byte first, behind the 20-byte header:
        // 1, 68, 2, 0, 0, 0, channel, 1, start date and time, end time of day.
        kit::ByteReader r(q.bytes);
        // Word i lies at 20 + 4 * i, so the channel is at byte 44 and the start year at 52.
        auto word = [&](size_t i) { return static_cast<int>(r.be32(20 + 4 * i)); };
        PlaybackStart s;
        s.channel = word(6);
        s.begin = {word(8), word(9), word(10), word(11), word(12), word(13)};
        // The request carries no end date, so only the hour, minute and second of the end are set.
        s.end[3] = word(14);
        s.end[4] = word(15);
        s.end[5] = word(16);
        out.push_back(s);
    }
    return out;
}

bool ZslbFake::waitBinary(uint32_t command, size_t count, std::chrono::milliseconds timeout) const {
    // Counts from the start of the fake, not from this call: to wait for one more request, ask for
    // the number already seen plus one.
    return kit::waitFor([&] { return binaryRequests(command).size() >= count; }, timeout);
}

std::vector<ZslbMctpRequest> ZslbFake::mctpRequests() const { return Logged(m->mu, m->mctp); }

bool ZslbFake::waitMctp(const std::string& call, size_t count, std::chrono::milliseconds timeout) const {
    return kit::waitFor([&] {
        // The space after the name keeps a longer call that begins with the same text from being
        // counted.
        size_t n = 0;
        for (const auto& q : mctpRequests())
            if (q.requestLine.find("HI_SRDK_" + call + " ") != std::string::npos) ++n;
        return n >= count;
    }, timeout);
}

bool ZslbFake::sendAlarmRaw(const kit::Bytes& bytes) {
    int idx;
    {
        // The index is read under the lock and the send made after it, so a slow client does not
        // hold up the handlers. Without a subscription the result is false.
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->alarmConn;
    }
    auto c = m->binConn(idx);
    return c && c->send(bytes);
}

bool ZslbFake::sendAlarm(const kit::Bytes& state) {
    // Has the form of the subscription's reply, with 0 where that carries 0xff.
    return sendAlarmRaw(kit::ByteWriter().le16(0xa1).le16(0).zeros(4).bytes(state));
}

bool ZslbFake::alarmChannelOpen() const {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->alarmConn;
    }
    auto c = m->binConn(idx);
    // True while neither side has closed the connection that last subscribed.
    return c && c->isOpen() && !c->peerClosed();
}

bool ZslbFake::alarmRead() const {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->alarmConn;
    }
    auto c = m->binConn(idx);
    return c && c->peerReadAll();
}

bool ZslbFake::sendLiveRaw(const kit::Bytes& bytes) {
    std::shared_ptr<kit::Connection> c;
    {
        std::lock_guard<std::mutex> l(m->mu);
        // The latest live or playback connection; with none opened yet, c stays null and the
        // result is false.
        if (!m->liveConns.empty()) c = m->binConn(m->liveConns.back());
    }
    return c && c->send(bytes);
}

void ZslbFake::closeLive() {
    std::vector<std::shared_ptr<kit::Connection>> live;
    {
        std::lock_guard<std::mutex> l(m->mu);
        live = m->liveConnectionsLocked();
    }
    for (const auto& c : live) c->close();
}

// Connections stay open. Senders stop at their next frame, and requests are still read and logged.
void ZslbFake::freeze() { m->frozen = true; }

std::vector<kit::Bytes> ZslbFake::liveFrames() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->sentFrames;
}
size_t ZslbFake::framesSent() const { return m->framesSent.load(); }

kit::Bytes ZslbFake::userTable() const { std::lock_guard<std::mutex> l(m->mu); return m->users; }
kit::Bytes ZslbFake::prewPri() const { std::lock_guard<std::mutex> l(m->mu); return m->rights; }
kit::Bytes ZslbFake::deviceInfo() const { std::lock_guard<std::mutex> l(m->mu); return m->devInfo; }
kit::Bytes ZslbFake::systemAttr() const { std::lock_guard<std::mutex> l(m->mu); return m->sysAttr; }
kit::Bytes ZslbFake::hddInfo() const { std::lock_guard<std::mutex> l(m->mu); return m->hdd; }
kit::Bytes ZslbFake::record(const std::string& name) const {
    std::lock_guard<std::mutex> l(m->mu);
    // The system attributes are kept apart from the map and answer to this name. An unknown name
    // gives empty bytes and adds no entry.
    if (name == "system") return m->sysAttr;
    auto it = m->records.find(name);
    return it == m->records.end() ? kit::Bytes{} : it->second;
}
// The configuration in use, not a copy: replies read it as they are made. Values that buildRecords
// has already written into the records do not follow a change made here.
ZslbFakeConfig& ZslbFake::config() { return m->cfg; }

}  // namespace fakes
