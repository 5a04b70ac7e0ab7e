// The fake DVRIP device and the serial-lookup fake, driven over raw sockets with
// hand-built requests, read back byte by byte against the wire tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "tests/fakes/DvripFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using fakes::DvripFake;
using fakes::DvripFakeConfig;
using fakes::FakeOptions;
using kit::Bytes;
using kit::ByteWriter;
using Clock = std::chrono::steady_clock;

// ---- a raw client ----------------------------------------------------------

struct Msg {
    // Defaults matter only to an empty Msg, since read() fills every field from the 20-byte
    // header. The tests expect 0xFF here and 1 in version, while Request() sends version 0, so the
    // two directions differ in that byte.
    uint8_t mark = 0;
    uint8_t version = 0;
    int32_t session = 0;
    uint16_t id = 0;
    Bytes payload;
    // Turns the body into a string unchanged, with its final line feed, which is why the expected
    // replies below end in \n.
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// One blocking TCP connection to a fake on loopback. Received bytes gather in m_buf. read() cuts
// whole messages off its front, while pull() and buffered() show the raw bytes to tests that care
// about how they came. The object owns its socket, so copying is disabled; a copy would close the
// same descriptor twice.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        // A fatal assertion cannot be used in a constructor, so a failed connect is only recorded
        // as a test failure and the object lives on with an unconnected socket. The sends and
        // reads that follow then fail as well.
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends the bytes in the pieces the policy gives for this size. MSG_NOSIGNAL turns a write to
    // a closed peer into a failed assertion instead of a SIGPIPE that would end the test program.
    // The assertion returns from this method only; the calling test carries on.
    void send(const Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole()) {
        size_t at = 0;
        for (size_t k : split.lengths(b.size())) {
            ASSERT_EQ(static_cast<ssize_t>(k), ::send(m_fd, b.data() + at, k, MSG_NOSIGNAL));
            at += k;
            // The pause gives the peer time to read one piece before the next arrives. Without it
            // the pieces would tend to merge and the split would test nothing.
            if (split.kind != kit::SplitPolicy::Kind::Whole) std::this_thread::sleep_for(1ms);
        }
    }
    // Appends whatever arrives within the timeout; false when the peer closed.
    bool pull(std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout, and also a failed poll, counts as still open. Callers therefore learn nothing
        // about new data from a true result and have to look at the buffer.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
        uint8_t buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result is an error such as a reset; both are
        // reported as closed.
        if (n <= 0) return false;
        m_buf.insert(m_buf.end(), buf, buf + n);
        // Keeps the size of the latest recv alone. When it equals 20 plus a reply's payload, the
        // reply came whole and nothing was read along with it.
        m_lastRead = static_cast<size_t>(n);
        return true;
    }
    // Returns the next whole message, or nullopt both on a timeout and on a close, so a test that
    // must tell these apart uses waitClosed() or pull(). An incomplete message stays in the buffer
    // for the next call.
    std::optional<Msg> read(std::chrono::milliseconds timeout = kit::kWaitLimit) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The buffer is examined before the clock, so a message that already arrived is
            // returned even when no time is left. The little-endian length at offset 16 excludes
            // the header: a 2-byte body gives n = 2 and a message of 22 bytes. Bytes beyond it
            // belong to the next message and are kept.
            if (m_buf.size() >= 20) {
                kit::ByteReader r(m_buf);
                const size_t n = r.le32(16);
                if (m_buf.size() >= 20 + n) {
                    Msg m{r.u8(0), r.u8(1), static_cast<int32_t>(r.le32(4)), r.le16(14), r.slice(20, n)};
                    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<ptrdiff_t>(20 + n));
                    return m;
                }
            }
            // The cast drops fractions, so less than a millisecond left counts as expired. This
            // keeps the loop from spinning on polls with a zero timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !pull(left)) return std::nullopt;
        }
    }
    // True when the peer closes within the timeout (bytes still arriving are read and dropped).
    bool waitClosed(std::chrono::milliseconds timeout = kit::kWaitLimit) {
        const auto deadline = Clock::now() + timeout;
        // Short slices let the loop notice the close soon after it happens, while a peer that
        // keeps streaming cannot hold it past the deadline by more than about one slice.
        while (Clock::now() < deadline) {
            if (!pull(10ms)) return true;
            m_buf.clear();
        }
        return false;
    }
    // Shuts the sending side (FIN), as a client ending its connection does.
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Shuts the sending side and waits until the device's system has taken the
    // close (acknowledged it: this side is then in FIN_WAIT2, or later).
    bool shutdownTaken() {
        shutdownWrite();
        // The acknowledgement comes from the peer's kernel, not from the fake's own code. It
        // proves that the close is there to be found before anything the test sends next, but not
        // that the fake has already read it.
        return kit::waitFor([&] {
            tcp_info info{};
            socklen_t n = sizeof info;
            return ::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 && info.tcpi_state != TCP_ESTABLISHED &&
                   info.tcpi_state != TCP_FIN_WAIT1;
        });
    }
    // The bytes and the close in one segment: the device reads them together.
    void sendAndShutdown(const Bytes& b) {
        // TCP_CORK holds back a segment that is not full, and the shutdown then releases it
        // together with the FIN. Without the cork the bytes would leave at once, and the fake
        // could read the request before the close was there.
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        ASSERT_EQ(static_cast<ssize_t>(b.size()), ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL));
        shutdownWrite();
    }
    const Bytes& buffered() const { return m_buf; }
    size_t lastRead() const { return m_lastRead; }
    void clear() { m_buf.clear(); }

private:
    int m_fd = -1;
    Bytes m_buf;
    size_t m_lastRead = 0;
};

// Builds one message: mark, version and two zeros, the session at offset 4, the id at 14, the body
// length at 16 and the body at 20. The length is taken from the string as given and nothing is
// appended, so a body has to bring its own final line feed.
Bytes Request(uint16_t id, int32_t session, const std::string& body) {
    return ByteWriter()
        .u8(0xFF).u8(0).u8(0).u8(0)
        .le32(static_cast<uint32_t>(session))
        .le32(0)
        .u8(0).u8(0)
        .le16(id)
        .le32(static_cast<uint32_t>(body.size()))
        .text(body);
}

// The digest goes in as it is, with no hashing here, so a test passes the finished 8-character
// text for its password. Neither argument is escaped; a quote in one would break the JSON.
std::string LoginBody(const std::string& user, const std::string& digest) {
    return "{ \"EncryptType\" : \"MD5\", \"LoginType\" : \"DVRIP-Mobile\", \"PassWord\" : \"" + digest +
           "\", \"UserName\" : \"" + user + "\" }\n";
}

// The start goes out on the command connection as 1410, the claim below on the media connection as
// 1413. The bodies differ only in the action. Both name session 0x3, so they fit a fake that gives
// out session 3, as it does here when the config leaves the id alone.
const std::string kMonitorStart =
    "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Start\", \"Parameter\" : { \"Channel\" : 0, "
    "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Main\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : \"0x3\" }\n";
const std::string kMonitorClaim =
    "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Claim\", \"Parameter\" : { \"Channel\" : 0, "
    "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Main\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : \"0x3\" }\n";

// The same body serves the claim (1424, on the media connection) and the controls (1420, on the
// command connection); only the action word changes.
std::string PlayBackBody(const std::string& action) {
    return "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"Action\" : \"" + action +
           "\", \"EndTime\" : \"2013-05-01 10:59:59\", \"Parameter\" : { \"FileName\" : \"rec001\", \"PlayMode\" : "
           "\"ByName\", \"TransMode\" : \"TCP\", \"Value\" : 0 }, \"StartTime\" : \"2013-05-01 10:00:00\" }, "
           "\"SessionID\" : \"0x3\" }\n";
}

// Gives the full path that a fake's streamPath needs. kit::ReadFixture takes the bare name of the
// same files instead.
std::string Fixture(const std::string& name) { return std::string(VOR_FIXTURE_DIR) + "/" + name; }

// Logs in on a new command connection; the reply must be accepted.
void Login(RawClient& c, const std::string& digest = "LkM7s2Ht") {
    // The default digest belongs to the password "abc", so a fake used with it has to be set to
    // that password or not check digests. A failed assertion below leaves only this function; the
    // caller goes on without a login.
    c.send(Request(1000, 0, LoginBody("admin", digest)));
    auto m = c.read();
    ASSERT_TRUE(m);
    ASSERT_EQ(1001, m->id);
    ASSERT_NE(std::string::npos, m->text().find("\"Ret\" : 100,"));
}

// ---- media units, read by the unit table ------------------------------------

struct Unit {
    uint8_t kind = 0;
    // Set for kinds 0xFC and 0xFE alone, whose 16-byte header carries a time; it stays 0 for the
    // others. Pack() builds values of the same layout.
    uint32_t packedTime = 0;
    Bytes payload;
};

// Cuts complete units off the front of the unit stream; false on a malformed one.
bool CutUnits(Bytes& stream, std::vector<Unit>& out) {
    // Counts the bytes of the units cut so far. They are erased once at the end, not unit by unit.
    // On a malformed unit the function returns before that, so the stream still holds units that
    // were already appended to out; a caller should stop there and not call again.
    size_t at = 0;
    for (;;) {
        kit::ByteReader r(stream.data() + at, stream.size() - at);
        // Eight bytes is the shortest unit header, so the reads up to offset 7 below are within
        // bounds.
        if (r.size() < 8) break;
        if (r.u8(0) != 0 || r.u8(1) != 0 || r.u8(2) != 1) return false;
        Unit u;
        u.kind = r.u8(3);
        size_t header = 0, n = 0;
        switch (u.kind) {
        // The header's size and the place of the length depend on the kind: 0xFA has a 16-bit
        // length at offset 6, 0xFD a 32-bit one at 4, and 0xFC and 0xFE a 32-bit one at 12, behind
        // the time at 8.
        case 0xFA: header = 8; n = r.le16(6); break;
        case 0xFD: header = 8; n = r.le32(4); break;
        case 0xFC:
        case 0xFE:
            // A plain break would leave only the switch, with header and n still 0. The code below
            // would then append an empty unit, advance by nothing and loop for ever.
            if (r.size() < 16) goto done;
            header = 16;
            n = r.le32(12);
            u.packedTime = r.le32(8);
            break;
        default: return false;
        }
        // The unit's payload is not all here yet, so the unit stays in the stream for the next
        // call. An audio unit with 320 bytes of payload needs 328 bytes; with 300 of them present
        // nothing is cut.
        if (r.size() < header + n) break;
        u.payload = r.slice(header, n);
        out.push_back(std::move(u));
        at += header + n;
    }
done:
    stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(at));
    return true;
}

// Reads media messages, checking their headers, until the predicate on the units holds.
struct MediaReader {
    MediaReader(RawClient& c, uint16_t messageId, int32_t sessionId, size_t maxPayload)
        : client(c), id(messageId), session(sessionId), payloadSize(maxPayload) {}
    // Held by reference, so the client has to outlive the reader. Reading from it elsewhere in
    // between takes messages away from the unit stream.
    RawClient& client;
    uint16_t id;
    int32_t session;
    size_t payloadSize;
    // Holds the tail of a unit that later messages will complete. When it is empty, the messages
    // read so far end exactly on a unit boundary.
    Bytes stream;
    std::vector<Unit> units;
    std::vector<size_t> payloadLengths;

    // Tests the predicate before each read, so it returns at once if the units already satisfy it.
    // Units pile up over successive calls, hence counts are totals since the reader was made. One
    // message can complete several units and overshoot the target, which is why many callers
    // compare with >=.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kit::kWaitLimit) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            auto m = client.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!m) return false;
            // A wrong header field is recorded as a failure, but the payload is still used, so one
            // bad message does not hide what follows.
            EXPECT_EQ(0xFF, m->mark);
            EXPECT_EQ(1, m->version);
            EXPECT_EQ(id, m->id);
            EXPECT_EQ(session, m->session);
            EXPECT_LE(m->payload.size(), payloadSize);
            payloadLengths.push_back(m->payload.size());
            stream.insert(stream.end(), m->payload.begin(), m->payload.end());
            if (!CutUnits(stream, units)) {
                ADD_FAILURE() << "malformed unit stream";
                return false;
            }
        }
        return true;
    }
    size_t count(uint8_t kind) const {
        return static_cast<size_t>(std::count_if(units.begin(), units.end(), [&](const Unit& u) { return u.kind == kind; }));
    }
    size_t videoCount() const { return count(0xFC) + count(0xFD); }
};

// Packs a date and time into 32 bits: six for the year since 2000, four for the month, five each
// for day and hour, six each for minute and second. 2013-05-01 11:00:01 is 13<<26 | 5<<22 | 1<<17
// | 11<<12 | 0<<6 | 1 = 893562881. The year has to lie between 2000 and 2063 to fit.
uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
    return uint32_t(y - 2000) << 26 | uint32_t(mo) << 22 | uint32_t(d) << 17 | uint32_t(h) << 12 | uint32_t(mi) << 6 |
           uint32_t(s);
}

// Expects a 4-byte start code, so byte 4 is the NAL header and its low five bits are the type:
// 0x67 gives 7. A payload too short to hold one gives -1, which matches no expected type.
int NalType(const Bytes& au) { return au.size() > 4 ? au[4] & 0x1F : -1; }

// Sets up a logged-in command connection and a claimed media connection; the
// live stream starts with the returned start request's reply.
struct LiveSession {
    RawClient cmd;
    RawClient media;
    explicit LiveSession(uint16_t port) : cmd(port), media(port) {}
    void start() {
        // The order matters: the claim needs the session from the login, and the fake flags a
        // start that no claimed media connection came before. The numbers are fixed to session 3.
        // An assertion that fails here returns from start() only, so the test continues and fails
        // at its first media read.
        Login(cmd);
        media.send(Request(1413, 3, kMonitorClaim));
        auto claim = media.read();
        ASSERT_TRUE(claim);
        ASSERT_EQ(1414, claim->id);
        cmd.send(Request(1410, 3, kMonitorStart));
        auto started = cmd.read();
        ASSERT_TRUE(started);
        ASSERT_EQ(1411, started->id);
    }
};

// ---- login --------------------------------------------------------------------

struct LoginCase {
    const char* name;
    std::string password;      // the fake's
    std::string user;          // sent
    std::string digest;        // sent
    bool checkDigest;
    int loginResult;           // configured
    // Where the fake cuts its login reply in two. The row with 25 puts the cut five bytes into the
    // body, just past the 20-byte header, so the client has the length but not yet the text.
    size_t replySplitAt;
    kit::SplitPolicy requestSplit;
    int expectRet;
};

TEST(DvripFakeLogin, AnswersByUserAndDigest) {
    // With the configured result at 100, a wrong user or digest turns the answer into 203. Any
    // other configured result wins over that check: 106 comes back with the right digest, and 205
    // with a wrong one. The last two rows change only how the request is cut and have to give the
    // ordinary answer.
    const std::vector<LoginCase> cases = {
        {"digest of abc", "abc", "admin", "LkM7s2Ht", true, 100, 0, kit::SplitPolicy::Whole(), 100},
        {"digest of empty password", "", "admin", "tlJwpbo6", true, 100, 0, kit::SplitPolicy::Whole(), 100},
        {"wrong digest", "abc", "admin", "LkM7s2Hu", true, 100, 0, kit::SplitPolicy::Whole(), 203},
        {"empty password, digest of abc", "", "admin", "LkM7s2Ht", true, 100, 0, kit::SplitPolicy::Whole(), 203},
        {"wrong user", "abc", "root", "LkM7s2Ht", true, 100, 0, kit::SplitPolicy::Whole(), 203},
        {"digest not checked", "abc", "admin", "whatever", false, 100, 0, kit::SplitPolicy::Whole(), 100},
        {"configured refusal", "abc", "admin", "LkM7s2Ht", true, 106, 0, kit::SplitPolicy::Whole(), 106},
        {"configured refusal, wrong digest", "abc", "admin", "nope", true, 205, 0, kit::SplitPolicy::Whole(), 205},
        {"request byte by byte, reply in two", "abc", "admin", "LkM7s2Ht", true, 100, 25, kit::SplitPolicy::SingleBytes(), 100},
        {"request in random pieces", "abc", "admin", "LkM7s2Ht", true, 100, 0, kit::SplitPolicy::Random(5, 9), 100},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOptions o;
        o.password = c.password;
        DvripFakeConfig cfg;
        // Not the id the other tests use, so the reply must take it from the config. It is
        // expected twice: as a number in the header and as eight hex digits in the text.
        cfg.sessionId = 0x1234;
        cfg.aliveIntervalSeconds = 21;
        cfg.channels = 8;
        cfg.checkDigest = c.checkDigest;
        cfg.loginResult = c.loginResult;
        cfg.loginReplySplitAt = c.replySplitAt;
        DvripFake fake(o, cfg);
        RawClient client(fake.port());
        const std::string body = LoginBody(c.user, c.digest);
        client.send(Request(1000, 0, body), c.requestSplit);
        auto m = client.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(0xFF, m->mark);
        EXPECT_EQ(1, m->version);
        EXPECT_EQ(1001, m->id);
        EXPECT_EQ(0x1234, m->session);
        // Compared as exact text, so spacing, key order and the space inside "DeviceType " are all
        // part of the check.
        EXPECT_EQ("{ \"AliveInterval\" : 21, \"ChannelNum\" : 8, \"DeviceType \" : \"DVR\", \"ExtraChannel\" : 0, \"Ret\" : " +
                      std::to_string(c.expectRet) + ", \"SessionID\" : \"0x00001234\" }\n",
                  m->text());
        // Refused logins count too: the rows that expect 203 or 106 also expect one here.
        EXPECT_EQ(1, fake.logins());
        const auto logged = fake.requests(1000);
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ(body, logged[0].body);
        EXPECT_EQ(0, logged[0].sessionId);
        EXPECT_EQ(0, logged[0].connection);
    }
}

TEST(DvripFakeLogin, SilentWhenTold) {
    FakeOptions o;
    o.password = "abc";
    DvripFakeConfig cfg;
    cfg.answerLogin = false;
    DvripFake fake(o, cfg);
    RawClient client(fake.port());
    client.send(Request(1000, 0, LoginBody("admin", "LkM7s2Ht")));
    // Waiting until the fake has logged the request shows that the silence below is a choice, not
    // a request still on its way.
    EXPECT_TRUE(fake.waitRequests(1000, 1));
    EXPECT_FALSE(client.read(200ms));
}

// ---- command connection -------------------------------------------------------

TEST(DvripFakeCommand, KeepAliveAlarmAndRecordSearch) {
    FakeOptions o;
    o.password = "abc";
    DvripFake fake(o);
    // Connects first and so becomes connection 0, which makes the accepted client connection 1 in
    // the request log. It stays open to show that alarms go to logged-in connections only.
    RawClient refused(fake.port());
    refused.send(Request(1000, 0, LoginBody("admin", "bad")));
    ASSERT_TRUE(refused.read());
    RawClient cmd(fake.port());
    Login(cmd);

    cmd.send(Request(1006, 3, "{ \"Name\" : \"KeepAlive\", \"session_id\" : \"0x00000003\" }\n"));
    auto ka = cmd.read();
    ASSERT_TRUE(ka);
    EXPECT_EQ(1007, ka->id);
    EXPECT_EQ("{ \"Name\" : \"KeepAlive\", \"Ret\" : 100, \"SessionID\" : \"0x00000003\" }\n", ka->text());
    EXPECT_EQ(1, fake.keepAlives());
    ASSERT_EQ(1u, fake.requests(1006).size());
    EXPECT_EQ(3, fake.requests(1006)[0].sessionId);
    EXPECT_EQ(1, fake.requests(1006)[0].connection);

    fake.sendAlarm(2, "VideoMotion", "2013-05-20 13:10:08");
    auto alarm = cmd.read();
    ASSERT_TRUE(alarm);
    EXPECT_EQ(1504, alarm->id);
    EXPECT_EQ(3, alarm->session);
    EXPECT_EQ("{ \"AlarmInfo\" : { \"Channel\" : 2, \"Event\" : \"VideoMotion\", \"StartTime\" : \"2013-05-20 13:10:08\", "
              "\"Status\" : \"Start\" }, \"Name\" : \"AlarmInfo\", \"SessionID\" : \"0x00000003\" }\n",
              alarm->text());
    EXPECT_FALSE(refused.read(100ms)) << "no alarms for a refused login";

    const std::string query =
        "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : { \"BeginTime\" : \"2013-05-01 00:00:00\", \"Channel\" : 0, "
        "\"DriverTypeMask\" : \"0x0000FFFF\", \"EndTime\" : \"2013-05-01 23:59:59\", \"Event\" : \"*\", \"Type\" : "
        "\"h264\" }, \"SessionID\" : \"0x3\" }\n";
    // With no file entries configured the answer is 119 and has no list at all, not an empty one.
    cmd.send(Request(1440, 3, query));
    auto none = cmd.read();
    ASSERT_TRUE(none);
    EXPECT_EQ(1441, none->id);
    EXPECT_EQ("{ \"Name\" : \"OPFileQuery\", \"Ret\" : 119, \"SessionID\" : \"0x00000003\" }\n", none->text());

    // Changed on the running fake, so the next query has to see it. The entries appear in the
    // reply as written, joined by commas, and the result becomes 100.
    fake.config().fileEntries = {"{ \"BeginTime\" : \"a\" }", "{ \"BeginTime\" : \"b\" }"};
    cmd.send(Request(1440, 3, query));
    auto two = cmd.read();
    ASSERT_TRUE(two);
    EXPECT_EQ("{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ { \"BeginTime\" : \"a\" }, { \"BeginTime\" : \"b\" } ], "
              "\"Ret\" : 100, \"SessionID\" : \"0x00000003\" }\n",
              two->text());
}

TEST(DvripFakeCommand, BrokenFramingDropsTheConnection) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The 13 zeros after the mark bring the id to offset 14. The first row announces 2<<20 =
    // 2097152 bytes but sends 64, so the fake has to drop the connection on the length alone,
    // without waiting for the payload. The second is a well-formed message except for its first
    // byte.
    const std::vector<Case> cases = {
        {"payload over 1 MiB", ByteWriter().u8(0xFF).zeros(13).le16(1000).le32(2u << 20).zeros(64)},
        {"no header mark", ByteWriter().u8(0x00).zeros(13).le16(1000).le32(2).text("{}")},
    };
    FakeOptions o;
    o.password = "abc";
    DvripFake fake(o);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(fake.port());
        client.send(c.bytes);
        EXPECT_TRUE(client.waitClosed());
    }
    RawClient after(fake.port());
    Login(after);  // the device goes on serving others
}

// ---- live media -------------------------------------------------------------

struct StreamCase {
    const char* fixture;
    size_t units;
    size_t iFrames;
    int firstNalOfI;
    int firstNalOfP;
};

TEST(DvripFakeLive, UnitsGiveBackTheFixture) {
    // NAL type 7 is a sequence parameter set, 1 a slice of a non-IDR picture and 9 an access unit
    // delimiter. In the fixture with delimiters each picture opens with one, so I- and P-frames
    // both start with 9 there.
    const std::vector<StreamCase> cases = {
        {"h264-cif.h264", 12, 1, 7, 1},
        {"h264-cif-aud.h264", 12, 1, 9, 9},
        {"h264-resize.h264", 12, 2, 7, 1},
    };
    const Bytes alaw = kit::ReadFixture("tone-440.alaw");
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        FakeOptions o;
        o.password = "abc";
        DvripFakeConfig cfg;
        cfg.streamPath = Fixture(c.fixture);
        cfg.framesPerSecond = 0;
        // A small payload limit makes units run across message borders, and the random segment
        // split cuts the messages again on the wire. The reader has to undo both before it sees a
        // unit.
        cfg.mediaPayloadSize = 1000;
        cfg.segmentSplit = kit::SplitPolicy::Random(3, 300);
        cfg.otherUnits = true;
        DvripFake fake(o, cfg);
        LiveSession s(fake.port());

        // The claim's answer comes alone: nothing follows it until the start request.
        s.cmd.send(Request(1000, 0, LoginBody("admin", "LkM7s2Ht")));
        ASSERT_TRUE(s.cmd.read());
        s.media.send(Request(1413, 3, kMonitorClaim));
        auto claim = s.media.read();
        ASSERT_TRUE(claim);
        EXPECT_EQ(1414, claim->id);
        // The last recv held this reply and nothing more, so no media was sent along with it. The
        // pull that follows then watches 150 ms for anything late.
        EXPECT_EQ(20 + claim->payload.size(), s.media.lastRead());
        s.media.pull(150ms);
        EXPECT_TRUE(s.media.buffered().empty());
        EXPECT_EQ(1u, fake.requests(1413).size());

        s.cmd.send(Request(1410, 3, kMonitorStart));
        auto started = s.cmd.read();
        ASSERT_TRUE(started);
        EXPECT_EQ(1411, started->id);
        EXPECT_EQ("{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x00000003\" }\n", started->text());

        MediaReader r(s.media, 1412, 3, 1000);
        // Waits for the audio count as well, because the last audio unit comes after the last
        // video unit and could arrive in a later message.
        ASSERT_TRUE(r.readUntil([&] { return r.videoCount() == c.units && r.count(0xFA) == c.units; }));
        EXPECT_FALSE(s.media.read(100ms)) << "the stream ends with the fixture";
        EXPECT_TRUE(r.stream.empty());

        Bytes video;
        size_t audioAt = 0;
        for (size_t i = 0; i < r.units.size(); ++i) {
            const Unit& u = r.units[i];
            if (u.kind == 0xFC || u.kind == 0xFD) {
                video.insert(video.end(), u.payload.begin(), u.payload.end());
                EXPECT_EQ(u.kind == 0xFC ? c.firstNalOfI : c.firstNalOfP, NalType(u.payload)) << "unit " << i;
                ASSERT_LT(i + 1, r.units.size());
                EXPECT_EQ(0xFA, r.units[i + 1].kind) << "audio follows every video unit";
            } else if (u.kind == 0xFE) {
                ASSERT_LT(i + 1, r.units.size());
                EXPECT_EQ(0xFC, r.units[i + 1].kind) << "an other unit comes before each I-frame";
            } else {
                ASSERT_EQ(320u, u.payload.size());
                // audioAt runs on across units, so the second unit has to begin with sample 320 of
                // the tone. The modulo starts the file again when it runs out.
                for (size_t k = 0; k < 320; ++k, ++audioAt)
                    ASSERT_EQ(alaw[audioAt % alaw.size()], u.payload[k]) << "audio sample " << audioAt;
            }
        }
        // The video payloads joined together have to equal the file byte for byte, so no picture
        // is lost, repeated or altered, whatever the cutting.
        EXPECT_EQ(kit::ReadFixture(c.fixture), video);
        EXPECT_EQ(c.iFrames, r.count(0xFC));
        EXPECT_EQ(c.iFrames, r.count(0xFE));
        // Only the last message may be shorter than the limit; units are packed without regard to
        // their borders. Writing i + 1 < size() avoids the underflow that size() - 1 would have on
        // an empty list.
        for (size_t i = 0; i + 1 < r.payloadLengths.size(); ++i)
            EXPECT_EQ(1000u, r.payloadLengths[i]) << "message " << i << " of the cut unit stream";
        EXPECT_EQ(c.units, fake.videoUnitsSent());
        EXPECT_EQ(c.units, fake.audioUnitsSent());
        EXPECT_EQ(c.units, fake.videoSendTimes().size());
    }
}

struct TimeCase {
    const char* name;
    const char* fixture;
    double fps;
    int start[6];
    std::vector<uint32_t> expected;  // the first I-frames' packed times
};

TEST(DvripFakeLive, DateTimesAdvanceByWholeSeconds) {
    // A stamp moves on by the whole seconds of the pictures between two I-frames, but by at least
    // one. Twelve pictures at 4 per second give 3 s: 10:59:58, 11:00:01, 11:00:04. Six give 1.5 s,
    // cut to 1 each time; the halves are not carried over, or the third stamp would be 10:00:03.
    // Six at 25 per second are 0.24 s, raised to 1.
    const std::vector<TimeCase> cases = {
        {"at least a second, across new year", "h264-resize.h264", 25, {2013, 12, 31, 23, 59, 59},
         {Pack(2013, 12, 31, 23, 59, 59), Pack(2014, 1, 1, 0, 0, 0), Pack(2014, 1, 1, 0, 0, 1)}},
        {"across a leap day's midnight", "h264-resize.h264", 25, {2012, 2, 28, 23, 59, 59},
         {Pack(2012, 2, 28, 23, 59, 59), Pack(2012, 2, 29, 0, 0, 0)}},
        {"twelve frames at 4 per second", "h264-cif.h264", 4, {2013, 5, 1, 10, 59, 58},
         {Pack(2013, 5, 1, 10, 59, 58), Pack(2013, 5, 1, 11, 0, 1), Pack(2013, 5, 1, 11, 0, 4)}},
        {"six frames at 4 per second rounds down", "h264-resize.h264", 4, {2013, 5, 1, 10, 0, 0},
         {Pack(2013, 5, 1, 10, 0, 0), Pack(2013, 5, 1, 10, 0, 1), Pack(2013, 5, 1, 10, 0, 2)}},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOptions o;
        o.password = "abc";
        DvripFakeConfig cfg;
        cfg.streamPath = Fixture(c.fixture);
        // The fixtures hold one or two I-frames and a row expects up to three, so the file has to
        // repeat.
        cfg.loop = true;
        cfg.framesPerSecond = c.fps;        // the time base of the stamps
        cfg.bitsPerSecond = 20'000'000;     // pacing
        cfg.audio = false;
        std::tie(cfg.startYear, cfg.startMonth, cfg.startDay) = std::tuple(c.start[0], c.start[1], c.start[2]);
        std::tie(cfg.startHour, cfg.startMinute, cfg.startSecond) = std::tuple(c.start[3], c.start[4], c.start[5]);
        DvripFake fake(o, cfg);
        LiveSession s(fake.port());
        s.start();
        MediaReader r(s.media, 1412, 3, cfg.mediaPayloadSize);
        ASSERT_TRUE(r.readUntil([&] { return r.count(0xFC) >= c.expected.size(); }));
        std::vector<uint32_t> got;
        for (const Unit& u : r.units)
            if (u.kind == 0xFC && got.size() < c.expected.size()) got.push_back(u.packedTime);
        EXPECT_EQ(c.expected, got);
    }
}

TEST(DvripFakeLive, PacesPausesAndDrops) {
    FakeOptions o;
    o.password = "abc";
    DvripFakeConfig cfg;
    cfg.streamPath = Fixture("h264-cif.h264");
    cfg.loop = true;
    cfg.framesPerSecond = 50;
    cfg.segmentSplit = kit::SplitPolicy::AtOffset(7);
    DvripFake fake(o, cfg);
    LiveSession s(fake.port());
    s.start();
    MediaReader r(s.media, 1412, 3, cfg.mediaPayloadSize);
    ASSERT_TRUE(r.readUntil([&] { return r.videoCount() >= 15; }));
    const auto times = fake.videoSendTimes();
    ASSERT_GE(times.size(), 15u);
    // Paced, not sent in a burst: fifteen units span at least thirteen intervals (the
    // first send may come late on a loaded machine, which only shortens the span).
    EXPECT_GE(times[14] - times[0], 13 * 20ms);

    fake.pauseStream();
    // Taken after the pause, as the number the client must reach and the fake must not pass. The
    // reader has to arrive at exactly this count with no partial unit left, and 200 ms later the
    // fake's counter has to be the same.
    const uint64_t sent = fake.videoUnitsSent();
    ASSERT_TRUE(r.readUntil([&] { return r.videoCount() == sent && r.stream.empty(); }))
        << "whatever went out before the pause is whole";
    EXPECT_FALSE(s.media.read(200ms));
    EXPECT_EQ(sent, fake.videoUnitsSent());

    fake.resumeStream();
    ASSERT_TRUE(r.readUntil([&] { return r.videoCount() >= sent + 5; }));
    EXPECT_EQ(r.videoCount(), r.count(0xFA));

    fake.dropConnections();
    EXPECT_TRUE(s.cmd.waitClosed());
    EXPECT_TRUE(s.media.waitClosed());
}

TEST(DvripFakeLive, RefusedStartSendsNoMedia) {
    FakeOptions o;
    o.password = "abc";
    DvripFakeConfig cfg;
    cfg.streamPath = Fixture("h264-cif.h264");
    // Refuses the start alone. The login and the claim still succeed, so the missing media can
    // only come from the refused start.
    cfg.monitorResult = 107;
    DvripFake fake(o, cfg);
    RawClient cmd(fake.port());
    Login(cmd);
    RawClient media(fake.port());
    media.send(Request(1413, 3, kMonitorClaim));
    ASSERT_TRUE(media.read());
    cmd.send(Request(1410, 3, kMonitorStart));
    auto reply = cmd.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ("{ \"Name\" : \"\", \"Ret\" : 107, \"SessionID\" : \"0x00000003\" }\n", reply->text());
    EXPECT_FALSE(media.read(200ms));
    EXPECT_EQ(0u, fake.videoUnitsSent());
}

// ---- playback -------------------------------------------------------------

TEST(DvripFakePlayback, ClaimStartPauseContinueStop) {
    FakeOptions o;
    o.password = "abc";
    DvripFakeConfig cfg;
    cfg.streamPath = Fixture("h264-cif.h264");
    cfg.loop = true;
    cfg.framesPerSecond = 50;
    DvripFake fake(o, cfg);
    RawClient cmd(fake.port());
    Login(cmd);
    RawClient media(fake.port());
    // Playback mirrors live viewing with its own ids: claim 1424 answered by 1425, controls 1420
    // answered by 1421, and media in 1422 instead of 1412.
    media.send(Request(1424, 3, PlayBackBody("Claim")));
    auto claim = media.read();
    ASSERT_TRUE(claim);
    EXPECT_EQ(1425, claim->id);
    EXPECT_EQ(20 + claim->payload.size(), media.lastRead());

    cmd.send(Request(1420, 3, PlayBackBody("Start")));
    auto started = cmd.read();
    ASSERT_TRUE(started);
    EXPECT_EQ(1421, started->id);
    MediaReader r(media, 1422, 3, cfg.mediaPayloadSize);
    ASSERT_TRUE(r.readUntil([&] { return r.videoCount() >= 3; }));

    // At 50 frames per second a running stream never stays still for 150 ms.
    auto quiet = [&](const char* what) {
        // A logged request does not prove that the stream has stopped yet, so this looks again
        // until two counts taken 150 ms apart agree. At 20 ms per picture a running stream would
        // send about seven in that time.
        const auto deadline = Clock::now() + kit::kWaitLimit;
        while (Clock::now() < deadline) {
            const uint64_t before = fake.videoUnitsSent();
            std::this_thread::sleep_for(150ms);
            if (before == fake.videoUnitsSent()) return;
        }
        ADD_FAILURE() << "still streaming when " << what;
    };
    cmd.send(Request(1420, 3, PlayBackBody("Pause")));
    // The count covers every 1420 message on this fake: the start and the pause make two here, and
    // fast, continue and stop bring it to five further down.
    ASSERT_TRUE(fake.waitRequests(1420, 2));
    quiet("paused");
    cmd.send(Request(1420, 3, PlayBackBody("Fast")));
    cmd.send(Request(1420, 3, PlayBackBody("Continue")));
    const size_t resumedAt = r.videoCount();
    ASSERT_TRUE(r.readUntil([&] { return r.videoCount() >= resumedAt + 3; }));
    cmd.send(Request(1420, 3, PlayBackBody("Stop")));
    ASSERT_TRUE(fake.waitRequests(1420, 5));
    quiet("stopped");
    // Of the controls, only the start and the stop are answered.
    auto stopped = cmd.read();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(1421, stopped->id);
    EXPECT_FALSE(cmd.read(100ms));
    EXPECT_EQ(1u, fake.playbackStops());
    const auto actions = fake.requests(1420);
    ASSERT_EQ(5u, actions.size());
    EXPECT_NE(std::string::npos, actions[2].body.find("\"Action\" : \"Fast\""));
}

// ---- what the fake flags -------------------------------------------------------

// Each row is a client's messages; the fake flags the one the tables do not
// allow where it came (or nothing, for the order a client must keep), and counts
// the one it lets pass only because it read it late.
TEST(DvripFakeOrder, FlagsWhatTheTablesDoNotAllow) {
    const std::string keepAlive = "{ \"Name\" : \"KeepAlive\", \"session_id\" : \"0x00000003\" }\n";
    struct Row {
        const char* name;
        std::function<void(uint16_t port)> run;
        // A piece of text the single flag has to contain, so a row checks the kind of fault and
        // not the full wording.
        const char* flagged;  // null: nothing
        int excusedLate = 0;
    };
    // Leaves a client ready to send a start: logged in, and with the claim answered on the media
    // connection. Its assertions return from the lambda only, not from the row.
    auto claimed = [&](RawClient& cmd, RawClient& media) {
        Login(cmd);
        media.send(Request(1413, 3, kMonitorClaim));
        auto answer = media.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(1414, answer->id);
    };
    const Row rows[] = {
        {"login, claim, start, keep-alive",
         [&](uint16_t port) {
             RawClient cmd(port), media(port);
             claimed(cmd, media);
             cmd.send(Request(1410, 3, kMonitorStart));
             ASSERT_TRUE(cmd.read());
             cmd.send(Request(1006, 3, keepAlive));
             ASSERT_TRUE(cmd.read());
         },
         nullptr},
        {"a keep-alive before the login",
         [&](uint16_t port) {
             RawClient cmd(port);
             // A refused login does not count as one. The keep-alive after it is still answered,
             // as the read below requires; the fake records the fault instead of hanging up.
             cmd.send(Request(1000, 0, LoginBody("admin", "wrong!!!")));
             ASSERT_TRUE(cmd.read());
             cmd.send(Request(1006, 3, keepAlive));
             ASSERT_TRUE(cmd.read());
         },
         "before the login"},
        {"a session id the login did not give",
         [&](uint16_t port) {
             RawClient cmd(port);
             Login(cmd);
             cmd.send(Request(1006, 9, keepAlive));
             ASSERT_TRUE(cmd.read());
         },
         "session 9, which no login gave this connection"},
        {"a length without the final line feed",
         [&](uint16_t port) {
             RawClient cmd(port);
             // The length in the header is computed from the shortened text, so the framing is
             // right and the missing line feed is the only fault.
             cmd.send(Request(1000, 0, LoginBody("admin", "LkM7s2Ht").substr(0, 40)));
             ASSERT_TRUE(cmd.read());
         },
         "misses its final line feed"},
        {"a length no request has",
         [&](uint16_t port) {
             RawClient cmd(port);
             // 1100 spaces and a line feed, so the text ends properly and only its length of 1101
             // can be flagged.
             std::string text(1101, ' ');
             text.back() = '\n';
             cmd.send(Request(1000, 0, text));
             ASSERT_TRUE(cmd.read());
         },
         "payload length 1101"},
        {"a start without a claim",
         [&](uint16_t port) {
             RawClient cmd(port);
             Login(cmd);
             cmd.send(Request(1410, 3, kMonitorStart));
             ASSERT_TRUE(cmd.read());
         },
         "a start without a claimed media connection"},
        {"a start after its media connection was shut",
         [&](uint16_t port) {
             RawClient cmd(port), media(port);
             claimed(cmd, media);
             // Makes sure the close has reached the fake's side before the start is sent on the
             // other connection. Two connections have no order between them, so without this the
             // start could be read first and pass as correct.
             ASSERT_TRUE(media.shutdownTaken());
             cmd.send(Request(1410, 3, kMonitorStart));
             ASSERT_TRUE(cmd.read());
         },
         "a start without a claimed media connection"},
        {"the same read later than a stop waits for its answer",
         [&](uint16_t port) {
             kit::ScopedLimits noWait({.stopMs = 0});  // every request is read too late for one
             RawClient cmd(port), media(port);
             claimed(cmd, media);
             ASSERT_TRUE(media.shutdownTaken());
             cmd.send(Request(1410, 3, kMonitorStart));
             ASSERT_TRUE(cmd.read());
         },
         nullptr, 1},
        {"a claim after the logout",
         [&](uint16_t port) {
             {
                 // Closing the command connection is the logout. Waiting for the close to be taken
                 // puts it ahead of the claim, which travels on a different connection.
                 RawClient cmd(port);
                 Login(cmd);
                 ASSERT_TRUE(cmd.shutdownTaken());
             }
             RawClient media(port);
             media.send(Request(1413, 3, kMonitorClaim));
             ASSERT_TRUE(media.read());
         },
         "a claim for session 3, already logged out"},
        {"a claim after the logout that comes with its connection's close",
         [&](uint16_t port) {
             {
                 RawClient cmd(port);
                 Login(cmd);
                 ASSERT_TRUE(cmd.shutdownTaken());
             }
             RawClient media(port);
             // The same late claim as in the row before, but its own close arrives with it, and
             // the fake then raises no flag. Sent separately, the claim could be read before the
             // close and be flagged like the other.
             media.sendAndShutdown(Request(1424, 3, PlayBackBody("Claim")));
             ASSERT_TRUE(media.read());
         },
         nullptr},
        {"a claim for a session no login gave",
         [&](uint16_t port) {
             RawClient media(port);
             media.send(Request(1424, 7, PlayBackBody("Claim")));
             ASSERT_TRUE(media.read());
         },
         "a claim for session 7, which no login gave"},
        {"a request after the claim on a media connection",
         [&](uint16_t port) {
             RawClient cmd(port), media(port);
             claimed(cmd, media);
             media.send(Request(1006, 3, keepAlive));
             ASSERT_TRUE(media.read());
         },
         "a message after the claim on a media connection"},
        {"a claim on the command connection",
         [&](uint16_t port) {
             RawClient cmd(port);
             Login(cmd);
             cmd.send(Request(1413, 3, kMonitorClaim));
             ASSERT_TRUE(cmd.read());
         },
         "a claim on the command connection"},
    };
    for (const Row& row : rows) {
        // A new fake for each row keeps flags, sessions and late counts from one row out of the
        // next. The password matches the digest that Login() sends by default.
        FakeOptions o;
        o.password = "abc";
        DvripFake fake(o);
        row.run(fake.port());
        EXPECT_EQ(fake.excusedLate(), row.excusedLate) << row.name;
        const auto flagged = fake.misordered();
        if (!row.flagged) {
            EXPECT_TRUE(flagged.empty()) << row.name << ": " << (flagged.empty() ? "" : flagged[0]);
            continue;
        }
        // Exactly one flag: the fault has to be named once, and the client's correct messages
        // around it must not be flagged as a consequence.
        ASSERT_EQ(flagged.size(), 1u) << row.name;
        EXPECT_NE(flagged[0].find(row.flagged), std::string::npos) << row.name << ": " << flagged[0];
    }
}

// ---- serial lookup -------------------------------------------------------------

TEST(SerialLookupFake, RepliesWithTheConfiguredText) {
    const std::string built =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Message>\n<Body>\n<DeviceIP>127.0.0.1</DeviceIP>\n"
        "<MediaPort>34567</MediaPort>\n</Body>\n</Message>\n";
    struct Case {
        const char* name;
        std::function<void(fakes::SerialLookupFakeConfig&)> set;
        std::optional<std::string> text;  // nullopt: no reply
        // The fourth 32-bit word of the reply's header, which follows the length. It is checked
        // apart from the text, since the config can set it on its own.
        uint32_t fourth;
    };
    const std::vector<Case> cases = {
        {"built", [](auto&) {}, built, 1},
        {"no address", [](auto& c) { c.includeIp = false; },
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Message>\n<Body>\n<MediaPort>34567</MediaPort>\n</Body>\n</Message>\n", 1},
        {"no port, other values", [](auto& c) { c.includePort = false; c.deviceIp = "10.1.2.3"; },
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Message>\n<Body>\n<DeviceIP>10.1.2.3</DeviceIP>\n</Body>\n</Message>\n", 1},
        {"raw text, not found", [](auto& c) { c.rawText = "<a/>"; c.fourthWord = 0; }, "<a/>", 0},
        {"silent", [](auto& c) { c.answer = false; }, std::nullopt, 0},
    };
    // Pins the encoding name to offset 30 of the expected text, so an edit that shifts or changes
    // the XML declaration shows up here first.
    EXPECT_EQ("UTF-8", built.substr(30, 5));
    const std::string request = "<?xml version=\"1.0 \" encoding=\"utf-8\" ?>\n<DeviceMessage>\n    <DeviceID>abc</DeviceID>\n</DeviceMessage>\n";
    // Four big-endian words and then the text, unlike the little-endian DVRIP header. The third
    // word is the text's length.
    const Bytes bytes = ByteWriter().be32(201).be32(1042).be32(static_cast<uint32_t>(request.size())).be32(0).text(request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::SerialLookupFakeConfig cfg;
        c.set(cfg);
        fakes::SerialLookupFake fake(cfg);
        RawClient client(fake.port());
        // Offset 10 lies inside the third word, so the fake has to join both pieces before it can
        // know how long the text is.
        client.send(bytes, kit::SplitPolicy::AtOffset(10));
        if (!c.text) {
            // The whole request taken, and still no answer.
            ASSERT_TRUE(kit::waitFor([&] { return fake.requests() == std::vector<Bytes>{bytes}; }));
            EXPECT_TRUE(client.pull(200ms));
            EXPECT_TRUE(client.buffered().empty());
        } else {
            // The reply ends in a zero byte that the length does not count. For "<a/>" the length
            // word is 4 and the whole reply 16 + 4 + 1 = 21 bytes.
            const Bytes want =
                ByteWriter().be32(0).be32(0).be32(static_cast<uint32_t>(c.text->size())).be32(c.fourth).text(*c.text).u8(0);
            const auto deadline = Clock::now() + kit::kWaitLimit;
            while (client.buffered().size() < want.size() && Clock::now() < deadline) client.pull(50ms);
            EXPECT_EQ(want, client.buffered());
        }
        const auto got = fake.requests();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(bytes, got[0]);
    }
}

TEST(SerialLookupFake, WrongHeaderIsNotAnswered) {
    fakes::SerialLookupFake fake;
    RawClient client(fake.port());
    // Only the first word differs from the request above, 202 for 201. The length of 1 matches the
    // one byte of text, so the fake cannot be dropping the connection over the size.
    client.send(ByteWriter().be32(202).be32(1042).be32(1).be32(0).text("x"));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.buffered().empty());
}

// ---- registry ----------------------------------------------------------------

TEST(FakeRegistry, MakesTheDvripFake) {
    FakeOptions o;
    o.password = "abc";
    o.streamPath = Fixture("h264-cif.h264");
    // Makes the fake by name from the common options alone, without a DvripFakeConfig. The test
    // below therefore relies on the defaults: session 3, media in messages of at most 8192 bytes
    // and a looping stream.
    auto fake = fakes::MakeFake("dvrip", o);
    ASSERT_TRUE(fake);
    EXPECT_NE(0, fake->port());
    LiveSession s(fake->port());
    s.start();
    MediaReader r(s.media, 1412, 3, 8192);
    // The fixture has 12 pictures with one I-frame at its front, so 14 units need a second pass.
    // The I-frames are then units 1 and 13, which gives the two counted below.
    ASSERT_TRUE(r.readUntil([&] { return r.videoCount() >= 14; })) << "the fixture loops";
    EXPECT_EQ(2u, r.count(0xFC));
    // An unknown name yields an empty pointer rather than some default device.
    EXPECT_FALSE(fakes::MakeFake("nothing", o));
}

}  // namespace
