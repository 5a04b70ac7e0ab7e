// QVSP camera against the fake QVSP media server: connection parameters,
// connect and play codes, frames in the list with their heads, the user's
// callback, a lost and regained media connection, and the operations this
// camera does not offer.
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_MPI_MON_CAMERA.h"
#include "plq/PLQ_MPI_MON_CLT.h"
#include "plq/PLQ_MPI_MON_CLT_MG.h"
#include "plq/PLQ_MPI_MON_VCP.h"
#include "plq/PLQ_VPI_KTPW.h"
#include "plq/PLQ_VP_COM.h"
#include "plq/PlqLimits.h"
#include "tests/fakes/PlatformFake.h"
#include "tests/fakes/PlatformFakeAccount.h"
#include "tests/fakes/PlatformFakeKtpw.h"
#include "tests/fakes/PlatformFakeManage.h"
#include "tests/fakes/QvspFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/plq/PlqTestLimits.h"

#include <gtest/gtest.h>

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

using fakes::PlatformFake;
using fakes::QvspFake;
using fakes::QvspFakeConfig;
using kit::Bytes;
using namespace std::chrono_literals;

// Fetches the text and, when asked, the code in one call, so both describe the same error.
std::string LastError(PLQ_I_MPI_MON_Camera& cam, int* code = nullptr) {
    char text[512];
    const int c = cam.GetLastError(sizeof text, text);
    if (code) *code = c;
    return text;
}

// Shrinks the media channel's clocks for one test.
class ScopedQvspLimits {
public:
    // exchange stores the new value and returns the old one, which the destructor writes back.
    ScopedQvspLimits(int reconnectGapMs, int mediaTimeoutMs) {
        auto& l = plq::Limits();
        m_gap = l.qvspReconnectGapMs.exchange(reconnectGapMs);
        m_media = l.qvspMediaTimeoutMs.exchange(mediaTimeoutMs);
    }
    ~ScopedQvspLimits() {
        plq::Limits().qvspReconnectGapMs = m_gap;
        plq::Limits().qvspMediaTimeoutMs = m_media;
    }

private:
    int m_gap, m_media;
};

// Gives each test its own fake platform, VP_COM server and monitoring client. The fake is a
// member, so it is listening before SetUp needs its port and outlives TearDown. Cameras are locals
// of the test body and are gone before TearDown destroys the handles they were given.
class QvspCamera : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plq-cam-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        PLQ_F_LOG_SetLogDir(m_dir.c_str());
        PLQ_F_LOG_SetConsolePrint(0);
        m_server = PLQ_F_VP_COM_StartServer("127.0.0.1", m_platform.port(), nullptr, nullptr, plqtest::kWaitMs);
        ASSERT_NE(m_server, nullptr);
        m_client = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", m_platform.port());
        ASSERT_NE(m_client, nullptr);
    }
    void TearDown() override {
        PLQ_F_MPI_MON_CLT_DestroyClient(m_client);
        PLQ_F_VP_COM_StopServer(m_server);
        PLQ_F_LOG_SetConsolePrint(1);
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)std::system(cmd.c_str());
    }

    // Builds a camera that is ready to connect but not connected. The port and channel reach it
    // through the connection string alone, so a test picks its media server and channel here.
    std::unique_ptr<PLQ_C_VPI_QVSP_Camera> Make(uint16_t port, int channel = 3) {
        auto cam = std::make_unique<PLQ_C_VPI_QVSP_Camera>();
        cam->m_iAccessKind = 0;
        cam->m_dwVendorId = 1005;
        cam->m_hMonClient = m_client;
        cam->m_hVpComSrv = m_server;
        std::strcpy(cam->m_szCameraId, "cam-1005");
        // This function reports success as 1, while the camera's own Connect reports it as 0.
        EXPECT_EQ(PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(cam->m_szConnParam, "127.0.0.1", port, "u", "p", channel), 1);
        return cam;
    }

    std::string m_dir;
    PlatformFake m_platform;
    PLQ_H_VP_COM_SERVER m_server = nullptr;
    PLQ_H_MPI_MON_CLIENT m_client = nullptr;
};

// Each failure here returns 1, so the error text is what tells the causes apart. The media server
// runs throughout to prove at the end that no attempt got as far as a connection.
TEST_F(QvspCamera, MissingPiecesGiveOne) {
    QvspFake media({});
    auto cam = Make(media.port());
    EXPECT_EQ(cam->StopPlay(), 1);
    EXPECT_EQ(LastError(*cam), "m_hTcpConnect is NULL.");
    EXPECT_EQ(cam->Realplay(0), 1);
    EXPECT_EQ(LastError(*cam), "m_hTcpConnect is NULL.");

    // This string has no DevChNo part. Connect must fail while reading it and leave the state at
    // 0, unlike a failed login, which leaves 1.
    std::strcpy(cam->m_szConnParam, "VendorId=1005,DevIp=127.0.0.1,DevPort=1,DevUserName=u,DevUserPwd=p");
    EXPECT_EQ(cam->Connect(1000), 1);
    EXPECT_EQ(LastError(*cam), "PLQ_F_MPI_MON_VCP_QVSP_GetConnParam fail.");
    EXPECT_EQ(cam->GetConnectState(), 0);

    auto bare = std::make_unique<PLQ_C_VPI_QVSP_Camera>();
    EXPECT_EQ(bare->Connect(1000), 1);
    EXPECT_EQ(LastError(*bare), "m_hMonClient or m_hVpComSrv is NULL.");

    // A buffer of 8 bytes gets the code and the first 7 characters.
    char small[8];
    // Filling the buffer first means the terminator that EXPECT_STREQ finds was written by the
    // call: 7 characters plus the zero make 8.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(bare->GetLastError(sizeof small, small), 1);
    EXPECT_STREQ(small, "m_hMonC");
    // With no room or no buffer the code is still returned, so a caller can ask for it alone.
    EXPECT_EQ(bare->GetLastError(0, small), 1);
    EXPECT_EQ(bare->GetLastError(8, nullptr), 1);
    EXPECT_EQ(media.connectionCount(), 0u);
}

TEST_F(QvspCamera, ConnectOnceAndPlayOnce) {
    QvspFake media({});
    auto cam = Make(media.port(), 7);
    ASSERT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    EXPECT_EQ(cam->GetConnectState(), 2);
    // A second Connect on a connected camera succeeds without opening another link; the connection
    // count below stays at 1.
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    ASSERT_TRUE(media.waitRequests(3, 1));
    EXPECT_EQ(media.connectionCount(), 1u);
    // The channel asked for the camera's channel number as its ACQID.
    for (const auto& r : media.requests())
        if (r.command == 3) { EXPECT_EQ(r.bytes, (Bytes{0, 0, 0, 6, 3, 7, 0, 0, 0, 0})); }

    EXPECT_EQ(cam->GetPlayState(), 0);
    ASSERT_EQ(cam->Realplay(0), 0);
    EXPECT_EQ(cam->GetPlayState(), 1);
    // A second play is refused with 15 and the first goes on, so the StopPlay that follows still
    // has a play to end.
    EXPECT_EQ(cam->Realplay(0), 15);
    EXPECT_EQ(LastError(*cam), "Playing.");
    EXPECT_EQ(cam->StopPlay(), 0);
    EXPECT_EQ(cam->GetPlayState(), 0);
    // Once connected, stopping with no play running is a success; before the first Connect the
    // same call gives 1.
    EXPECT_EQ(cam->StopPlay(), 0);
    cam->Disconnect();
    EXPECT_EQ(cam->GetConnectState(), 0);
}

TEST_F(QvspCamera, ConnectFailureLeavesConnecting) {
    QvspFakeConfig c;
    // A response code of 0 makes the fake refuse the login, so the link opens but the connect
    // fails.
    c.respCode = 0;
    QvspFake media({}, c);
    auto cam = Make(media.port());
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 2);
    EXPECT_EQ(LastError(*cam), "Connect server fail.");
    // The state is 1 here, neither the 0 of a camera that is disconnected nor the 2 of one that is
    // connected.
    EXPECT_EQ(cam->GetConnectState(), 1);
}

// Follows frames from the server's bytes to both outlets: first the list read with GetFrame, then
// the callback given to RealplayEx.
TEST_F(QvspCamera, MediaReachesTheFrameListWithItsHead) {
    QvspFake media({});
    auto cam = Make(media.port());
    ASSERT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    ASSERT_TRUE(media.waitRequests(3, 1));
    ASSERT_EQ(cam->Realplay(0), 0);
    const Bytes video = {0, 0, 0, 1, 0x41, 9, 8, 7, 6};
    const Bytes audio(100, 0x55);
    media.sendRaw(fakes::QvspVideo('e', 1234, video));
    media.sendRaw(fakes::QvspVideo('c', 1235, video));
    media.sendRaw(fakes::QvspAudio(99, audio));
    struct Want {
        std::vector<int32_t> head;
        Bytes payload;
    };
    // Word 0 is 0 for video and 1 for audio, and word 1 carries the stamp that was sent. In the
    // video heads word 7 follows the frame letter: 'e' gives 2 and 'c' gives 1.
    const std::vector<Want> wants = {
        {{0, 1234, 10, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, video},
        {{0, 1235, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, video},
        {{1, 99, 0, 0, 0, 0, 0, 0, 20, 0, 0, 1, 0, 0, 0}, audio},
    };
    // Frames must come out in the order sent. Each one is handed back with ReleaseFrame after its
    // head and payload have been compared.
    for (const Want& w : wants) {
        PLQ_S_VPI_FRAME* f = cam->GetFrame(plqtest::kWaitMs);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::vector<int32_t>(f->stHead.aiWord, f->stHead.aiWord + 15), w.head);
        EXPECT_EQ(Bytes(f->pData, f->pData + f->iDataLen), w.payload);
        cam->ReleaseFrame(f);
    }
    EXPECT_EQ(cam->GetFrameNum(), 0);
    cam->ReleaseFrame(nullptr);

    // With the user's callback set, frames go there instead.
    ASSERT_EQ(cam->StopPlay(), 0);
    // The callback is a plain function pointer, so the lambda cannot capture; static variables are
    // how it reaches the test.
    static std::atomic<int> frames{0};
    static std::atomic<uint32_t> user{0};
    ASSERT_EQ(cam->RealplayEx(0, [](uint32_t u, const PLQ_S_VPI_FRAME_HEAD*, const char*, int len) {
        // 9 is the size of the video payload above, so a frame passed on with its head or cut
        // short would not count.
        if (len == 9) ++frames;
        user = u;
    }, 77), 0);
    media.sendRaw(fakes::QvspVideo('d', 1, video));
    ASSERT_TRUE(kit::waitFor([] { return frames.load() == 1; }));
    EXPECT_EQ(user.load(), 77u);
    // The callback took the frame, so the list must still be empty.
    EXPECT_EQ(cam->GetFrameNum(), 0);
}

// Walks through a link lost to silence: connected, dropped, a refused retry, then connected again
// without help from the test. Both limits are 300 ms so that the watchdog and the retry come
// quickly.
TEST_F(QvspCamera, ReconnectedChannelReportsConnectedAgain) {
    ScopedQvspLimits limits(300, 300);
    QvspFake media({});
    auto cam = Make(media.port());
    ASSERT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    ASSERT_EQ(cam->Realplay(0), 0);
    ASSERT_TRUE(media.waitRequests(3, 1));
    // One frame, then silence: the channel's watchdog drops the link and says
    // so; the server refuses logins for a while.
    QvspFakeConfig refusing;
    refusing.respCode = 0;
    // The refusal has to be in place before the silence starts; otherwise the first retry could
    // log in and the state of 0 might be missed.
    media.setConfig(refusing);
    media.sendRaw(fakes::QvspVideo('c', 4, Bytes(4, 1)));
    ASSERT_TRUE(kit::waitFor([&] { return cam->GetConnectState() == 0; }));
    // Losing the link also clears the play state, which is why Realplay at the end returns 0 and
    // not 15.
    EXPECT_EQ(cam->GetPlayState(), 0);
    // A second connection proves that a retry took place; as its login is refused, the camera must
    // still report 0.
    ASSERT_TRUE(kit::waitFor([&] { return media.connectionCount() >= 2; }));
    EXPECT_EQ(cam->GetConnectState(), 0);
    // The channel reconnects on its own and the camera is connected again.
    media.setConfig(QvspFakeConfig{});
    // The count covers the whole test: one command 3 from the first login and one from the login
    // that succeeds after the retries.
    ASSERT_TRUE(media.waitRequests(3, 2));
    ASSERT_TRUE(kit::waitFor([&] { return cam->GetConnectState() == 2; }));
    EXPECT_EQ(cam->Connect(plqtest::kWaitMs), 0);
    // Media still flows into the list while no play is noted.
    PLQ_S_VPI_FRAME* f = cam->GetFrame(plqtest::kWaitMs);
    ASSERT_NE(f, nullptr);
    // Stamp 4 was queued before the link was lost, so the list keeps its frames across a
    // reconnect; stamp 5 then arrives over the new link.
    EXPECT_EQ(f->stHead.aiWord[1], 4);
    cam->ReleaseFrame(f);
    media.sendRaw(fakes::QvspVideo('c', 5, Bytes(4, 1)));
    f = cam->GetFrame(plqtest::kWaitMs);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stHead.aiWord[1], 5);
    cam->ReleaseFrame(f);
    EXPECT_EQ(cam->Realplay(0), 0);
}

// Pins the fixed answers of a camera that was never connected. They follow no single pattern:
// GetRecordState and GetAlarmState give 1, while PlayControl and PtzControl give 0.
TEST_F(QvspCamera, OperationsItDoesNotOffer) {
    PLQ_I_MPI_MON_Camera* cam = new PLQ_C_VPI_QVSP_Camera();
    PLQ_S_VPI_TIME t{};
    EXPECT_EQ(cam->SearchRecordFile(&t, &t, 0), nullptr);
    PLQ_S_VPI_RECORD_FILE rec;
    // Each byte is set to 0x5A, so an untouched 32-bit field reads 0x5A5A5A5A.
    std::memset(&rec, 0x5A, sizeof rec);
    EXPECT_EQ(cam->RecordFileList_MoveFirst(nullptr), 1);
    EXPECT_EQ(cam->RecordFileList_GetNext(nullptr, &rec), 0);
    EXPECT_EQ(rec.dwAt128, 0x5A5A5A5Au);  // nothing written
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam->GetAlarmInfo(5000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s * kit::kSlow);  // not the 5 s asked
    EXPECT_EQ(cam->IsBackplay(), 0);
    EXPECT_EQ(cam->Backplay("x"), 0);
    EXPECT_EQ(cam->PlayControl(1, 1), 0);
    EXPECT_EQ(cam->PtzControl(1, 2, 3, 4), 0);
    EXPECT_EQ(cam->StartRecord(), 0);
    EXPECT_EQ(cam->GetRecordState(), 1);
    EXPECT_EQ(cam->StartGetAlarmInfo(), 1);
    EXPECT_EQ(cam->GetAlarmState(), 1);
    EXPECT_EQ(cam->SetAlarmCallback(nullptr, 0), 1);
    EXPECT_EQ(cam->GetFrame(0), nullptr);
    // Deleted through the interface pointer, which relies on its virtual destructor.
    delete cam;
}

// The whole road: sign in, let the platform client make each kind of camera
// from its connection parameters, and take live media from both.
TEST_F(QvspCamera, CamerasMadeByThePlatformClientPlay) {
    QvspFake media({});
    fakes::PlatformAccount::Install(m_platform, std::make_shared<fakes::PlatformAccount>());
    auto state = std::make_shared<fakes::ManageFakeState>();
    char qvspParam[1024];
    ASSERT_EQ(PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(qvspParam, "127.0.0.1", media.port(), "u", "p", 5), 1);
    // The vendor number goes with the kind of camera: 1005 carries a QVSP string that points at
    // the media fake, 2080 a KTPW entry that points back at the platform.
    state->connParams["Q1"] = {1, 0, 1005, qvspParam, "127.0.0.1", m_platform.port(), "", 0};
    state->connParams["K1"] = {1, 2, 2080, "VendorId=2080,DevChNo=1", "127.0.0.1", m_platform.port(), "", 0};
    fakes::InstallManageHandlers(m_platform, state);
    fakes::PlatformKtpwConfig ktpw;
    // The fake sends five frames by itself when play starts, so the loop below reads stamps 0 to 4
    // without any push.
    ktpw.framesOnPlay = 5;
    fakes::PlatformKtpw::Install(m_platform, std::make_shared<fakes::PlatformKtpw>(ktpw));

    PLQ_H_MPI_MON_CLIENT client = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", m_platform.port());
    // The client calls report success as 1, the camera calls further down as 0.
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(client, plqtest::kWaitMs), 1);
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_Login(client, "admin", "admin", "pc"), 1);

    PLQ_I_MPI_MON_Camera* k = PLQ_F_MPI_MON_CreateCamera(client, "K1");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->Connect(plqtest::kWaitMs), 0);
    ASSERT_EQ(k->Realplay(0), 0);
    for (int i = 0; i < 5; ++i) {
        PLQ_S_VPI_FRAME* f = k->GetFrame(plqtest::kWaitMs);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->stHead.aiWord[1], i);
        k->ReleaseFrame(f);
    }
    // A camera is destroyed through the client that made it, so this must come before
    // DestroyClient.
    PLQ_F_MPI_MON_DestroyCamera(client, k);

    PLQ_I_MPI_MON_Camera* q = PLQ_F_MPI_MON_CreateCamera(client, "Q1");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->Connect(plqtest::kWaitMs), 0);
    ASSERT_EQ(q->Realplay(0), 0);
    ASSERT_TRUE(media.waitRequests(3, 1));
    // The first four bytes are a big-endian length of 6, counting the bytes after it: command 3,
    // channel 5 and four zeros.
    for (const auto& r : media.requests())
        if (r.command == 3) { EXPECT_EQ(r.bytes, (Bytes{0, 0, 0, 6, 3, 5, 0, 0, 0, 0})); }
    media.sendRaw(fakes::QvspVideo('e', 42, Bytes(8, 3)));
    PLQ_S_VPI_FRAME* f = q->GetFrame(plqtest::kWaitMs);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stHead.aiWord[1], 42);
    EXPECT_EQ(f->iDataLen, 8);
    q->ReleaseFrame(f);
    PLQ_F_MPI_MON_DestroyCamera(client, q);
    PLQ_F_MPI_MON_CLT_DestroyClient(client);
}

}  // namespace
