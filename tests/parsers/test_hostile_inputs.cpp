// One table of hostile device behaviour applied to every protocol class: a proxy
// between the class and its fake device rewrites what the device sends (the
// length field of its first message set to 0, 3, the class's buffer - 1 and + 1,
// and 0xFFFFFFFF; that message's text made unterminated; every byte its own
// segment; a close in the middle of the message; silence), or the fake streams
// at 400 frames a second while nobody drains the frames. DVRIP over P2P links
// gets the same table from its device peer. Every row must end in a clear
// status within the shrunk time limits, and every frame that comes out must be
// a piece of the stream the fake serves.
//
// VOR_HOSTILE_DEBUG=1 prints each row's outcome and time, the device's first
// bytes and the classes' debug log; VOR_HOSTILE_ROW=NAME runs only that row.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/BxsParser.h"
#include "VORudero/AllStreamParser/HbParser.h"
#include "VORudero/AllStreamParser/HzZlParser.h"
#include "VORudero/AllStreamParser/HzxmNetParser.h"
#include "VORudero/AllStreamParser/HzxmParser.h"
#include "VORudero/AllStreamParser/KestParser.h"
#include "VORudero/AllStreamParser/Log.h"
#include "VORudero/AllStreamParser/OwspParser.h"
#include "VORudero/AllStreamParser/ProtocolSettings.h"
#include "VORudero/AllStreamParser/QhkjParser.h"
#include "VORudero/AllStreamParser/QqzmParser.h"
#include "VORudero/AllStreamParser/RmParser.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "VORudero/AllStreamParser/ZslbParser.h"
#include "VORudero/AllStreamParser/ZsxwParser.h"
#include "tests/fakes/BxsFake.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/HbFake.h"
#include "tests/fakes/HzZlFake.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/fakes/KestFake.h"
#include "tests/fakes/OwspFake.h"
#include "tests/fakes/QhkjFake.h"
#include "tests/fakes/QqzmFake.h"
#include "tests/fakes/RmFake.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/fakes/ZsxwFake.h"
#include "p2p/wz_nat.h"
#include "tests/kit/ScopedLimits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kStream = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "1234";

const std::vector<uint8_t>& streamBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(kStream, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// A frame is a piece of the served stream when a window from its middle is
// found in the fixture (start codes and headers at its edges may differ).
bool fromStream(const uint8_t* p, size_t n) {
    if (n < 40) return true;  // too short to tell apart
    const auto& s = streamBytes();
    const uint8_t* w = p + n / 2 - 12;
    return std::search(s.begin(), s.end(), w, w + 24) != s.end();
}

// ---- what the proxy does to the device's bytes ----

enum class Kind { Pass, Length, Unterminated, EveryByte, CloseMid, Silence, Flood };

struct Mutation {
    Kind kind = Kind::Pass;
    uint64_t value = 0;  // Length: the value written into the field
    std::string name;
};

// Where the device's first length field sits: the field at [offset, offset +
// width) of the connection's bytes counts the bytes after the first
// `headerAdd` of them (the message ends at headerAdd + length); its text or
// data starts at `headerSize`.
struct FirstMessage {
    size_t offset = 0;
    size_t width = 4;
    bool bigEndian = false;
    size_t headerSize = 0;
    size_t headerAdd = 0;
};

// TCP proxy on loopback in front of one port of the fake. The device-to-client
// bytes of the first connection the device speaks on go through the mutation;
// everything else passes as is.
// Each direction of each connection has its own thread, so a direction that
// backs up (a flood nobody reads) holds up nothing else.
class HostileProxy {
public:
    static constexpr uint64_t kEveryByte = 1024;

    HostileProxy(uint16_t upstream, Mutation m, FirstMessage first) : m_upstream(upstream), m_m(std::move(m)), m_first(first) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 16);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_accept = std::thread([this] { acceptLoop(); });
    }
    ~HostileProxy() {
        m_stop = true;
        m_accept.join();
        {
            std::lock_guard<std::mutex> l(m_mutex);
            for (auto& p : m_pairs) {
                shutdown(p->client, SHUT_RDWR);
                shutdown(p->device, SHUT_RDWR);
            }
        }
        for (auto& p : m_pairs) {
            p->up.join();
            p->down.join();
            close(p->client);
            close(p->device);
        }
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // The first device bytes of the first connection, as the device sent them.
    std::vector<uint8_t> head() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_head;
    }

private:
    struct Pair {
        int client = -1, device = -1;
        uint64_t pos = 0;     // device bytes handled so far
        uint64_t length = 0;  // the first message's original length field
        bool haveLength = false;
        std::thread up, down;
    };

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    static bool sendAll(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    // Ends the connection on both sides (the descriptors are closed at the end).
    static void cut(Pair& p) {
        shutdown(p.client, SHUT_RDWR);
        shutdown(p.device, SHUT_RDWR);
    }

    // A recv that gives up when the proxy stops.
    ssize_t receive(int fd, uint8_t* b, size_t n) {
        while (!m_stop) {
            pollfd f{fd, POLLIN, 0};
            const int r = poll(&f, 1, 50);
            if (r < 0) return -1;
            if (r > 0) return recv(fd, b, n, 0);
        }
        return -1;
    }

    void upLoop(Pair& p) {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
            const ssize_t k = receive(p.client, buf.data(), buf.size());
            if (k <= 0 || !sendAll(p.device, buf.data(), static_cast<size_t>(k))) break;
        }
        cut(p);
    }

    void downLoop(Pair& p) {
        std::vector<uint8_t> buf(64 * 1024);
        bool first = false, decided = false;
        for (;;) {
            const ssize_t k = receive(p.device, buf.data(), buf.size());
            if (k > 0 && !decided) {
                bool none = false;
                first = m_claimed.compare_exchange_strong(none, true);
                decided = true;
            }
            if (k <= 0 || !fromDevice(p, first, buf.data(), static_cast<size_t>(k))) break;
        }
        cut(p);
    }

    // The device's bytes, as the mutation has them: false ends the connection.
    bool fromDevice(Pair& p, bool first, uint8_t* b, size_t n) {
        if (!first) return sendAll(p.client, b, n);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            for (size_t i = 0; i < n && m_head.size() < 48; ++i) m_head.push_back(b[i]);
        }
        const FirstMessage& f = m_first;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = p.pos + i;
            if (at >= f.offset && at < f.offset + f.width) {
                const size_t k = f.bigEndian ? f.offset + f.width - 1 - at : at - f.offset;
                p.length |= uint64_t(b[i]) << (8 * k);
                if (at + 1 == f.offset + f.width) p.haveLength = true;
                if (m_m.kind == Kind::Length) b[i] = static_cast<uint8_t>(m_m.value >> (8 * k));
            }
            if (m_m.kind == Kind::Unterminated && p.haveLength && at >= f.headerSize && at < f.headerAdd + p.length)
                b[i] = 'A';
            if (m_m.kind == Kind::CloseMid && p.haveLength) {
                const uint64_t total = f.headerAdd + p.length;
                if (at + 1 >= std::max<uint64_t>(f.offset + f.width, total / 2)) {
                    sendAll(p.client, b, i + 1);
                    return false;
                }
            }
        }
        const uint64_t from = p.pos;
        p.pos += n;
        switch (m_m.kind) {
            case Kind::Silence: return true;
            case Kind::EveryByte: {
                // The first kEveryByte bytes one by one (every message boundary of
                // the session's start is crossed at every offset), then as they come.
                size_t i = 0;
                for (; i < n && from + i < kEveryByte; ++i) {
                    if (!sendAll(p.client, b + i, 1)) return false;
                    std::this_thread::sleep_for(50us);
                }
                return sendAll(p.client, b + i, n - i);
            }
            default: return sendAll(p.client, b, n);
        }
    }

    void acceptLoop() {
        while (!m_stop) {
            pollfd f{m_listen, POLLIN, 0};
            if (poll(&f, 1, 50) <= 0) continue;
            const int c = accept(m_listen, nullptr, nullptr);
            if (c < 0) continue;
            auto p = std::make_unique<Pair>();
            p->client = c;
            p->device = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(p->device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const sockaddr_in a = loopback(m_upstream);
            if (connect(p->device, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) cut(*p);
            std::lock_guard<std::mutex> l(m_mutex);
            Pair& ref = *p;
            ref.up = std::thread([this, &ref] { upLoop(ref); });
            ref.down = std::thread([this, &ref] { downLoop(ref); });
            m_pairs.push_back(std::move(p));
        }
    }

    uint16_t m_upstream;
    Mutation m_m;
    FirstMessage m_first;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_claimed{false};  // a connection took the mutation
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Pair>> m_pairs;
    std::vector<uint8_t> m_head;
    std::thread m_accept;
};

// ---- one protocol class with its fake ----

struct Rig {
    virtual ~Rig() = default;
    virtual uint16_t devicePort() const = 0;
    virtual IUSParser& parser() = 0;
    virtual int prepare(uint16_t port) {
        std::string a = "127.0.0.1", u = kUser, pw = kPassword;
        return parser().Prepare(a.data(), port, u.data(), pw.data(), channel, 0);
    }
    int channel = 0;
};

template <class Fake, class Parser>
struct RigOf : Rig {
    template <class Config>
    explicit RigOf(Config c) : fake(options(), std::move(c)) {}
    static fakes::FakeOptions options() {
        fakes::FakeOptions o;
        o.user = kUser;
        o.password = kPassword;
        o.streamPath = kStream;
        return o;
    }
    uint16_t devicePort() const override { return fake.port(); }
    IUSParser& parser() override { return p; }
    Fake fake;
    Parser p;
};

// Every fake's stream settings: the fixture, looped, at 25 frames a second, or
// at 400 for a flood (the fakes' "as fast as the socket takes it" starves their
// own keep-alive answers, which is the fake's limit, not the class's).
template <class Config>
Config streaming(Config c, bool flood) {
    c.streamPath = kStream;
    c.framesPerSecond = flood ? 400 : 25;
    c.loop = true;
    if constexpr (requires { c.password; }) c.password = kPassword;
    if constexpr (requires { c.user; }) c.user = kUser;
    return c;
}

// Classes that read a second port of the device (set up before Prepare), or
// whose first message comes on it.
struct KestRig : RigOf<fakes::KestFake, KestParser> {
    using RigOf::RigOf;
    uint16_t devicePort() const override { return fake.commandPort(); }  // the login goes there
    int prepare(uint16_t port) override {
        p.InitSetupPort(port);
        std::string a = "127.0.0.1", u = kUser, pw = kPassword;
        return p.Prepare(a.data(), fake.port(), u.data(), pw.data(), 1, 0);
    }
};

struct ZslbRig : RigOf<fakes::ZslbFake, ZslbParser> {
    using RigOf::RigOf;
    int prepare(uint16_t port) override {
        p.InitSetupPort(fake.mctpPort());
        std::string a = "127.0.0.1", u = "Admin", pw = "pw";
        return p.Prepare(a.data(), port, u.data(), pw.data(), 0, 0);
    }
};

struct QqzmRig : RigOf<fakes::QqzmFake, QqzmParser> {
    using RigOf::RigOf;
    int prepare(uint16_t port) override {
        std::string a = "http://127.0.0.1", u = kUser, pw = kPassword;
        return p.Prepare(a.data(), port, u.data(), pw.data(), 0, 0);
    }
};

// The relay protocol finds its login and registration servers through
// settings, which are global: its rows run one after the other.
struct BxsRig : RigOf<fakes::BxsFake, BxsParser> {
    using RigOf::RigOf;
    ~BxsRig() override {
        for (const auto& [key, value] : saved) vor::SetProtocolSetting(key, value);
    }
    void set(const char* key, const std::string& value) {
        saved.emplace_back(key, vor::ProtocolSetting(key));
        vor::SetProtocolSetting(key, value);
    }
    int prepare(uint16_t port) override {
        set(vor::kBxsRelayHostName, "relay.test");
        set(vor::kBxsLoginHost, "127.0.0.1");
        set(vor::kBxsLoginPort, std::to_string(port));
        set(vor::kBxsRegistrationHost, "127.0.0.1");
        set(vor::kBxsRegistrationPort, std::to_string(fake.registrationPort()));
        std::string a = "Relay.Test:BX0001", u = kUser, pw = kPassword;
        return p.Prepare(a.data(), 80, u.data(), pw.data(), 0, 0);
    }
    std::vector<std::pair<const char*, std::string>> saved;
};

template <class R, class Config>
std::function<std::unique_ptr<Rig>(bool)> maker(int channel = 0) {
    return [channel](bool flood) -> std::unique_ptr<Rig> {
        auto r = std::make_unique<R>(streaming(Config{}, flood));
        r->channel = channel;
        return r;
    };
}

struct Protocol {
    std::string name;
    std::function<std::unique_ptr<Rig>(bool flood)> make;
    FirstMessage first;
    uint64_t buffer;  // the class's buffer for that message
    bool serial = false;  // rows one after the other (global settings)
    int sleepPercent = 10;  // fixed sleeps and idle counts, shrunk
    bool text = true;       // the message holds text or records (not media data) to unterminate
};

// The field each row rewrites is the first length the class reads from the
// device, at its offset in the bytes of the first connection the device
// speaks on (a fixed greeting or reply in front of it counts).
std::vector<Protocol> protocols() {
    using namespace fakes;
    return {
        // Login reply: 20-byte header, body length at 16.
        {"Dvrip", maker<RigOf<DvripFake, HzxmParser>, DvripFakeConfig>(), {16, 4, false, 20, 20}, 512 * 1024},
        // Login answer packet: big-endian length of what follows it, then the packet word.
        {"Owsp", maker<RigOf<OwspFake, OwspParser>, OwspFakeConfig>(), {0, 4, true, 8, 4}, 512 * 1024},
        // Login reply: 32-byte header, body length at 4.
        {"HzZl", maker<RigOf<HzZlFake, HzZlParser>, HzZlFakeConfig>(1), {4, 4, false, 32, 32}, 512 * 1024},
        // Login reply on the command port: 4-byte header, 16-bit length at 2.
        {"Kest", maker<KestRig, KestFakeConfig>(), {2, 2, false, 4, 4}, 0xFFFF},
        // Login reply: its length word at 0.
        {"Zslb", maker<ZslbRig, ZslbFakeConfig>(), {0, 4, false, 8, 0}, 1024},
        // Challenge: 16-byte header, 16-bit body length at 10.
        {"Hb", maker<RigOf<HbFake, HbParser>, HbFakeConfig>(), {10, 2, false, 16, 16}, 0xFFFF},
        // Login reply: 8 bytes, its length word at 0.
        {"Rm", maker<RigOf<RmFake, RmParser>, RmFakeConfig>(), {0, 4, false, 8, 8}, 500},
        // Login reply: 4-byte header, 16-bit length at 2.
        {"Zsxw", maker<RigOf<ZsxwFake, ZsxwParser>, ZsxwFakeConfig>(), {2, 2, false, 4, 4}, 84},
        // The 16-byte greeting, then the login reply frame: "AAAA" and the length of the rest.
        {"Qhkj", maker<RigOf<QhkjFake, QhkjParser>, QhkjFakeConfig>(), {20, 4, false, 40, 24}, 524288},
        // Login answer: "@!" and the packet's total length.
        {"Qqzm", maker<QqzmRig, QqzmFakeConfig>(), {2, 2, false, 4, 0}, 0xFFFF},
        // The 20-byte login reply, then the first media packet: 20-byte header,
        // 36-byte media header whose first word is the data length.
        {"Bxs", maker<BxsRig, BxsFakeConfig>(), {40, 4, false, 76, 76}, 262144, true, 4, false},
    };
}

std::vector<Mutation> mutations(uint64_t buffer) {
    return {
        {Kind::Pass, 0, "pass"},
        {Kind::Length, 0, "length-0"},
        {Kind::Length, 3, "length-3"},
        {Kind::Length, buffer - 1, "length-buffer-1"},
        {Kind::Length, buffer + 1, "length-buffer+1"},
        {Kind::Length, 0xFFFFFFFFull, "length-ffffffff"},
        {Kind::Unterminated, 0, "unterminated-text"},
        {Kind::EveryByte, 0, "every-byte-a-segment"},
        {Kind::CloseMid, 0, "close-mid-message"},
        {Kind::Silence, 0, "silence"},
        {Kind::Flood, 0, "flood"},
    };
}

bool failed(int s) { return s == Statue_CONNECT_FAIL || s < 0; }
bool going(int s) { return s == Statue_PLAYING || s == Statue_CONNECTED || s == Statue_PAUSE; }

// Statuses that answer the question "how did it go": anything but still on the way.
bool clear(int s) { return failed(s) || going(s); }

struct Outcome {
    std::string row;
    std::vector<std::string> faults;
    int status = 0;
    size_t frames = 0;
    Clock::duration took{};
};

// Sanitizer builds run several times slower: their limits and windows stretch.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif
#else
constexpr int kSlow = 1;
#endif

constexpr auto kWindow = 4000ms * kSlow;  // how long a row may take to settle
constexpr auto kFloodWindow = 1600ms;
constexpr auto kStopLimit = 2000ms * kSlow;

Outcome runRow(const Protocol& proto, const Mutation& m) {
    Outcome o;
    o.row = proto.name + "/" + m.name;
    auto fault = [&](const std::string& f) { o.faults.push_back(f); };
    // A length the class must wait out is met sooner by a fast stream.
    std::unique_ptr<Rig> rig = proto.make(m.kind == Kind::Flood || m.kind == Kind::Length);
    HostileProxy proxy(rig->devicePort(), m, proto.first);
    IUSParser& p = rig->parser();

    const auto t0 = Clock::now();
    int started = rig->prepare(proxy.port());
    if (started == 1) started = p.StartStream();
    if (Clock::now() - t0 > kWindow) fault("prepare and start took longer than the limits allow");

    size_t maxLeft = 0;
    auto drain = [&] {
        while (FrameInfo* f = p.GetNextFrame()) {
            ++o.frames;
            if (!fromStream(reinterpret_cast<const uint8_t*>(f->pContent), f->nLength))
                fault("a frame of " + std::to_string(f->nLength) + " bytes that is not from the stream");
        }
        while (p.GetNextAudioFrame()) {
        }
    };
    const bool expectFrames = m.kind == Kind::Pass || m.kind == Kind::EveryByte || m.kind == Kind::Flood;
    while (Clock::now() - t0 < (m.kind == Kind::Flood ? kFloodWindow : kWindow)) {
        const int s = p.GetStatus();
        if (m.kind == Kind::Flood) {
            // Nobody drains for the first half: what is held stays bounded.
            maxLeft = std::max(maxLeft, static_cast<size_t>(std::max(0, p.GetVideoFrameLeft())));
            if (Clock::now() - t0 > kFloodWindow / 2) drain();
        } else {
            drain();
        }
        if (m.kind != Kind::Flood && (failed(s) || (going(s) && o.frames >= 5))) break;
        std::this_thread::sleep_for(5ms);
    }
    drain();
    o.status = p.GetStatus();
    o.took = Clock::now() - t0;
    if (m.kind == Kind::Pass && std::getenv("VOR_HOSTILE_DEBUG")) {  // where the length fields sit
        std::ostringstream h;
        for (uint8_t c : proxy.head()) h << std::hex << (c >> 4) << (c & 15) << ' ';
        std::fprintf(stderr, "%s first bytes: %s\n", proto.name.c_str(), h.str().c_str());
    }

    const auto s0 = Clock::now();
    p.StopStream();
    if (Clock::now() - s0 > kStopLimit) fault("stop took too long");
    drain();

    if (expectFrames && o.frames == 0) fault("no frame came through");
    if ((m.kind == Kind::Pass || m.kind == Kind::EveryByte) && !going(o.status)) fault("the session did not play");
    if (!clear(o.status) && started == 1) fault("status " + std::to_string(o.status) + " after the limits passed");
    if (started != 1 && !failed(o.status)) fault("start returned " + std::to_string(started) + " without a failure status");
    if (maxLeft > CFrameList::kMaxQueued) fault("held " + std::to_string(maxLeft) + " frames");
    return o;
}

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

class HostileInputs : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        vor::SetLogLevel(std::getenv("VOR_HOSTILE_DEBUG") ? vor::LogLevel::Debug : std::getenv("VOR_HOSTILE_INFO") ? vor::LogLevel::Info : vor::LogLevel::Error);
        m_savedKey = vor::ProtocolSetting(vor::kQqzmLoginKey);
        vor::SetProtocolSetting(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
    }
    void TearDown() override { vor::SetProtocolSetting(vor::kQqzmLoginKey, m_savedKey); }
    std::string m_savedKey;
};

TEST_P(HostileInputs, EveryRowEndsInAClearStatus) {
    const Protocol& proto = GetParam();
    // Receives give up after 1 s, connects after 2 s; fixed sleeps and idle counts shrink.
    kit::ScopedLimits limits{
        {.connectMs = 2000 * kSlow, .recvMs = 1000 * kSlow, .sendMs = 2000 * kSlow, .sleepPercent = proto.sleepPercent * kSlow}};
    const std::vector<Mutation> rows = mutations(proto.buffer);
    // The rows of one protocol run side by side: each has its own fake, proxy and class.
    std::vector<std::future<Outcome>> running;
    const char* only = std::getenv("VOR_HOSTILE_ROW");  // one row, when looking into it
    // Sanitizer builds run a few rows at a time: all at once they starve the fakes.
    const size_t atOnce = proto.serial ? 1 : kSlow > 1 ? 3 : rows.size();
    for (const Mutation& m : rows) {
        if (only && m.name != only) continue;
        if (m.kind == Kind::Unterminated && !proto.text) continue;
        running.push_back(std::async(std::launch::async, runRow, std::cref(proto), m));
        if (running.size() % atOnce == 0) running.back().wait();
    }
    for (auto& f : running) {
        const Outcome o = f.get();
        if (std::getenv("VOR_HOSTILE_DEBUG"))
            std::fprintf(stderr, "%s: status %d, %zu frames, %lld ms\n", o.row.c_str(), o.status, o.frames,
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count()));
        for (const std::string& fault : o.faults)
            ADD_FAILURE() << o.row << ": " << fault << " (status " << o.status << ", " << o.frames << " frames)";
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostileInputs, ::testing::ValuesIn(protocols()),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

// ---- DVRIP over P2P links: datagrams, not a TCP stream ----

// The device peer sends the hostile message itself on a running session, on
// the command link (1) or the media link (2), or closes a link, or falls
// silent. The table is the same; a byte-wise split has no meaning for
// datagrams and is left out.
struct P2pRow {
    std::string name;
    std::function<void(fakes::HzxmNetFake&)> act;
    int framesPerSecond = 25;
    bool flood = false;  // nobody drains for a while after the act
};

// A DVRIP message as the wire table has it: mark, version, session, sequence,
// two zero bytes, message id, length, then the body as given.
kit::Bytes dvripMessage(uint16_t id, uint32_t length, const kit::Bytes& body) {
    kit::ByteWriter w;
    w.u8(0xFF).u8(1).zeros(2).le32(0x2A).le32(0).zeros(2).le16(id).le32(length).bytes(body);
    return w.data();
}

std::vector<P2pRow> p2pRows() {
    const kit::Bytes foreign(256, 0xAB);  // bytes no frame of the stream holds
    auto media = [foreign](uint32_t length) {
        return [foreign, length](fakes::HzxmNetFake& d) { d.sendRaw(2, dvripMessage(1412, length, foreign)); };
    };
    constexpr uint32_t kBuffer = 512 * 1024;
    const std::string open = "{ \"AlarmInfo\" : { \"Channel\" : 0, \"Event\" : \"VideoMotion";
    const kit::Bytes text(open.begin(), open.end());
    return {
        {"length-0", media(0)},
        {"length-3", media(3)},
        {"length-buffer-1", media(kBuffer - 1)},
        {"length-buffer+1", media(kBuffer + 1)},
        {"length-ffffffff", media(0xFFFFFFFFu)},
        {"unterminated-text", [text](fakes::HzxmNetFake& d) { d.sendRaw(1, dvripMessage(1504, uint32_t(text.size()), text)); }},
        {"close-media-link", [](fakes::HzxmNetFake& d) { d.closeLink(2); }},
        {"close-command-link", [](fakes::HzxmNetFake& d) { d.closeLink(1); }},
        {"silence", [](fakes::HzxmNetFake& d) { d.mute = true; }},
        {"flood", [](fakes::HzxmNetFake&) {}, 400, true},
    };
}

p2p::NatConfig natConfig() {
    p2p::NatConfig c;
    c.timeScale = 0.2;
    c.lanInterfaces = {};
    c.localIpInterfaces = {"lo"};
    c.bindAddress = htonl(INADDR_LOOPBACK);
    return c;
}

// One row on a session of its own (its own device serial, so rows run side by side).
std::vector<std::string> runP2pRow(const P2pRow& row, const fakes::P2pServerFake& server, const std::string& serial) {
    std::vector<std::string> faults;
    fakes::HzxmNetFakeConfig c;
    c.serial = serial;
    c.serverPort = server.port();
    c.user = kUser;
    c.password = kPassword;
    c.streamPath = kStream;
    c.nat = natConfig();
    c.framesPerSecond = row.framesPerSecond;
    auto device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, c);
    // The device is known to the server before the client asks for it.
    const auto registering = Clock::now();
    while (server.mainAddress(serial).sin_port == 0 && Clock::now() - registering < 5s * kSlow)
        std::this_thread::sleep_for(5ms);
    HzxmNetParser p;
    std::string s = serial, u = kUser, pw = kPassword;
    const int prepared = p.Prepare(s.data(), 0, u.data(), pw.data(), 0, 0);
    const int started = prepared == 1 ? p.StartStream() : 0;
    if (started != 1)
        return {"the session did not start: Prepare " + std::to_string(prepared) + ", StartStream " + std::to_string(started) +
                ", status " + std::to_string(p.GetStatus())};
    size_t frames = 0;
    auto drain = [&] {
        while (FrameInfo* f = p.GetNextFrame()) {
            ++frames;
            if (!fromStream(reinterpret_cast<const uint8_t*>(f->pContent), f->nLength))
                faults.push_back("a frame of " + std::to_string(f->nLength) + " bytes that is not from the stream");
        }
        while (p.GetNextAudioFrame()) {
        }
    };
    const auto t0 = Clock::now();
    while (frames < 3 && Clock::now() - t0 < 5s * kSlow) {
        drain();
        std::this_thread::sleep_for(5ms);
    }
    if (frames < 3) return {"the session did not play"};
    row.act(*device);
    // Within the limits the session either goes on with frames of the stream
    // or fails with a status that says so.
    const size_t before = frames;
    const auto t1 = Clock::now();
    size_t held = 0;
    while (Clock::now() - t1 < 3s * kSlow) {
        if (row.flood && Clock::now() - t1 < 800ms) {
            held = std::max(held, static_cast<size_t>(std::max(0, p.GetVideoFrameLeft())));
            std::this_thread::sleep_for(5ms);
            continue;
        }
        drain();
        if (failed(p.GetStatus())) break;
        if (frames >= before + 5 && row.name != "silence") break;
        std::this_thread::sleep_for(5ms);
    }
    const int status = p.GetStatus();
    if (std::getenv("VOR_HOSTILE_DEBUG"))
        std::fprintf(stderr, "HzxmNet/%s: status %d, %zu frames after, %lld ms\n", row.name.c_str(), status, frames - before,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count()));
    if (!failed(status) && !(going(status) && frames >= before + 5))
        faults.push_back("status " + std::to_string(status) + ", " + std::to_string(frames - before) + " frames after");
    if (held > CFrameList::kMaxQueued) faults.push_back("held " + std::to_string(held) + " frames");
    const auto s0 = Clock::now();
    p.StopStream();
    if (Clock::now() - s0 > kStopLimit) faults.push_back("stop took too long");
    drain();
    return faults;
}

TEST(HostileInputsP2p, EveryRowEndsInAClearStatus) {
    vor::SetLogLevel(vor::LogLevel::Error);
    kit::ScopedLimits limits{{.connectMs = 2000 * kSlow, .recvMs = 1000 * kSlow, .sendMs = 2000 * kSlow, .sleepPercent = 10 * kSlow}};
    fakes::P2pServerFake server;
    p2p::SetProcessNatConfig(natConfig());
    vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
    vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server.port()));
    const std::vector<P2pRow> rows = p2pRows();
    std::vector<std::future<std::vector<std::string>>> running;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string serial = "HZXMNET" + std::to_string(1000 + i);
        running.push_back(std::async(std::launch::async, runP2pRow, std::cref(rows[i]), std::cref(server), serial));
    }
    for (size_t i = 0; i < rows.size(); ++i)
        for (const std::string& f : running[i].get()) ADD_FAILURE() << "HzxmNet/" << rows[i].name << ": " << f;
    vor::SetProtocolSetting(p2p::kP2pServerHost, "");
}

}  // namespace
