// KTPW camera against the fake platform: primary and backup address, the login
// results, the play state machine, requests byte for byte, search replies,
// pushed media and alarms, the 200-frame line, the media timeout and a lost
// connection (time limits shrunk).
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SYS.h"
#include "plq/PLQ_VPI_KTPW.h"
#include "plq/PlqLimits.h"
#include "tests/fakes/PlatformFake.h"
#include "tests/fakes/PlatformFakeKtpw.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Wait.h"
#include "tests/plq/PlqTestLimits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using fakes::KtpwRecordEntry;
using fakes::PlatformFake;
using fakes::PlatformKtpw;
using fakes::PlatformKtpwConfig;
using kit::ByteReader;
using kit::Bytes;
using namespace std::chrono_literals;

// Ids of messages the platform sends unasked. The requests checked in the tests use ids from
// 0x40001 to 0x4000F.
constexpr uint32_t kMedia = 0x40102;
constexpr uint32_t kAlarm = 0x40101;
constexpr const char* kCameraId = "34020000001320000001";
constexpr const char* kConnParam = "VendorId=2080,DevIp=10.0.0.5,DevPort=8000,DevUserName=u,DevUserPwd=p,DevChNo=1";

// Shrinks the camera's and the transaction client's clocks for one test.
class ScopedKtpwLimits {
public:
    // secondMs is the length of the transaction client's second, mediaTimeoutMs the silence
    // allowed during play, and callMs the limit for requests that take no limit of their own.
    ScopedKtpwLimits(int secondMs, int mediaTimeoutMs, int callMs) {
        auto& l = plq::Limits();
        m_second = l.transSecondMs.exchange(secondMs);
        m_media = l.ktpwMediaTimeoutMs.exchange(mediaTimeoutMs);
        m_call = l.ktpwCallMs.exchange(callMs);
    }
    ~ScopedKtpwLimits() {
        auto& l = plq::Limits();
        l.transSecondMs = m_second;
        l.ktpwMediaTimeoutMs = m_media;
        l.ktpwCallMs = m_call;
    }

private:
    int m_second, m_media, m_call;
};

// Collects the library's log lines through its record queue.
class LogCapture {
public:
    // Sees the lines logged from here on; a capture made after Connected() starts without those of
    // the connect.
    LogCapture() {
        PLQ_F_TOOLS_QUEUE_InitQueue(&m_queue);
        PLQ_F_LOG_SetLogQueue(m_queue);
    }
    ~LogCapture() {
        // The log module must let go of the queue before it is freed.
        PLQ_F_LOG_SetLogQueue(nullptr);
        PLQ_F_TOOLS_QUEUE_UninitQueue(&m_queue);
    }
    // How many lines so far contain the text.
    int Count(const std::string& text) {
        // Lines are moved out of the queue but kept in m_lines, so a count covers the capture's
        // whole life and can be asked for again.
        Drain();
        int n = 0;
        for (const std::string& l : m_lines) n += l.find(text) != std::string::npos;
        return n;
    }
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = kit::kWaitLimit) {
        // Polls every 10 ms, because the line may be written by another thread after the call
        // under test has returned.
        return kit::waitFor([&] { return Count(text) > 0; }, limit, 10ms);
    }

private:
    void Drain() {
        PLQ_S_LOG_RECORD rec;
        int size = sizeof rec;
        while (PLQ_F_TOOLS_QUEUE_GetDataEx(m_queue, reinterpret_cast<char*>(&rec), &size, 0) == 1) {
            // strnlen keeps the read inside the record even when the text fills the field without
            // a terminator.
            m_lines.emplace_back(rec.szLogText, strnlen(rec.szLogText, sizeof rec.szLogText));
            // The size is passed by pointer, so it is set back to the full record before the next
            // read.
            size = sizeof rec;
        }
    }
    PLQ_S_TOOLS_QUEUE* m_queue = nullptr;
    std::vector<std::string> m_lines;
};

std::string LastError(PLQ_I_MPI_MON_Camera& cam, int* code = nullptr) {
    char text[512];
    const int c = cam.GetLastError(sizeof text, text);
    if (code) *code = c;
    return text;
}

// Each test talks to its own fake platform with the KTPW handlers installed. m_ktpw is shared with
// those handlers, so a test can change the replies while a camera is connected.
class KtpwCamera : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plq-ktpw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        PLQ_F_LOG_SetLogDir(m_dir.c_str());
        PLQ_F_LOG_SetConsolePrint(0);
        m_ktpw = std::make_shared<PlatformKtpw>();
        PlatformKtpw::Install(m_fake, m_ktpw);
    }
    void TearDown() override {
        PLQ_F_LOG_SetConsolePrint(1);
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)std::system(cmd.c_str());
    }

    // Without the last two arguments the camera has no backup address. The values set here are
    // those the login request must carry.
    std::unique_ptr<PLQ_C_VPI_KTPW_Camera> Make(uint16_t port, const char* backup = "", uint16_t backupPort = 0) {
        auto cam = std::make_unique<PLQ_C_VPI_KTPW_Camera>("127.0.0.1", port, backup, backupPort);
        cam->m_iAccessKind = 1;
        cam->m_dwVendorId = 2080;
        std::strcpy(cam->m_szCameraId, kCameraId);
        std::strcpy(cam->m_szConnParam, kConnParam);
        return cam;
    }
    std::unique_ptr<PLQ_C_VPI_KTPW_Camera> Connected() {
        auto cam = Make(m_fake.port());
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A test goes on with an unconnected camera if this fails.
        EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 0);
        return cam;
    }
    // Changes a copy of the current settings and puts it back, so what earlier calls set stays in
    // force until it is changed again.
    void Configure(const std::function<void(PlatformKtpwConfig&)>& change) {
        PlatformKtpwConfig c = m_ktpw->config();
        change(c);
        m_ktpw->setConfig(c);
    }
    // The body of the last request with that id.
    Bytes LastBody(uint32_t msgId) {
        const auto reqs = m_fake.requests(msgId);
        // With no such request the result is empty, so the comparison in the test fails instead of
        // reading past an empty list.
        return reqs.empty() ? Bytes{} : reqs.back().body;
    }
    // Frame i has stamp i in head word 1 and a payload filled with the low byte of i, so a test
    // can tell which frames it got and in what order.
    void PushMedia(int count, size_t payload = 16) {
        for (int i = 0; i < count; ++i)
            m_fake.push(kMedia, PlatformKtpw::MediaBody({0, i, 10, 0, 0, 0, 0, 2}, Bytes(payload, uint8_t(i))));
    }

    std::string m_dir;
    PlatformFake m_fake;
    std::shared_ptr<PlatformKtpw> m_ktpw;
};

TEST_F(KtpwCamera, FallsBackToTheBackupAddressOnlyWhenOneIsGiven) {
    // Nothing listens on the primary port, so the one login the platform sees must have come
    // through the backup.
    auto viaBackup = Make(kit::ClosedPort(), "127.0.0.1", m_fake.port());
    EXPECT_EQ(viaBackup->Connect(plqtest::kWaitMs), 0);
    EXPECT_EQ(viaBackup->GetConnectState(), 2);
    EXPECT_EQ(m_fake.requests(0x40001).size(), 1u);

    // Half a backup is no backup: an address without a port and a port without an address both end
    // in code 2.
    for (const auto& [addr, port] : std::vector<std::pair<const char*, uint16_t>>{{"", m_fake.port()}, {"127.0.0.1", 0}}) {
        auto noBackup = Make(kit::ClosedPort(), addr, port);
        int code = 0;
        EXPECT_EQ(noBackup->Connect(plqtest::kWaitMs), 2);
        EXPECT_EQ(LastError(*noBackup, &code), "Connect camera fail.");
        EXPECT_EQ(code, 2);
        EXPECT_EQ(noBackup->GetConnectState(), 0);
    }
    // Still the login of the first camera; the other two never sent one.
    EXPECT_EQ(m_fake.requests(0x40001).size(), 1u);
}

TEST_F(KtpwCamera, LoginRequestAndResultsTable) {
    struct Case {
        uint32_t result;
        int code;
        const char* text;
    };
    // A result without a text of its own becomes code 11 with the number in the text. The number
    // is printed as signed, so 0xFFFFFFFF reads -1.
    const std::vector<Case> cases = {
        {3, 3, "Connect camera fail, userid error."},
        {4, 4, "Connect camera fail, pwd error."},
        {5, 5, "Connect camera fail, user or pwd error."},
        {33, 20, "Connect camera fail, Account has been logged."},
        {9, 11, "Connect camera fail, ret is 9."},
        {0xFFFFFFFF, 11, "Connect camera fail, ret is -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        Configure([&](PlatformKtpwConfig& k) { k.loginResult = c.result; });
        // A fresh camera for each row, so the code and text cannot be left over from the row
        // before.
        auto cam = Make(m_fake.port());
        EXPECT_EQ(cam->Connect(plqtest::kWaitMs), c.code);
        EXPECT_EQ(LastError(*cam), c.text);
        EXPECT_EQ(cam->GetConnectState(), 0);
    }

    Configure([](PlatformKtpwConfig& k) { k.loginResult = 0; k.loginHandle = 0xCAFE0042; });
    auto cam = Make(m_fake.port());
    ASSERT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    EXPECT_EQ(cam->GetConnectState(), 2);
    const Bytes login = LastBody(0x40001);
    // 32 bytes of camera id, 4 of vendor number, 1024 of connection string and 4 of zero make
    // 1064.
    ASSERT_EQ(login.size(), 1064u);
    ByteReader r(login);
    EXPECT_EQ(r.text(0, 32), kCameraId);
    EXPECT_EQ(r.le32(32), 2080u);
    EXPECT_EQ(r.text(36, 1024), kConnParam);
    EXPECT_EQ(r.le32(1060), 0u);

    // Connected: 7, and the camera stays connected.
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 7);
    // 7 is a refusal, not a failure of the link. The QVSP camera answers the same second Connect
    // with 0.
    EXPECT_EQ(LastError(*cam), "Connected.");
    EXPECT_EQ(cam->GetConnectState(), 2);
    // Later requests lead with the login handle.
    ASSERT_EQ(cam->PtzControl(1, 2, -3, 4), 0);
    // The handle comes first, then the four arguments as 32-bit words and 32 zero bytes. The -3
    // travels as 0xFFFFFFFD, which is 2^32 - 3.
    EXPECT_EQ(LastBody(0x40008), Bytes(kit::ByteWriter().le32(0xCAFE0042).le32(1).le32(2).le32(0xFFFFFFFD).le32(4).zeros(32)));
}

TEST_F(KtpwCamera, ShortOrMissingLoginReplyFailsTheConnect) {
    ScopedKtpwLimits limits(1000, 60000, 10000);
    // One byte less than the 1064 that the next step restores, so the login result is not accepted
    // even though a reply came.
    Configure([](PlatformKtpwConfig& k) { k.loginReplySize = 1063; });
    auto cam = Make(m_fake.port());
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 10);
    EXPECT_EQ(LastError(*cam), "Connect camera call fail, [-7]Other error.");
    EXPECT_EQ(cam->GetConnectState(), 0);

    Configure([](PlatformKtpwConfig& k) { k.loginReplySize = 1064; k.silentIds = {0x40001}; });
    // The same camera tries again after its first failure. Without any reply the inner code is -5,
    // where the short reply gave -7; both come back as 10.
    EXPECT_EQ(cam->Connect(300), 10);
    EXPECT_EQ(LastError(*cam), "Connect camera call fail, [-5]Wait timeout.");
    EXPECT_EQ(cam->GetConnectState(), 0);
}

TEST_F(KtpwCamera, NotConnectedOperationsSayWhich) {
    auto cam = Make(m_fake.port());
    struct Case {
        std::function<int()> op;
        int result;
        const char* text;
    };
    // The return value depends on the kind of call: 13 for most, 0 for the two alarm calls, and
    // null for the search, which the lambda turns into -1. GetLastError gives 13 for each of them.
    const std::vector<Case> cases = {
        {[&] { return cam->Realplay(0); }, 13, "Realplay no connect camera."},
        {[&] { return cam->Backplay("f"); }, 13, "Backplay no connect camera."},
        {[&] { return cam->StopPlay(); }, 13, "Stop play no connect camera."},
        {[&] { return cam->PlayControl(1, 0); }, 13, "Play control no connect camera."},
        {[&] { return cam->PtzControl(1, 2, 3, 4); }, 13, "Ptz control no connect camera."},
        {[&] { return cam->StartRecord(); }, 13, "Start record no connect camera."},
        {[&] { return cam->StopRecord(); }, 13, "Stop record no connect camera."},
        {[&] { return cam->StartGetAlarmInfo(); }, 0, "Start get alarm info no connect camera."},
        {[&] { return cam->StopGetAlarmInfo(); }, 0, "Stop get alarm info no connect camera."},
        {[&] { return cam->SearchRecordFile(nullptr, nullptr, 0) ? 1 : -1; }, -1, "Search record file no connect camera."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.op(), c.result);
        int code = 0;
        EXPECT_EQ(LastError(*cam, &code), c.text);
        EXPECT_EQ(code, 13);
    }
    // With a wait of 0 both getters return at once when their lists are empty.
    EXPECT_EQ(cam->GetFrame(0), nullptr);
    EXPECT_EQ(cam->GetAlarmInfo(0), nullptr);
    EXPECT_EQ(cam->GetFrameNum(), 0);
    // Nothing reached the platform.
    EXPECT_EQ(m_fake.connectionCount(), 0u);
}

// Takes the camera through idle (0), playing (1) and the state 2 that some play commands lead to,
// with live and recorded play in turn. Each accepted step is checked twice, by the bytes that
// reached the platform and by the state the camera reports.
TEST_F(KtpwCamera, PlayStateMachine) {
    auto cam = Connected();
    const uint32_t h = m_ktpw->config().loginHandle;
    // Connected but idle, the two calls differ: StopPlay gives 16 and PlayControl 15.
    EXPECT_EQ(cam->StopPlay(), 16);
    EXPECT_EQ(LastError(*cam), "Stop play fail, no play.");
    EXPECT_EQ(cam->PlayControl(1, 0), 15);
    EXPECT_EQ(LastError(*cam), "Play control no play.");

    ASSERT_EQ(cam->Realplay(1), 0);
    EXPECT_EQ(LastBody(0x40005), Bytes(kit::ByteWriter().le32(h).le32(1).zeros(160)));
    EXPECT_EQ(cam->GetPlayState(), 1);
    EXPECT_EQ(cam->IsBackplay(), 0);
    // One play at a time: while a live play runs, a second live play and a back-play are both
    // refused with 15, and the running play is kept.
    EXPECT_EQ(cam->Realplay(1), 15);
    EXPECT_EQ(LastError(*cam), "Realplay fail, playing.");
    EXPECT_EQ(cam->Backplay("x"), 15);
    EXPECT_EQ(LastError(*cam), "Backplay fail, playing.");
    ASSERT_EQ(cam->StopPlay(), 0);
    EXPECT_EQ(LastBody(0x40007), Bytes(kit::ByteWriter().le32(h).le32(1).zeros(12)));
    EXPECT_EQ(cam->GetPlayState(), 0);

    ASSERT_EQ(cam->Backplay("rec/2026-12-14.dav"), 0);
    // The file name fills a fixed field of 128 bytes between the handle and 164 zeros, 296 bytes
    // in all.
    EXPECT_EQ(LastBody(0x4000C), Bytes(kit::ByteWriter().le32(h).fixedText("rec/2026-12-14.dav", 128).zeros(164)));
    EXPECT_EQ(cam->IsBackplay(), 1);
    EXPECT_EQ(cam->GetPlayState(), 1);
    // The platform hands out this id in its back-play reply. Every control request and the final
    // stop must carry it, so the camera has to keep it for the length of the play.
    const uint32_t id = m_ktpw->config().playbackId;
    struct Step {
        int command;
        int state;
    };
    // Command 1 moves the state to 2 and command 2 moves it back to 1. Commands 3 and 7 leave it
    // as it was, at 2 and at 1.
    for (const Step s : {Step{1, 2}, Step{3, 2}, Step{2, 1}, Step{7, 1}}) {
        SCOPED_TRACE(s.command);
        ASSERT_EQ(cam->PlayControl(s.command, 40), 0);
        EXPECT_EQ(LastBody(0x4000E), Bytes(kit::ByteWriter().le32(h).le32(id).le32(s.command).le32(40)));
        EXPECT_EQ(cam->GetPlayState(), s.state);
    }
    ASSERT_EQ(cam->StopPlay(), 0);
    // A back-play is stopped with its own request and the playback id; a live play is stopped with
    // 0x40007.
    EXPECT_EQ(LastBody(0x4000D), Bytes(kit::ByteWriter().le32(h).le32(id)));
    EXPECT_EQ(cam->IsBackplay(), 0);
    EXPECT_EQ(cam->GetPlayState(), 0);

    // A refused request keeps its result and the state.
    Configure([](PlatformKtpwConfig& k) { k.results[0x40005] = 5; });
    // A result other than 0 from the platform gives 11, while a call that brings no usable reply
    // gives 10.
    EXPECT_EQ(cam->Realplay(0), 11);
    EXPECT_EQ(LastError(*cam), "Realplay fail, ret is 5.");
    EXPECT_EQ(cam->GetPlayState(), 0);

    // A short back-play reply gives no playback id: the play does not count.
    Configure([](PlatformKtpwConfig& k) { k.backplayReplySize = 135; });
    EXPECT_EQ(cam->Backplay("y"), 10);
    EXPECT_EQ(LastError(*cam), "Backplay call fail, [-7]Other error.");
    EXPECT_EQ(cam->GetPlayState(), 0);

    // The play state survives a Disconnect the user makes.
    Configure([](PlatformKtpwConfig& k) { k.results.clear(); });
    // Just the results were cleared. The back-play reply is still set to 135 bytes, which does not
    // matter to the live plays from here on.
    ASSERT_EQ(cam->Realplay(0), 0);
    cam->Disconnect();
    EXPECT_EQ(cam->GetConnectState(), 0);
    ASSERT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    // 15 on a new connection shows that the old play is still noted, so StopPlay must come before
    // the next Realplay. A connection lost from the other side clears the play instead.
    EXPECT_EQ(cam->Realplay(0), 15);
    ASSERT_EQ(cam->StopPlay(), 0);
    EXPECT_EQ(cam->Realplay(0), 0);
}

TEST_F(KtpwCamera, RecordingAlarmSwitchAndUnansweredRequests) {
    // The last value ends an unanswered request after 300 ms, which the last step of this test
    // waits for.
    ScopedKtpwLimits limits(1000, 60000, 300);
    auto cam = Connected();
    const uint32_t h = m_ktpw->config().loginHandle;
    LogCapture log;
    // Stopping with no recording is a success that sends no request; the log line is the one sign
    // that the call did nothing.
    EXPECT_EQ(cam->StopRecord(), 0);
    EXPECT_EQ(log.Count("Current no record!"), 1);
    EXPECT_EQ(m_fake.requests(0x4000A).size(), 0u);
    ASSERT_EQ(cam->StartRecord(), 0);
    EXPECT_EQ(LastBody(0x40009), Bytes(kit::ByteWriter().le32(h).le32(0)));
    EXPECT_EQ(cam->GetRecordState(), 1);
    EXPECT_EQ(cam->StartRecord(), 0);
    EXPECT_EQ(log.Count("Current recording!"), 1);
    // The repeated StartRecord also returned 0, so the request count is what proves that it was
    // not sent again.
    EXPECT_EQ(m_fake.requests(0x40009).size(), 1u);
    ASSERT_EQ(cam->StopRecord(), 0);
    EXPECT_EQ(LastBody(0x4000A), Bytes(kit::ByteWriter().le32(h)));
    EXPECT_EQ(cam->GetRecordState(), 0);

    // The alarm calls use 1 for success and 0 for failure, the opposite of the record calls above.
    EXPECT_EQ(cam->StartGetAlarmInfo(), 1);
    EXPECT_EQ(LastBody(0x4000F), Bytes(kit::ByteWriter().le32(h).le32(1)));
    EXPECT_EQ(cam->GetAlarmState(), 1);
    EXPECT_EQ(cam->StartGetAlarmInfo(), 1);
    EXPECT_EQ(log.Count("Current alarm is opened!"), 1);
    Configure([](PlatformKtpwConfig& k) { k.results[0x4000F] = 2; });
    EXPECT_EQ(cam->StopGetAlarmInfo(), 0);
    EXPECT_EQ(LastError(*cam), "Stop get alarm info fail, ret is 2.");
    // A refused stop keeps the alarm state at 1, so the next StopGetAlarmInfo still sends its
    // request instead of taking the alarm as closed.
    EXPECT_EQ(cam->GetAlarmState(), 1);
    Configure([](PlatformKtpwConfig& k) { k.results.clear(); });
    EXPECT_EQ(cam->StopGetAlarmInfo(), 1);
    EXPECT_EQ(LastBody(0x4000F), Bytes(kit::ByteWriter().le32(h).le32(0)));
    EXPECT_EQ(cam->GetAlarmState(), 0);

    // The request limit (shrunk here) ends an unanswered request with 10.
    Configure([](PlatformKtpwConfig& k) { k.silentIds = {0x40008}; });
    EXPECT_EQ(cam->PtzControl(0, 0, 0, 0), 10);
    EXPECT_EQ(LastError(*cam), "Ptz control call fail, [-5]Wait timeout.");
}

// Checks how many entries are taken from a reply whose count and length disagree, then the request
// bytes, then a refusal. The entries differ in each numbered field, so swapped fields or entries
// show up.
TEST_F(KtpwCamera, SearchRepliesFillTheRecordList) {
    auto cam = Connected();
    std::vector<KtpwRecordEntry> entries(3);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].name = "file" + std::to_string(i);
        entries[i].at128 = 1280 + i;
        entries[i].at132 = 1320 + i;
        entries[i].at136 = 1360 + i;
        entries[i].first = {2026, 12, 14, 1, 2, 3, 4};
        entries[i].second = {2026, 12, 14, 5, 6, 7, 8};
        entries[i].at164 = 1640 + i;
        entries[i].at168 = 1680 + i;
    }
    // A cutTo of 0 leaves the reply whole; any other value is the length it is cut to.
    struct Case {
        const char* name;
        int32_t count;
        size_t cutTo;
        size_t expected;
    };
    // A head of 36 bytes and three entries of 172 make 552. Cut to 551, the third entry has 171
    // bytes and is dropped, which leaves 2. Cut to 30, not even the head is complete.
    const size_t whole = 36 + 3 * 172;
    const std::vector<Case> cases = {
        {"count 2 of 3 entries", 2, 0, 2},
        {"count above the entries", 9, 0, 3},
        {"last entry cut", -1, whole - 1, 2},
        {"body cut inside the head", -1, 30, 0},
        {"count 0", 0, 0, 0},
    };
    PLQ_S_VPI_TIME start{2026, 12, 14, 0, 0, 0, 0};
    PLQ_S_VPI_TIME end{2026, 12, 14, 23, 59, 59, 999};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure([&](PlatformKtpwConfig& k) {
            k.entries = entries;
            k.searchCount = c.count;
            k.searchCutTo = c.cutTo;
        });
        PLQ_S_TOOLS_LIST* list = cam->SearchRecordFile(&start, &end, 3);
        // A reply without usable entries still gives a list, an empty one that must be released.
        // Null is kept for a failed search, as the last step shows.
        ASSERT_NE(list, nullptr);
        // Sets the read position to the start; RecordFileList_GetNext then moves on by one entry
        // per call.
        EXPECT_EQ(cam->RecordFileList_MoveFirst(list), 1);
        PLQ_S_VPI_RECORD_FILE rec;
        size_t n = 0;
        while (cam->RecordFileList_GetNext(list, &rec) == 1) {
            EXPECT_EQ(std::string(rec.szFileName), "file" + std::to_string(n));
            EXPECT_EQ(rec.dwAt132, 1320 + n);
            EXPECT_EQ(rec.dwAt136, 1360 + n);
            EXPECT_EQ(rec.stFirstTime.ucHour, 1);
            EXPECT_EQ(rec.stSecondTime.uiMilliSecond, 8u);
            EXPECT_EQ(rec.dwAt128, 1280 + n);  // the sixth field
            EXPECT_EQ(rec.dwAt164, 1640 + n);
            EXPECT_EQ(rec.dwAt168, 1680 + n);
            ++n;
        }
        EXPECT_EQ(n, c.expected);
        // Reading past the end gives 0 again and does not start over.
        EXPECT_EQ(cam->RecordFileList_GetNext(list, &rec), 0);
        cam->ReleaseRecordFileList(list);
    }
    // A time takes 12 bytes: year and month as 16-bit words, day, hour, minute and second as
    // bytes, then the milliseconds as 32 bits. With the handle, the search argument 3 and a zero
    // word the body is 36 bytes.
    const Bytes req = LastBody(0x4000B);
    EXPECT_EQ(req, Bytes(kit::ByteWriter()
                             .le32(m_ktpw->config().loginHandle)
                             .le16(2026).le16(12).u8(14).u8(0).u8(0).u8(0).le32(0)
                             .le16(2026).le16(12).u8(14).u8(23).u8(59).u8(59).le32(999)
                             .le32(3).le32(0)));
    Configure([](PlatformKtpwConfig& k) { k.results[0x4000B] = 4; });
    EXPECT_EQ(cam->SearchRecordFile(&start, &end, 3), nullptr);
    EXPECT_EQ(LastError(*cam), "Search record file fail, ret is 4.");
}

// Fills the frame list past its limit, then switches to a callback while the list still holds
// frames, to show that the two outlets do not mix.
TEST_F(KtpwCamera, MediaQueuesUpTo200AndCallbacksTakeTheRest) {
    auto cam = Connected();
    LogCapture log;
    ASSERT_EQ(cam->Realplay(0), 0);
    PushMedia(203);
    ASSERT_TRUE(log.WaitFor("GetFrameNum > 200."));
    // The first line can appear while later frames are still on their way, so this waits until
    // each of the three surplus frames has logged its own: 203 - 200 = 3.
    ASSERT_TRUE(kit::waitFor([&] { return log.Count("GetFrameNum > 200.") == 3; }));
    EXPECT_EQ(log.Count("PLQ_F_MPI_MON_Camera_PR_DoNTData_KTPW_MEDIA_DATA PLQ_F_VPI_TOOLS_MFL_GetFrameNum > 200."), 3);
    EXPECT_EQ(cam->GetFrameNum(), 200);
    PLQ_S_VPI_FRAME* f = cam->GetFrame(0);
    ASSERT_NE(f, nullptr);
    // Stamp 0 is still at the front, so a full list refuses the new frame and does not push out
    // the oldest.
    EXPECT_EQ(f->stHead.aiWord[1], 0);
    EXPECT_EQ(f->stHead.aiWord[2], 10);
    EXPECT_EQ(f->stHead.aiWord[7], 2);
    ASSERT_EQ(f->iDataLen, 16);
    EXPECT_EQ(f->pData[0], 0);
    cam->ReleaseFrame(f);
    cam->ReleaseFrame(nullptr);
    EXPECT_EQ(cam->GetFrameNum(), 199);

    // With a callback, frames go there and never into the list.
    ASSERT_EQ(cam->StopPlay(), 0);
    struct Seen {
        std::mutex m;
        std::vector<int32_t> stamps;
        size_t bytes = 0;
        uint32_t user = 0;
    };
    // Static, because the callback is a plain function pointer and the lambda cannot capture. The
    // mutex is needed as frames arrive while the test reads the counters.
    static Seen seen;
    auto cb = [](uint32_t user, const PLQ_S_VPI_FRAME_HEAD* head, const char*, int len) {
        std::lock_guard<std::mutex> lock(seen.m);
        seen.stamps.push_back(head->aiWord[1]);
        seen.bytes += static_cast<size_t>(len);
        seen.user = user;
    };
    ASSERT_EQ(cam->RealplayEx(0, cb, 0xABCD), 0);
    PushMedia(5, 100);
    ASSERT_TRUE(kit::waitFor([&] { std::lock_guard<std::mutex> l(seen.m); return seen.stamps.size() == 5; }));
    {
        std::lock_guard<std::mutex> l(seen.m);
        EXPECT_EQ(seen.stamps, (std::vector<int32_t>{0, 1, 2, 3, 4}));
        // 5 frames of 100 bytes.
        EXPECT_EQ(seen.bytes, 500u);
        EXPECT_EQ(seen.user, 0xABCDu);
    }
    // The 199 frames of the first play are still there: neither StopPlay nor the new play empties
    // the list, and none of the five new frames joined it.
    EXPECT_EQ(cam->GetFrameNum(), 199);
}

TEST_F(KtpwCamera, PushedAlarmsAndForeignMessages) {
    auto cam = Connected();
    const fakes::KtpwTime t{2026, 12, 14, 8, 9, 10, 11};
    m_fake.push(kAlarm, PlatformKtpw::AlarmBody(7, t, "motion"));
    // The false leaves out the closing zero. The camera has to add one, so the 24 characters sent
    // come back as 25 bytes.
    m_fake.push(kAlarm, PlatformKtpw::AlarmBody(8, t, "open text, no terminator", false));
    m_fake.push(0x40103, PlatformKtpw::MediaBody({}, Bytes(10, 1)));
    m_fake.push(kMedia, Bytes(71, 0));  // shorter than the media heads
    PLQ_S_VPI_ALARM* a = cam->GetAlarmInfo(plqtest::kWaitMs);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->stHead.szCameraId, kCameraId);
    EXPECT_EQ(a->stHead.uiAlarmValue, 7u);
    EXPECT_EQ(a->stHead.stTime.usYear, 2026);
    EXPECT_EQ(a->stHead.stTime.ucSecond, 10);
    EXPECT_EQ(a->stHead.stTime.uiMilliSecond, 11u);
    // The length counts the terminator: 6 letters and the zero that was sent. No second zero is
    // added.
    EXPECT_EQ(a->iDataLen, 7);
    EXPECT_STREQ(a->pData, "motion");
    cam->ReleaseAlarmInfo(a);
    a = cam->GetAlarmInfo(plqtest::kWaitMs);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->iDataLen, 25);
    EXPECT_EQ(std::string(a->pData, static_cast<size_t>(a->iDataLen)), std::string("open text, no terminator") + '\0');
    cam->ReleaseAlarmInfo(a);
    cam->ReleaseAlarmInfo(nullptr);

    // Neither the foreign id nor the short media changed anything.
    m_fake.push(kAlarm, PlatformKtpw::AlarmBody(9, t, "marker"));
    // Pushes are handled in the order sent. Once alarm 9 is here, the foreign and the short
    // message have been dealt with, so the checks below are not made too early.
    a = cam->GetAlarmInfo(plqtest::kWaitMs);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->stHead.uiAlarmValue, 9u);
    cam->ReleaseAlarmInfo(a);
    EXPECT_EQ(cam->GetFrameNum(), 0);
    EXPECT_EQ(cam->GetConnectState(), 2);

    static std::atomic<int> calls{0};
    static std::atomic<int> lastLen{0};
    ASSERT_EQ(cam->SetAlarmCallback([](uint32_t, const PLQ_S_VPI_ALARM_HEAD*, const char* text, int len) {
        // The length is stored before the call is counted, so a test that sees calls at 1 also
        // sees the right length. It stays 0 if the text does not end in a zero.
        if (text[len - 1] == '\0') lastLen = len;
        ++calls;
    }, 1), 1);
    m_fake.push(kAlarm, PlatformKtpw::AlarmBody(1, t, "abc"));
    ASSERT_TRUE(kit::waitFor([] { return calls.load() == 1; }));
    EXPECT_EQ(lastLen.load(), 4);
    // An alarm given to the callback is not queued as well, so the short wait ends with null.
    EXPECT_EQ(cam->GetAlarmInfo(50), nullptr);
}

TEST_F(KtpwCamera, MediaTimeoutDropsTheStateOnce) {
    // A second of 50 ms lets the silence check run often, 400 ms of silence is the limit, and
    // requests keep a long limit so that they do not fail first.
    ScopedKtpwLimits limits(50, 400, 10000);
    auto cam = Connected();
    LogCapture log;
    // A back-play and not a live play, so that the reset of IsBackplay can be checked too.
    ASSERT_EQ(cam->Backplay("f"), 0);
    PushMedia(2);
    ASSERT_TRUE(kit::waitFor([&] { return cam->GetFrameNum() == 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(kit::waitFor([&] { return cam->GetConnectState() == 0; }));
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The silence is counted from the last frame, which came a little before t0, so the bound is
    // set below the full 400 ms.
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(cam->GetPlayState(), 0);
    EXPECT_EQ(cam->IsBackplay(), 0);
    // Several more of the 50 ms seconds pass here; a timeout that was reported again would raise
    // the count above 1.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.Count("Long time did not receive the media data!"), 1);
    // The transaction connection stays; a new Connect makes a new one.
    EXPECT_TRUE(m_fake.connectionOpen(0));
    // 0 and not 7: after the timeout the camera counts as disconnected, even though its old link
    // was still open.
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    EXPECT_EQ(m_fake.connectionCount(), 2u);
}

// The far side drops the link, so the camera must find out by itself and clear both its connection
// and its play state.
TEST_F(KtpwCamera, LostConnectionResetsTheStates) {
    auto cam = Connected();
    LogCapture log;
    ASSERT_EQ(cam->Realplay(0), 0);
    m_fake.dropConnections();
    ASSERT_TRUE(kit::waitFor([&] { return cam->GetConnectState() == 0; }));
    EXPECT_EQ(cam->GetPlayState(), 0);
    EXPECT_TRUE(log.WaitFor("Disconnected!"));
    EXPECT_EQ(cam->Realplay(0), 13);
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    // 0 and not 15, because the loss ended the noted play. After the user's own Disconnect the
    // same call would be refused.
    EXPECT_EQ(cam->Realplay(0), 0);
}

TEST_F(KtpwCamera, DeletedThroughTheInterface) {
    // release() gives up the smart pointer's ownership, so the delete below is the one that frees
    // the camera.
    PLQ_I_MPI_MON_Camera* cam = Make(m_fake.port()).release();
    ASSERT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    ASSERT_EQ(cam->Realplay(0), 0);
    PushMedia(3);
    // Waits until the frames are queued, so the delete has a full list and a running play to clean
    // up.
    ASSERT_TRUE(kit::waitFor([&] { return cam->GetFrameNum() == 3; }));
    delete cam;  // stops the client and frees the queued frames
    // The platform sees its first connection close, which shows that deleting the camera ended the
    // link without a Disconnect.
    EXPECT_TRUE(m_fake.waitClientClosed(0));
}

}  // namespace
