#include "ZslbFake.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "DvripWire.h"  // the fakes' access-unit cutting

namespace fakes {
namespace {

constexpr size_t kRequestSize = 500;

uint32_t be32(const kit::Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A record of n bytes whose every byte is its offset pattern until a field sets it.
kit::Bytes Patterned(size_t n, uint8_t salt) {
    kit::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
    return b;
}

void PutText(kit::Bytes& b, size_t at, size_t field, const std::string& s) {
    for (size_t i = 0; i < field; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

std::string Between(const std::string& s, const std::string& from, const std::string& to) {
    const size_t a = s.find(from);
    if (a == std::string::npos) return {};
    const size_t b = s.find(to, a + from.size());
    return s.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

}  // namespace

uint32_t ZslbBinaryRequest::command() const { return bytes.size() >= 8 ? be32(bytes, 4) : 0; }

struct ZslbFake::Impl {
    ZslbFakeConfig cfg;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ZslbBinaryRequest> binary;
    std::vector<ZslbMctpRequest> mctp;
    std::map<int, kit::Bytes> binRx, mctpRx;  // server threads only
    kit::Bytes users, rights, devInfo, sysAttr, hdd;
    int alarmConn = -1;
    std::vector<int> liveConns;
    std::vector<kit::Bytes> sentFrames;
    std::atomic<size_t> framesSent{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> senders;
    std::unique_ptr<kit::LoopbackServer> bin, mctpServer;

    void buildRecords() {
        users = Patterned(240, 1);
        rights = Patterned(240, 2);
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
        for (int i = 0; i < 4; ++i) sysAttr[4 + i] = static_cast<uint8_t>(cfg.videoSystem >> (8 * i));
        hdd = Patterned(712, 5);
    }

    std::shared_ptr<kit::Connection> binConn(int i) const { return i >= 0 ? bin->connection(static_cast<size_t>(i)) : nullptr; }

    // ---- binary port ----
    void onBinary(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& rx = binRx[c.index()];
        rx.insert(rx.end(), piece.begin(), piece.end());
        while (rx.size() >= kRequestSize) {
            ZslbBinaryRequest q{c.index(), kit::Bytes(rx.begin(), rx.begin() + kRequestSize)};
            rx.erase(rx.begin(), rx.begin() + kRequestSize);
            {
                std::lock_guard<std::mutex> l(mu);
                binary.push_back(q);
            }
            cv.notify_all();
            answer(c, q);
        }
    }

    void answer(kit::Connection& c, const ZslbBinaryRequest& q) {
        switch (q.command()) {
            case 25: {  // login
                c.send(kit::ByteWriter().le32(16).le32(cfg.loginError).le32(3).le32(3));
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
                std::lock_guard<std::mutex> l(mu);
                liveConns.push_back(c.index());
                const int idx = c.index();
                senders.emplace_back([this, idx] { streamLive(idx); });
                break;
            }
            case 4: {
                kit::ByteReader r(q.bytes);
                const bool subscribe = r.le32(24) == 1;
                if (!cfg.answerAlarm) break;
                kit::ByteWriter w;
                w.le16(0xa1).le16(subscribe ? 0xff : 0).zeros(4);
                if (subscribe) {
                    w.bytes(cfg.alarmState);
                    std::lock_guard<std::mutex> l(mu);
                    alarmConn = c.index();
                } else {
                    w.zeros(88);
                }
                c.send(w);
                break;
            }
            default: break;
        }
    }

    void streamLive(int idx) {
        auto conn = binConn(idx);
        if (!conn) return;
        kit::Bytes file;
        if (!cfg.streamPath.empty()) {
            std::ifstream in(cfg.streamPath, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const auto units = dvrip::CutAccessUnits(file);
        const size_t count = file.empty() ? cfg.syntheticFrames : units.size();
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        // The head, then length + 512 bytes in all before the media.
        kit::ByteWriter stream;
        stream.le32(cfg.liveLength).le32(0).fill(cfg.liveLength + 512 - 8, 0x5a);
        const bool paced = cfg.framesPerSecond > 0;
        auto flush = [&](kit::ByteWriter& w) {
            const bool ok = conn->send(w, cfg.split, std::chrono::milliseconds(0));
            w = kit::ByteWriter();
            return ok;
        };
        size_t i = 0;
        do {
            for (size_t k = 0; k < count && !stopping; ++k, ++i) {
                kit::Bytes synthetic;
                const uint8_t* p;
                size_t n;
                bool key;
                if (file.empty()) {
                    key = k % 25 == 0;
                    synthetic = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
                    for (int b = 0; b < 200; ++b) synthetic.push_back(static_cast<uint8_t>(k + b));
                    p = synthetic.data();
                    n = synthetic.size();
                } else {
                    p = file.data() + units[k].offset;
                    n = units[k].length;
                    key = units[k].idr;
                }
                const uint64_t t = cfg.deviceTimeUs + static_cast<uint64_t>(i * 1e6 / fps);
                const uint32_t secs = static_cast<uint32_t>(i / fps);
                const uint32_t tod = cfg.hour * 3600u + cfg.minute * 60u + cfg.second + secs;
                stream.u8('0').u8(key ? '0' : '1').text("dcH264").le32(static_cast<uint32_t>(n)).le32(0).le64(t);
                if (key)
                    stream.zeros(3).u8(static_cast<uint8_t>(tod / 3600 % 24)).u8(static_cast<uint8_t>(tod / 60 % 60))
                        .u8(static_cast<uint8_t>(tod % 60)).zeros(2).le32(static_cast<uint32_t>(fps)).le16(352).le16(288);
                stream.bytes(p, n);
                if (cfg.audio) stream.text("03wb").zeros(2).le16(160).fill(160, 0xd5);
                {
                    std::lock_guard<std::mutex> l(mu);
                    sentFrames.emplace_back(p, p + n);
                }
                if (paced || cfg.split.kind != kit::SplitPolicy::Kind::Whole) {
                    if (!flush(stream)) return;
                    ++framesSent;
                    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)));
                } else {
                    ++framesSent;
                }
            }
        } while (cfg.loop && !stopping);
        if (stream.size()) flush(stream);
    }

    // ---- MCTP port ----
    void onMctp(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& rx = mctpRx[c.index()];
        rx.insert(rx.end(), piece.begin(), piece.end());
        while (onMctpRequest(c, rx)) {
        }
    }

    // Answers the first whole request held in rx: true when there was one.
    bool onMctpRequest(kit::Connection& c, kit::Bytes& rx) {
        const std::string text(rx.begin(), rx.end());
        const size_t cl = text.find("Content-Length:");
        if (cl == std::string::npos) return false;
        const size_t blank = text.find("\r\n\r\n", cl);
        if (blank == std::string::npos) return false;
        const size_t length = std::stoul(text.substr(cl + 15));
        const size_t bodyAt = blank + 4;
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
        for (size_t i = 0; i < k; ++i) {
            const size_t dl = text.find("Data-Length:", at);
            const size_t n = std::stoul(text.substr(dl + 12));
            const size_t data = text.find("\r\n\r\n", dl) + 4;
            q.segments.emplace_back(rx.begin() + static_cast<long>(data), rx.begin() + static_cast<long>(data + n));
            at = data + n;
        }
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(bodyAt + length));
        const std::string call = Between(q.requestLine, "HI_SRDK_", " ");
        const std::string cseq = Between(q.head, "CSeq:", "\r\n");
        kit::Bytes record;
        bool reading = true;
        {
            std::lock_guard<std::mutex> l(mu);
            if (call == "SYS_USERMNG_GetUserList") record = users;
            else if (call == "SYS_GetUserPrewPri") record = rights;
            else if (call == "DEV_GetDeviceInfo") record = devInfo;
            else if (call == "SYS_GetSystemAttr") record = sysAttr;
            else if (call == "DEV_GetHddInfo") record = hdd;
            else {
                reading = false;
                if (call == "SYS_USERMNG_ModifyUserInfo" && q.segments.size() == 1) users = q.segments[0];
                if (call == "SYS_SetUserPrewPri" && q.segments.size() == 1) rights = q.segments[0];
            }
            mctp.push_back(q);
        }
        cv.notify_all();
        if (call == "SYS_GetUserPrewPri" && !cfg.answerPrewPri) {
            c.close();
            return false;
        }
        std::string body = reading ? "Segment-Num:1\r\nSegment-Seq:1\r\nData-Length:" + std::to_string(record.size()) + "\r\n\r\n"
                                   : "Segment-Num:0\r\n";
        const std::string head = "MCTP/1.0 200 OK\r\nCSeq:" + cseq + "\r\nReturn-Code:" + cfg.returnCode +
                                 "\r\nContent-Length:" + std::to_string(body.size() + record.size()) + "\r\n\r\n";
        kit::Bytes out = kit::ToBytes(head + body);
        if (cfg.splitMctpRecord && reading) {
            c.send(out);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.send(record);
        } else {
            out.insert(out.end(), record.begin(), record.end());
            c.send(out);
        }
        return true;
    }
};

ZslbFake::ZslbFake(const FakeOptions& options, ZslbFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    m->buildRecords();
    m->bin = std::make_unique<kit::LoopbackServer>([this](kit::Connection& c, const kit::Bytes& p) { m->onBinary(c, p); },
                                                   options.port);
    m->mctpServer = std::make_unique<kit::LoopbackServer>(
        [this](kit::Connection& c, const kit::Bytes& p) { m->onMctp(c, p); },
        options.port ? static_cast<uint16_t>(options.port + 1) : 0);
}

ZslbFake::~ZslbFake() {
    m->stopping = true;
    {
        std::lock_guard<std::mutex> l(m->mu);
        for (int i : m->liveConns)
            if (auto c = m->binConn(i)) c->reset();
    }
    for (auto& t : m->senders) t.join();
    m->bin.reset();
    m->mctpServer.reset();
}

uint16_t ZslbFake::port() const { return m->bin->port(); }
uint16_t ZslbFake::mctpPort() const { return m->mctpServer->port(); }

std::vector<ZslbBinaryRequest> ZslbFake::binaryRequests(uint32_t command) const {
    std::lock_guard<std::mutex> l(m->mu);
    std::vector<ZslbBinaryRequest> out;
    for (const auto& q : m->binary)
        if (q.command() == command) out.push_back(q);
    return out;
}

bool ZslbFake::waitBinary(uint32_t command, size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (binaryRequests(command).size() < count)
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

std::vector<ZslbMctpRequest> ZslbFake::mctpRequests() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->mctp;
}

bool ZslbFake::waitMctp(const std::string& call, size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t n = 0;
        for (const auto& q : mctpRequests())
            if (q.requestLine.find("HI_SRDK_" + call + " ") != std::string::npos) ++n;
        if (n >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool ZslbFake::sendAlarmRaw(const kit::Bytes& bytes) {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->alarmConn;
    }
    auto c = m->binConn(idx);
    return c && c->send(bytes);
}

bool ZslbFake::sendAlarm(const kit::Bytes& state) {
    return sendAlarmRaw(kit::ByteWriter().le16(0xa1).le16(0).zeros(4).bytes(state));
}

bool ZslbFake::alarmChannelOpen() const {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->alarmConn;
    }
    auto c = m->binConn(idx);
    return c && c->isOpen() && !c->peerClosed();
}

void ZslbFake::closeLive() {
    std::lock_guard<std::mutex> l(m->mu);
    for (int i : m->liveConns)
        if (auto c = m->binConn(i)) c->close();
}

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
ZslbFakeConfig& ZslbFake::config() { return m->cfg; }

}  // namespace fakes
