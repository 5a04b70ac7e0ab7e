#pragma once
// A TCP proxy on loopback between a protocol class and its fake device that
// rewrites what the device sends: the first length field of the first
// connection the device speaks on set to a given value, that message's text
// made unterminated, every byte its own segment, a close in the middle of the
// message, silence; once asked, every connection's bytes replaced by endless
// junk, or every connection frozen; or every connection's chunks passed
// through a seeded Corrupter.
// Everything the client sends passes as is. Each direction of each connection
// has its own thread, so a direction that backs up holds up nothing else.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "Corrupter.h"

namespace kit {

enum class Hostile { Pass, Length, Unterminated, EveryByte, CloseMid, Silence, Flood, JunkAfterStart };

struct Mutation {
    Hostile kind = Hostile::Pass;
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

class HostileProxy {
public:
    static constexpr uint64_t kEveryByte = 1024;
    // The byte-by-byte start gives way to whole chunks after this long: on a
    // loaded machine each short pause stretches to milliseconds, and a start
    // that dribbles for seconds would meet the class's idle limit instead.
    static constexpr std::chrono::milliseconds kEveryByteBudget{400};

    HostileProxy(uint16_t upstream, Mutation m, FirstMessage first);
    ~HostileProxy();
    HostileProxy(const HostileProxy&) = delete;
    HostileProxy& operator=(const HostileProxy&) = delete;

    uint16_t port() const { return m_port; }
    // Where connections made from now on go (a proxy may stand before its device,
    // to be named in the device's own configuration).
    void setUpstream(uint16_t port) { m_upstream = port; }
    // The first device bytes of the first connection, as the device sent them.
    std::vector<uint8_t> head() const;

    // From now on the device's bytes are dropped and every connection gets junk
    // that no protocol frames (bytes 0xA0..0xEF: no zero, no mark, every length
    // read from it far too large) at about 50 KB/s, for as long as it is open.
    void startJunk();
    // From now on every connection's device chunks go through a Corrupter of
    // its own (seeded by seed and the connection's number).
    void corrupt(double rate, uint64_t seed);
    // What the corrupters did so far, by action.
    std::vector<uint64_t> corruptions() const;
    // From now on the device is gone without a word, as a device that hangs or
    // loses its cable mid-stream: no byte passes either way on any connection,
    // none is closed (no FIN, no RST), and new connections wait in the listen
    // queue unaccepted. Until the proxy is destroyed.
    void freeze();
    // From now on the device answers nothing and takes everything, as a device
    // whose service hangs while its system still reads: what it sends is
    // dropped, what the client sends is taken and goes nowhere, new connections
    // are accepted and go nowhere; none is closed.
    void mute();
    // Connections accepted and client bytes taken since mute(), in one count:
    // the sign that a client waits on it (for an answer, or for a device that
    // speaks first).
    uint64_t takenMuted() const { return m_takenMuted.load(); }

    // Device bytes passed on to the client, and when the last of them went.
    uint64_t bytesToClient() const { return m_bytesToClient.load(); }
    std::chrono::steady_clock::time_point lastToClient() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastToClient.load()));
    }

private:
    struct Pair {
        int client = -1, device = -1;
        size_t index = 0;
        uint64_t pos = 0;     // device bytes handled so far
        uint64_t length = 0;  // the first message's original length field
        bool haveLength = false;
        std::chrono::steady_clock::time_point everyByteSince{};
        std::unique_ptr<Corrupter> corrupter;
        std::mutex sending;   // the junk thread and the device's direction
        std::thread up, down;
    };

    ssize_t receive(int fd, uint8_t* b, size_t n);
    bool forward(Pair& p, const uint8_t* b, size_t n);
    void upLoop(Pair& p);
    void downLoop(Pair& p);
    bool fromDevice(Pair& p, bool first, uint8_t* b, size_t n);
    void acceptLoop();
    void junkLoop();

    std::atomic<uint16_t> m_upstream;
    Mutation m_m;
    FirstMessage m_first;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_claimed{false};  // a connection took the mutation
    std::atomic<bool> m_junk{false};
    std::atomic<bool> m_corrupting{false};
    std::atomic<bool> m_frozen{false};
    std::atomic<bool> m_muted{false};
    std::atomic<uint64_t> m_takenMuted{0};
    double m_rate = 0;
    uint64_t m_seed = 0;
    std::atomic<uint64_t> m_bytesToClient{0};
    std::atomic<int64_t> m_lastToClient{0};
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Pair>> m_pairs;
    std::vector<uint8_t> m_head;
    std::thread m_accept;
    std::thread m_junkThread;
};

// A device that never accepts: a listener whose accept queue is full, so a
// connect to it is neither accepted nor refused (its SYNs go unanswered) until
// the connecting side gives up.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;  // the connections that fill the queue
};

}  // namespace kit
