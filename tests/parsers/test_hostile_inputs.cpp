// One table of hostile device behaviour applied to every protocol class: a proxy
// between the class and its fake device rewrites what the device sends (the
// length field of its first message set to 0, 3, the class's buffer - 1 and + 1,
// and 0xFFFFFFFF; that message's text made unterminated; every byte its own
// segment; a close in the middle of the message; silence; once the session
// plays, endless junk in place of the device's bytes), or the fake streams at
// 400 frames a second while nobody drains the frames. DVRIP over P2P links gets
// the same table from its device peer. Every row must end in a clear status
// within the shrunk time limits (after junk, a failure within the class's idle
// limit), and every frame that comes out must be a piece of the stream the fake
// serves.
//
// VOR_HOSTILE_DEBUG=1 prints each row's outcome and time, the device's first
// bytes and the classes' debug log; VOR_HOSTILE_ROW=NAME runs only that row.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/fakes/Rigs.h"
#include "p2p/wz_nat.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kit::Hostile;
using kit::Mutation;
using rigs::kPassword;
using rigs::kUser;
using rigs::Protocol;

const std::string kStream = rigs::StreamPath();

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
    return std::search(s.begin(), s.end(), std::boyer_moore_horspool_searcher(w, w + 24)) != s.end();
}

// Takes the frames held when it begins, not those that come meanwhile: a stream
// faster than the checks (a flood under the sanitizers on a loaded machine) would
// keep the row here past its window. Each must be a piece of the stream.
size_t drainHeld(IUSParser& p, std::vector<std::string>* faults) {
    size_t taken = 0;
    for (int left = std::max(1, p.GetVideoFrameLeft()); left > 0; --left) {
        FrameInfo* f = p.GetNextFrame();
        if (!f) break;
        ++taken;
        if (!fromStream(reinterpret_cast<const uint8_t*>(f->pContent), f->nLength))
            faults->push_back("a frame of " + std::to_string(f->nLength) + " bytes that is not from the stream");
    }
    for (int left = std::max(1, p.GetAudioFrameLeft()); left > 0 && p.GetNextAudioFrame(); --left) {
    }
    return taken;
}

std::vector<Mutation> mutations(uint64_t buffer) {
    return {
        {Hostile::Pass, 0, "pass"},
        {Hostile::Length, 0, "length-0"},
        {Hostile::Length, 3, "length-3"},
        {Hostile::Length, buffer - 1, "length-buffer-1"},
        {Hostile::Length, buffer + 1, "length-buffer+1"},
        {Hostile::Length, 0xFFFFFFFFull, "length-ffffffff"},
        {Hostile::Unterminated, 0, "unterminated-text"},
        {Hostile::EveryByte, 0, "every-byte-a-segment"},
        {Hostile::CloseMid, 0, "close-mid-message"},
        {Hostile::Silence, 0, "silence"},
        {Hostile::Flood, 0, "flood"},
        {Hostile::JunkAfterStart, 0, "junk-after-start"},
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
using kit::kSlow;

constexpr auto kWindow = 4000ms * kSlow;  // how long a row may take to settle
constexpr auto kFloodWindow = 1600ms * kSlow;
constexpr auto kStopLimit = 2000ms * kSlow;
// Beyond a class's shrunk idle limit: polls and receives end in their own time.
constexpr auto kIdleSlack = 1500ms * kSlow;

Outcome runRow(const Protocol& proto, const Mutation& m) {
    Outcome o;
    o.row = proto.name + "/" + m.name;
    auto fault = [&](const std::string& f) { o.faults.push_back(f); };
    // A length the class must wait out is met sooner by a fast stream.
    // Junk replaces a media port of the device's own too.
    std::unique_ptr<rigs::Rig> rig = proto.make(
        {.flood = m.kind == Hostile::Flood || m.kind == Hostile::Length, .proxyMedia = m.kind == Hostile::JunkAfterStart});
    kit::HostileProxy proxy(rig->devicePort(), m, proto.first);
    IUSParser& p = rig->parser();

    const auto t0 = Clock::now();
    int started = rig->prepare(proxy.port());
    if (started == 1) started = p.StartStream();
    if (Clock::now() - t0 > kWindow) fault("prepare and start took longer than the limits allow");

    size_t maxLeft = 0;
    auto drain = [&] { o.frames += drainHeld(p, &o.faults); };
    const bool junk = m.kind == Hostile::JunkAfterStart;
    const bool expectFrames = m.kind == Hostile::Pass || m.kind == Hostile::EveryByte || m.kind == Hostile::Flood || junk;
    // Junk: once the session plays, the class must give up within its idle limit.
    const auto idleLimit = std::chrono::milliseconds(proto.idleMs * proto.sleepPercent * kSlow / 100) + kIdleSlack;
    Clock::time_point junkSince{};
    while (Clock::now() - t0 < (m.kind == Hostile::Flood ? kFloodWindow : kWindow) ||
           (junkSince != Clock::time_point{} && Clock::now() - junkSince < idleLimit)) {
        const int s = p.GetStatus();
        if (m.kind == Hostile::Flood) {
            // Nobody drains for the first half: what is held stays bounded.
            maxLeft = std::max(maxLeft, static_cast<size_t>(std::max(0, p.GetVideoFrameLeft())));
            if (Clock::now() - t0 > kFloodWindow / 2) drain();
        } else {
            drain();
        }
        if (junk) {
            if (failed(s)) break;
            if (junkSince == Clock::time_point{} && going(s) && o.frames >= 5) {
                proxy.startJunk();
                for (kit::HostileProxy* media : rig->mediaProxies()) media->startJunk();
                junkSince = Clock::now();
            }
        } else if (m.kind != Hostile::Flood && (failed(s) || (going(s) && o.frames >= 5))) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    drain();
    o.status = p.GetStatus();
    o.took = Clock::now() - t0;
    if (m.kind == Hostile::Pass && std::getenv("VOR_HOSTILE_DEBUG")) {  // where the length fields sit
        std::ostringstream h;
        for (uint8_t c : proxy.head()) h << std::hex << (c >> 4) << (c & 15) << ' ';
        std::fprintf(stderr, "%s first bytes: %s\n", proto.name.c_str(), h.str().c_str());
    }

    const auto s0 = Clock::now();
    p.StopStream();
    if (Clock::now() - s0 > kStopLimit) fault("stop took too long");
    drain();

    if (expectFrames && o.frames == 0) fault("no frame came through");
    if ((m.kind == Hostile::Pass || m.kind == Hostile::EveryByte) && !going(o.status)) fault("the session did not play");
    if (junk && junkSince == Clock::time_point{}) fault("the session did not play before the junk");
    if (junk && junkSince != Clock::time_point{} && !failed(o.status))
        fault("still status " + std::to_string(o.status) + " " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(o.took - (junkSince - t0)).count()) +
              " ms into the junk");
    if (!clear(o.status) && started == 1) fault("status " + std::to_string(o.status) + " after the limits passed");
    if (started != 1 && !failed(o.status)) fault("start returned " + std::to_string(started) + " without a failure status");
    if (maxLeft > CFrameList::kMaxQueued) fault("held " + std::to_string(maxLeft) + " frames");
    return o;
}

class HostileInputs : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        vor::SetLogLevel(std::getenv("VOR_HOSTILE_DEBUG") ? vor::LogLevel::Debug : std::getenv("VOR_HOSTILE_INFO") ? vor::LogLevel::Info : vor::LogLevel::Error);
        m_settings = std::make_unique<rigs::Settings>();
    }
    void TearDown() override { m_settings.reset(); }
    std::unique_ptr<rigs::Settings> m_settings;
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
        if (m.kind == Hostile::Unterminated && !proto.text) continue;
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

INSTANTIATE_TEST_SUITE_P(Protocols, HostileInputs, ::testing::ValuesIn(rigs::Protocols()),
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
    bool junk = false;   // after the act, junk on the media link until the end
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
        {"junk-after-start", [](fakes::HzxmNetFake& d) { d.mute = true; }, 25, false, true},
    };
}

p2p::NatConfig natConfig() {
    p2p::NatConfig c;
    c.timeScale = 0.2 * kSlow;  // the client's link timers stretch with the build, as the limits do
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
    auto drain = [&] { frames += drainHeld(p, &faults); };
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
    // Junk: bytes that no message or unit frames (no zero, no mark), 1 KiB every 20 ms.
    kit::Bytes junk(1024);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(0xA0 + (i * 37) % 0x50);
    auto nextJunk = Clock::now();
    while (Clock::now() - t1 < 3s * kSlow) {
        if (row.junk && Clock::now() >= nextJunk) {
            device->sendRaw(2, junk);
            nextJunk += 20ms;
        }
        if (row.flood && Clock::now() - t1 < 800ms) {
            held = std::max(held, static_cast<size_t>(std::max(0, p.GetVideoFrameLeft())));
            std::this_thread::sleep_for(5ms);
            continue;
        }
        drain();
        if (failed(p.GetStatus())) break;
        if (frames >= before + 5 && row.name != "silence" && !row.junk) break;
        std::this_thread::sleep_for(5ms);
    }
    const int status = p.GetStatus();
    if (std::getenv("VOR_HOSTILE_DEBUG"))
        std::fprintf(stderr, "HzxmNet/%s: status %d, %zu frames after, %lld ms\n", row.name.c_str(), status, frames - before,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count()));
    if (row.junk && !failed(status)) faults.push_back("still status " + std::to_string(status) + " in the junk");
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
