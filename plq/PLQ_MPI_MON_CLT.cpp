/*
 * Builds fixed-size little-endian request bodies, exchanges them with the platform synchronously
 * and turns the replies into records, lists and error texts. Requests from login, logout and the
 * device queries go through PLQ_F_MPI_MON_CLT_PR_CallRemote, which separates transport failures
 * from results the server refused. The expected order is create, connect, log in, query:
 * connecting stores the server handle the calls use, and login stores the user id that later
 * requests carry. Failures on a valid handle are kept there under a mutex as well as logged. The
 * log queue hook is shared by the clients of a process, and the newest client's queue holds it.
 */
#include "plq/PLQ_MPI_MON_CLT.h"

#include "plq/PLQ_LOG.h"
#include "plq/PlqLimits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// ---- wire codec ----

namespace plq::mon {

namespace {

// Assembles the value byte by byte, so neither host byte order nor the alignment of p matters.
// Bytes 0A 02 03 00 give 0x3020A. The caller guarantees four readable bytes.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Inverse of Le32, low byte first: 0x30103 is written as 03 01 03 00.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies a field text into a record field of the same size, bounded and
// terminated.
void CopyField(char* out, size_t n, const uint8_t* in) {
    // The scan stops at n - 1 so that one byte is left for the terminator: a 32-byte field without
    // a zero yields 31 characters. n must be at least 1, or n - 1 would wrap.
    const size_t k = strnlen(reinterpret_cast<const char*>(in), n - 1);
    std::memcpy(out, in, k);
    // Clears the terminator position and whatever followed the text in the wire field, so no stray
    // bytes reach the record.
    std::memset(out + k, 0, n - k);
}

// The body in a zero-filled block of the layout's size, so every offset of the
// layout can be read whatever the body held.
std::vector<uint8_t> Padded(const uint8_t* body, size_t len, size_t layout) {
    std::vector<uint8_t> r(layout, 0);
    // A null body leaves the block all zero, and a body longer than the layout is cut to it.
    if (body) std::memcpy(r.data(), body, std::min(len, layout));
    return r;
}

}  // namespace

void PutText(uint8_t* field, size_t n, const char* text) {
    std::memset(field, 0, n);
    // The n == 0 test has to come before n - 1 is computed, which would wrap to a huge length. A
    // null text leaves the field empty.
    if (!text || n == 0) return;
    std::memcpy(field, text, strnlen(text, n - 1));
}

// Needs no terminator in the field: 32 non-zero bytes with n = 32 give a string of 32 characters.
std::string GetText(const uint8_t* field, size_t n) {
    const auto* c = reinterpret_cast<const char*>(field);
    return std::string(c, strnlen(c, n));
}

// Layout: user at 0, password at 32, device flag at 64 up to 191. The last four bytes stay 0; the
// reply carries the user id at that same offset, 192. Texts are cut to 31, 31 and 127 characters,
// and a null one becomes an empty field.
std::vector<uint8_t> BuildLoginRequest(const char* user, const char* password, const char* deviceFlag) {
    std::vector<uint8_t> b(PLQ_MPI_MON_LOGIN_REQ_SIZE, 0);
    PutText(&b[0], 32, user);
    PutText(&b[32], 32, password);
    PutText(&b[64], 128, deviceFlag);
    return b;
}

// The id is written even when the result is false, with missing bytes read as 0. A 194-byte body
// therefore gives the low 16 bits of the id and false.
bool ReadLoginReply(const uint8_t* body, size_t len, uint32_t* userId) {
    const std::vector<uint8_t> r = Padded(body, len, 196);
    if (userId) *userId = Le32(&r[192]);
    return len >= 196;
}

// Results 3 to 5 keep their number as the last error code, 34 to 36 become 21 to 23, and other
// values fall back to 11. The text shows the server's number, not the mapped one: result 34
// returns 21 with "Client login fail, [34]Account have expired."
int LoginErrorFor(uint32_t result, std::string* text) {
    int code = PLQ_MPI_MON_ERR_RESULT;
    const char* reason = "Other error.";
    switch (result) {
        case 3: code = PLQ_MPI_MON_ERR_USER_NAME, reason = "User name error."; break;
        case 4: code = PLQ_MPI_MON_ERR_PWD, reason = "Pwd error."; break;
        case 5: code = PLQ_MPI_MON_ERR_USER_OR_PWD, reason = "User or pwd error."; break;
        case 34: code = PLQ_MPI_MON_ERR_EXPIRED, reason = "Account have expired."; break;
        case 35: code = PLQ_MPI_MON_ERR_NOT_ACTIVATED, reason = "User account is not activated."; break;
        case 36: code = PLQ_MPI_MON_ERR_DELINQUENT, reason = "User account has been delinquent downtime."; break;
        default: break;
    }
    if (text) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "Client login fail, [%d]%s", static_cast<int>(result), reason);
        *text = buf;
    }
    return code;
}

std::vector<uint8_t> BuildLogoutRequest(uint32_t userId) {
    std::vector<uint8_t> b(PLQ_MPI_MON_LOGOUT_REQ_SIZE, 0);
    PutLe32(&b[0], userId);
    return b;
}

// Bytes 8 to 11 stay 0 in the request; the reply has its node count at that offset.
std::vector<uint8_t> BuildDevListRequest(uint32_t userId, uint32_t parentNodeId) {
    std::vector<uint8_t> b(PLQ_MPI_MON_DEV_LIST_REQ_SIZE, 0);
    PutLe32(&b[0], userId);
    PutLe32(&b[4], parentNodeId);
    return b;
}

bool ReadDevListReply(const uint8_t* body, size_t len, std::vector<PLQ_S_MPI_MON_DEV_NODE>* nodes,
                      int32_t* count) {
    // Both outputs are reset before the length check, so a false return cannot leave results of an
    // earlier call in them.
    if (nodes) nodes->clear();
    if (count) *count = 0;
    if (!body || len < 12) return false;
    // Read as signed, so 0xFFFFFFFF becomes -1 and ends in the "no nodes" branch instead of asking
    // for four billion.
    const auto n = static_cast<int32_t>(Le32(body + 8));
    // This is the number the reply claims, which can be larger than the number of nodes handed
    // out.
    if (count) *count = n;
    if (n <= 0 || !nodes) return true;
    // Only complete nodes that the body really holds; the count is not trusted.
    const uint64_t held = (static_cast<uint64_t>(len) - 12) / PLQ_MPI_MON_DEV_NODE_SIZE;
    // Example: a body of 300 bytes with a count of 5 holds (300 - 12) / 92 = 3 complete nodes, so
    // 3 are read and the 12 bytes left over are ignored.
    const uint64_t take = std::min<uint64_t>(held, static_cast<uint64_t>(n));
    // Reserving by take rather than by the count keeps a huge count in a small body from causing a
    // huge allocation.
    nodes->reserve(static_cast<size_t>(take));
    for (uint64_t i = 0; i < take; ++i) {
        const uint8_t* p = body + 12 + i * PLQ_MPI_MON_DEV_NODE_SIZE;
        PLQ_S_MPI_MON_DEV_NODE node;
        // Gives byPad a defined value, since nothing below writes it and the record is later
        // passed to the list as raw bytes.
        std::memset(&node, 0, sizeof node);
        node.dwNodeId = Le32(p);
        node.dwParentNodeId = Le32(p + 4);
        node.iNodeType = static_cast<int32_t>(Le32(p + 8));
        CopyField(node.szNodeName, sizeof node.szNodeName, p + 12);
        CopyField(node.szDevId, sizeof node.szDevId, p + 44);
        // Stops after three bytes because offset 79 is the pad byte; the next values start at 80.
        std::memcpy(node.byReserved, p + 76, 3);
        for (int k = 0; k < 3; ++k) node.dwReserved[k] = Le32(p + 80 + 4 * k);
        nodes->push_back(node);
    }
    return true;
}

// The first 36 bytes carry data and the rest of the 1612 stays 0. The request has the same size as
// the layout that ReadDevNodeInfoReply reads.
std::vector<uint8_t> BuildDevNodeInfoRequest(uint32_t userId, const char* devId) {
    std::vector<uint8_t> b(PLQ_MPI_MON_DEV_NODE_INFO_REQ_SIZE, 0);
    PutLe32(&b[0], userId);
    PutText(&b[4], 32, devId);
    return b;
}

void ReadDevNodeInfoReply(const uint8_t* body, size_t len, PLQ_S_MPI_MON_DEV_INFO* info) {
    if (!info) return;
    // The fields lie 8 bytes further on in the body than in the record: the values 40 against 32,
    // the texts 48 against 40 and 1072 against 1064, the last seven values 1584 against 1576. A
    // single memcpy over the record would misplace them, so they are copied one by one.
    const std::vector<uint8_t> r = Padded(body, len, 1612);
    info->dwValue1 = Le32(&r[40]);
    info->dwValue2 = Le32(&r[44]);
    CopyField(info->szText1, sizeof info->szText1, &r[48]);
    CopyField(info->szText2, sizeof info->szText2, &r[1072]);
    for (int k = 0; k < 7; ++k) info->dwValues[k] = Le32(&r[1584 + 4 * k]);
}

}  // namespace plq::mon

// ---- errors and the common call procedure ----

namespace {

// The queue handed to the log module by the newest client, so a client being
// destroyed unhooks its own queue only.
std::atomic<PLQ_S_TOOLS_QUEUE*> g_hookedQueue{nullptr};

void LogFail(const char* text) { PLQ_F_LOG_Print(text, 2); }

// out must have room for 32 bytes. Copying at most 31 into the cleared buffer keeps the
// terminator, and a null input gives an empty text.
void Copy31(char* out, const char* in) {
    std::memset(out, 0, 32);
    if (in) std::memcpy(out, in, strnlen(in, 31));
}

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead just
// before the vector is freed.
void Wipe(std::vector<uint8_t>& b) {
    volatile uint8_t* p = b.data();
    for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace

// Label "Client login" with code -5 gives "Client login call fail, [-5]Wait timeout." Codes
// outside -1 to -6 read "Other error.", and the result is cut to 255 characters.
std::string PLQ_F_MPI_MON_CLT_FormatCallError(const char* label, int code) {
    const char* reason = "Other error.";
    switch (code) {
        case -1: reason = "System error."; break;
        case -2: reason = "No connect."; break;
        case -3: reason = "Create trans fail."; break;
        case -4: reason = "Send request fail."; break;
        case -5: reason = "Wait timeout."; break;
        case -6: reason = "Alloc memory fail."; break;
        default: break;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s call fail, [%d]%s", label ? label : "", code, reason);
    return buf;
}

void PLQ_F_MPI_MON_CLT_PR_SetLastError(PLQ_H_MPI_MON_CLIENT h, int code, const char* text) {
    if (!h) return;
    char line[600];
    {
        // Code and text change together under the lock, so PLQ_F_MPI_MON_CLT_GetLastError cannot
        // pair a new code with an old text. The log line is formatted here too, but printed after
        // the lock is released, so logging does not hold up readers of the error.
        std::lock_guard<std::mutex> lock(h->errorMutex);
        h->iLastErrorCode = code;
        std::memset(h->szLastError, 0, sizeof h->szLastError);
        if (text) std::memcpy(h->szLastError, text, strnlen(text, sizeof h->szLastError - 1));
        std::snprintf(line, sizeof line, "[%d]%s", code, h->szLastError);
    }
    LogFail(line);
}

// Without a handle there is nowhere to store a last error, so the log line is the sole trace of
// the failure.
int PLQ_F_MPI_MON_CLT_PR_CheckHandle(PLQ_H_MPI_MON_CLIENT h, const char* func) {
    if (h) return 1;
    char line[200];
    std::snprintf(line, sizeof line, "%s in_hMonClient error.", func ? func : "");
    LogFail(line);
    return 0;
}

// Two outcomes are kept apart: rc says whether the exchange worked, result is what the server
// answered. A non-zero rc gives FAILED, rc 0 with a non-zero result gives REFUSED, and both 0 give
// OK.
int PLQ_F_MPI_MON_CLT_PR_CallRemote(PLQ_H_MPI_MON_CLIENT h, uint32_t msgId, const char* label, const void* body,
                                    int bodyLen, int ms, uint32_t* outResult, std::vector<uint8_t>* outReply,
                                    int textMode) {
    // Cleared first, so the outputs are defined on every return path, the early ones included.
    if (outResult) *outResult = 0;
    if (outReply) outReply->clear();
    if (!h) return PLQ_MPI_MON_CALL_FAILED;
    char* buf = nullptr;
    int cap = 0;
    int len = 0;
    int result = 0;
    const int rc = PLQ_F_VP_COM_CallRemoteProcess(h->hVpComSrv.load(), msgId, static_cast<const char*>(body), bodyLen,
                                                  &result, &buf, &cap, &len, ms);
    if (rc != 0) {
        PLQ_F_VP_COM_FreeData(buf);
        PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_CALL, PLQ_F_MPI_MON_CLT_FormatCallError(label, rc).c_str());
        return PLQ_MPI_MON_CALL_FAILED;
    }
    if (outResult) *outResult = static_cast<uint32_t>(result);
    if (result != 0) {
        PLQ_F_VP_COM_FreeData(buf);
        // With PLQ_MPI_MON_CALL_OWN_TEXT no last error is set here. The caller must build one from
        // outResult, as PLQ_F_MPI_MON_CLT_Login does.
        if (textMode == PLQ_MPI_MON_CALL_RESULT_TEXT) {
            char text[256];
            std::snprintf(text, sizeof text, "%s fail, ret is %d.", label ? label : "", result);
            PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_RESULT, text);
        }
        return PLQ_MPI_MON_CALL_REFUSED;
    }
    // An empty reply body still counts as OK and leaves the vector empty, so callers have to cope
    // with a size of 0.
    if (outReply && buf && len > 0) {
        // The copy can throw. Catching it here lets buf be freed and reports the failure like a
        // transport error, with code -6, "Alloc memory fail."
        try {
            outReply->assign(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
        } catch (const std::bad_alloc&) {
            PLQ_F_VP_COM_FreeData(buf);
            PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_CALL,
                                              PLQ_F_MPI_MON_CLT_FormatCallError(label, -6).c_str());
            return PLQ_MPI_MON_CALL_FAILED;
        }
    }
    PLQ_F_VP_COM_FreeData(buf);
    return PLQ_MPI_MON_CALL_OK;
}

int PLQ_F_MPI_MON_CLT_PR_OnRecvData(void*, const char*, int) { return 0; }

// ---- connection and sign-in ----

PLQ_H_MPI_MON_CLIENT PLQ_F_MPI_MON_CLT_CreateClient(const char* server, uint16_t port) {
    auto* h = new (std::nothrow) PLQ_S_MPI_MON_CLIENT;
    if (!h) {
        LogFail("PLQ_F_MPI_MON_CLT_CreateClient malloc fail.");
        return nullptr;
    }
    if (!server) {
        LogFail("没有缺省的IP地址.");
        // Neither queue nor connection exists yet, so a plain delete is enough.
        delete h;
        return nullptr;
    }
    // Both arrays start zero-filled and at most size - 1 bytes are copied, which leaves the
    // terminator in place.
    std::memcpy(h->szServer, server, strnlen(server, sizeof h->szServer - 1));
    std::memcpy(h->szServerAddr, server, strnlen(server, sizeof h->szServerAddr - 1));
    h->usServerPort = port;
    if (!PLQ_F_TOOLS_QUEUE_InitQueue(&h->pLogQueue)) {
        // The handle is destroyed right after this, so the caller cannot query the error; the
        // logged line is what remains of it.
        PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_CREATE, "Init queue fail.");
        PLQ_F_MPI_MON_CLT_DestroyClient(h);
        return nullptr;
    }
    // Remembers which queue the log module was given. A client created later replaces it, and
    // PLQ_F_MPI_MON_CLT_DestroyClient compares against this value.
    g_hookedQueue.store(h->pLogQueue);
    PLQ_F_LOG_SetLogQueue(h->pLogQueue);
    h->iState.store(PLQ_MPI_MON_STATE_NONE);
    PLQ_F_LOG_PrintInfo("Create client success!");
    return h;
}

int PLQ_F_MPI_MON_CLT_ConnectServer(PLQ_H_MPI_MON_CLIENT h, int connMs) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(h, "PLQ_F_MPI_MON_CLT_ConnectServer")) return 0;
    // A repeated sign-in stops the old connection before making a new one.
    PLQ_F_MPI_MON_CLT_DisconnectServer(h);
    h->iState.store(PLQ_MPI_MON_STATE_CONNECTING);
    PLQ_H_VP_COM_SERVER srv =
        PLQ_F_VP_COM_StartServer(h->szServerAddr, h->usServerPort, PLQ_F_MPI_MON_CLT_PR_OnRecvData, h, connMs);
    if (!srv) {
        PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_CONNECT, "Connect server fail.");
        return 0;
    }
    // The handle is published before the state, so a thread that sees "connected" can already load
    // the server handle.
    h->hVpComSrv.store(srv);
    h->iState.store(PLQ_MPI_MON_STATE_CONNECTED);
    PLQ_F_LOG_PrintInfo("Connect Server success!");
    return 1;
}

void PLQ_F_MPI_MON_CLT_DisconnectServer(PLQ_H_MPI_MON_CLIENT h) {
    if (!h) return;
    // The exchange takes the handle out and leaves null in one step, so two overlapping calls
    // cannot both stop the same server. iState is not changed here;
    // PLQ_F_MPI_MON_CLT_GetClientState corrects it when asked.
    PLQ_F_VP_COM_StopServer(h->hVpComSrv.exchange(nullptr));
}

int PLQ_F_MPI_MON_CLT_Login(PLQ_H_MPI_MON_CLIENT h, const char* user, const char* password, const char* deviceFlag) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(h, "PLQ_F_MPI_MON_CLT_Login")) return 0;
    std::vector<uint8_t> body = plq::mon::BuildLoginRequest(user, password, deviceFlag);
    uint32_t result = 0;
    std::vector<uint8_t> reply;
    // Login has a time limit of its own, separate from the one the other calls share, and asks for
    // OWN_TEXT because its refusals are translated below.
    const int rc = PLQ_F_MPI_MON_CLT_PR_CallRemote(h, PLQ_MPI_MON_MSG_LOGIN, "Client login", body.data(),
                                                   static_cast<int>(body.size()), plq::Limits().monLoginMs.load(),
                                                   &result, &reply, PLQ_MPI_MON_CALL_OWN_TEXT);
    // The password leaves no copy behind.
    Wipe(body);
    // PLQ_F_MPI_MON_CLT_PR_CallRemote has already set the last error for this case.
    if (rc == PLQ_MPI_MON_CALL_FAILED) return 0;
    if (rc == PLQ_MPI_MON_CALL_REFUSED) {
        std::string text;
        const int code = plq::mon::LoginErrorFor(result, &text);
        PLQ_F_MPI_MON_CLT_PR_SetLastError(h, code, text.c_str());
        return 0;
    }
    uint32_t userId = 0;
    plq::mon::ReadLoginReply(reply.data(), reply.size(), &userId);
    Copy31(h->szUserName, user);
    Copy31(h->szDeviceFlag, deviceFlag);
    // The id is stored before the state, so a thread that sees "logged in" also finds the id.
    h->dwUserId.store(userId);
    h->iState.store(PLQ_MPI_MON_STATE_LOGINED);
    PLQ_F_LOG_PrintInfo("Client login success!");
    return 1;
}

void PLQ_F_MPI_MON_CLT_Logout(PLQ_H_MPI_MON_CLIENT h) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(h, "PLQ_F_MPI_MON_CLT_Logout")) return;
    const uint32_t userId = h->dwUserId.load();
    // Id 0 means nobody is signed in, so no request is sent.
    if (userId == 0) return;
    const std::vector<uint8_t> body = plq::mon::BuildLogoutRequest(userId);
    // If the call fails or is refused, the user id is kept and logout can be tried again.
    if (PLQ_F_MPI_MON_CLT_PR_CallRemote(h, PLQ_MPI_MON_MSG_LOGOUT, "Client logout", body.data(),
                                        static_cast<int>(body.size()), plq::Limits().monCallMs.load(), nullptr,
                                        nullptr, PLQ_MPI_MON_CALL_RESULT_TEXT) != PLQ_MPI_MON_CALL_OK)
        return;
    h->dwUserId.store(0);
    PLQ_F_LOG_PrintInfo("Client logout success!");
}

int PLQ_F_MPI_MON_CLT_GetClientState(PLQ_H_MPI_MON_CLIENT h) {
    if (!h) return 0;
    // Reading the state also updates it: a lost connection is noticed here, and the stored state
    // drops to 0 whatever it was before.
    if (!PLQ_F_VP_COM_IsConnected(h->hVpComSrv.load())) h->iState.store(PLQ_MPI_MON_STATE_NONE);
    return h->iState.load();
}

int PLQ_F_MPI_MON_CLT_GetLastError(PLQ_H_MPI_MON_CLIENT h, int size, char* text) {
    if (!h) return -1;
    std::lock_guard<std::mutex> lock(h->errorMutex);
    if (text && size > 0) {
        // With size 8 the text "Connect server fail." comes out as "Connect" plus terminator. With
        // size 1 only the terminator is written, and with null text or size 0 just the code is
        // returned.
        const size_t n = strnlen(h->szLastError, static_cast<size_t>(size - 1));
        std::memcpy(text, h->szLastError, n);
        text[n] = 0;
    }
    return h->iLastErrorCode;
}

void PLQ_F_MPI_MON_CLT_DestroyClient(PLQ_H_MPI_MON_CLIENT h) {
    if (!h) return;
    // The server was started with h as its callback argument, so it is stopped before h is
    // deleted.
    PLQ_F_MPI_MON_CLT_DisconnectServer(h);
    // The log module stops using the queue before it goes.
    PLQ_S_TOOLS_QUEUE* mine = h->pLogQueue;
    // Unhooks only if this client's queue is still the hooked one: with clients A and then B
    // created, destroying A leaves B's queue in use. On a mismatch the exchange overwrites mine
    // with the current queue, which is why the next line goes back to h->pLogQueue.
    if (mine && g_hookedQueue.compare_exchange_strong(mine, nullptr)) PLQ_F_LOG_SetLogQueue(nullptr);
    PLQ_F_TOOLS_QUEUE_UninitQueue(&h->pLogQueue);
    delete h;
}

// ---- device tree ----

PLQ_S_TOOLS_LIST* PLQ_F_MPI_MON_CLT_DevList_Query(PLQ_H_MPI_MON_CLIENT h, uint32_t parent) {
    // Null stands for failure. A successful reply without nodes gives an empty list, which the
    // caller still has to release.
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(h, "PLQ_F_MPI_MON_CLT_DevList_Query")) return nullptr;
    const std::vector<uint8_t> body = plq::mon::BuildDevListRequest(h->dwUserId.load(), parent);
    std::vector<uint8_t> reply;
    if (PLQ_F_MPI_MON_CLT_PR_CallRemote(h, PLQ_MPI_MON_MSG_DEV_LIST_QUERY, "Download dev list", body.data(),
                                        static_cast<int>(body.size()), plq::Limits().monCallMs.load(), nullptr,
                                        &reply, PLQ_MPI_MON_CALL_RESULT_TEXT) != PLQ_MPI_MON_CALL_OK)
        return nullptr;
    std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes;
    plq::mon::ReadDevListReply(reply.data(), reply.size(), &nodes);
    PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateList();
    if (!list) {
        PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_CREATE, "Create list fail.");
        return nullptr;
    }
    for (const auto& node : nodes) {
        if (!PLQ_F_TOOLS_LIST_AddData(list, &node, static_cast<int>(sizeof node))) {
            PLQ_F_MPI_MON_CLT_PR_SetLastError(h, PLQ_MPI_MON_ERR_ADD_LIST, "Add data to list fail.");
            // A partly filled list is dropped, so the caller gets the whole set of nodes or null.
            PLQ_F_TOOLS_LIST_DestroyList(list);
            return nullptr;
        }
    }
    PLQ_F_TOOLS_LIST_MoveFirst(list);
    PLQ_F_LOG_PrintInfo("Download dev list success!");
    return list;
}

// The handle is not used. The cast relies on the list holding PLQ_S_MPI_MON_DEV_NODE records, as
// PLQ_F_MPI_MON_CLT_DevList_Query fills it.
PLQ_S_MPI_MON_DEV_NODE* PLQ_F_MPI_MON_CLT_DevList_MoveFirst(PLQ_H_MPI_MON_CLIENT, PLQ_S_TOOLS_LIST* list) {
    return static_cast<PLQ_S_MPI_MON_DEV_NODE*>(PLQ_F_TOOLS_LIST_MoveFirst(list));
}

PLQ_S_MPI_MON_DEV_NODE* PLQ_F_MPI_MON_CLT_DevList_GetNext(PLQ_H_MPI_MON_CLIENT, PLQ_S_TOOLS_LIST* list) {
    return static_cast<PLQ_S_MPI_MON_DEV_NODE*>(PLQ_F_TOOLS_LIST_GetNext(list));
}

void PLQ_F_MPI_MON_CLT_DevList_Release(PLQ_H_MPI_MON_CLIENT, PLQ_S_TOOLS_LIST* list) {
    PLQ_F_TOOLS_LIST_DestroyList(list);
}

int PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(PLQ_H_MPI_MON_CLIENT h, const PLQ_S_MPI_MON_DEV_NODE* node,
                                       PLQ_S_MPI_MON_DEV_INFO* info) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(h, "PLQ_F_MPI_MON_CLT_QueryDevNodeInfo")) return 0;
    // Null arguments return 0 without touching the last error, so an older error may still be
    // stored there.
    if (!node || !info) return 0;
    char devId[32];
    // Guarantees a terminated id even if the caller's record has no zero in its 32 bytes.
    Copy31(devId, node->szDevId);
    const std::vector<uint8_t> body = plq::mon::BuildDevNodeInfoRequest(h->dwUserId.load(), devId);
    std::vector<uint8_t> reply;
    if (PLQ_F_MPI_MON_CLT_PR_CallRemote(h, PLQ_MPI_MON_MSG_QUERY_DEV_NODE_INFO, "Query dev node info", body.data(),
                                        static_cast<int>(body.size()), plq::Limits().monCallMs.load(), nullptr,
                                        &reply, PLQ_MPI_MON_CALL_RESULT_TEXT) != PLQ_MPI_MON_CALL_OK)
        return 0;
    // Reached after a successful call only, so on failure the caller's record keeps its contents.
    plq::mon::ReadDevNodeInfoReply(reply.data(), reply.size(), info);
    PLQ_F_LOG_PrintInfo("Query dev info success!");
    return 1;
}

// ---- log hooks ----

int PLQ_F_MPI_MON_CLT_GetLogMsg(PLQ_H_MPI_MON_CLIENT h, int size, int* level, char* text, int ms) {
    if (!h || !h->pLogQueue) return 0;
    char* buf = nullptr;
    int len = 0;
    int cap = 0;
    if (!PLQ_F_TOOLS_QUEUE_GetData(h->pLogQueue, &buf, &len, &cap, ms)) {
        PLQ_F_TOOLS_QUEUE_FreeDataBuf(&buf);
        return 0;
    }
    PLQ_S_LOG_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    // The copy is bounded by both the record and the buffer. A shorter buffer leaves the remaining
    // fields 0, and a negative length counts as 0.
    std::memcpy(&rec, buf, std::min<size_t>(sizeof rec, len > 0 ? static_cast<size_t>(len) : 0));
    PLQ_F_TOOLS_QUEUE_FreeDataBuf(&buf);
    if (level) *level = rec.iLogLevel;
    if (text && size > 0) {
        // Limited by the record's text field as well as by the caller's buffer, because a full
        // text field need not contain a terminator.
        const size_t n = strnlen(rec.szLogText, std::min(sizeof rec.szLogText, static_cast<size_t>(size - 1)));
        std::memcpy(text, rec.szLogText, n);
        text[n] = 0;
    }
    return 1;
}

PLQ_S_THREAD_EVENT* PLQ_F_MPI_MON_CLT_GetLogEvent(PLQ_H_MPI_MON_CLIENT h) {
    if (!h || !h->pLogQueue) return nullptr;
    return PLQ_F_TOOLS_QUEUE_GetDataEvent(h->pLogQueue);
}

int PLQ_F_MPI_MON_CLT_SetLogMsgMaxNum(PLQ_H_MPI_MON_CLIENT h, int n) {
    if (!h || !h->pLogQueue) return 0;
    PLQ_F_TOOLS_QUEUE_SetMaxNum(h->pLogQueue, n);
    return 1;
}

int PLQ_F_MPI_MON_CLT_SetFileLog(PLQ_H_MPI_MON_CLIENT h, int flag) {
    if (!h) return 0;
    // The flag is noted on the handle, but the log module receives it without a handle, so the
    // setting is not tied to this client.
    h->iFileLog = flag;
    PLQ_F_LOG_SetFileLog(flag);
    return 1;
}

// Takes no client handle: the log server is started and stopped independently of any client.
int PLQ_F_MPI_MON_CLT_StartLogServer(uint16_t port) { return PLQ_F_LOG_StartLogServer(port) ? 1 : 0; }

void PLQ_F_MPI_MON_CLT_StopLogServer() { PLQ_F_LOG_StopLogServer(); }
