#pragma once
// MPI_MON_CLT: the account client of the monitoring platform. A client handle
// holds one VP_COM server handle, the signed-in user, the last error and a queue
// that receives the library's log records. Every platform call is one
// synchronous request/reply exchange on the caller's thread.
#include "plq/PLQ_TOOLS.h"
#include "plq/PLQ_VP_COM.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// ---- records ----

// A node of the platform's device tree, as in the device-list reply: 92 bytes,
// little-endian.
struct _QV_PLQ_S_MPI_MON_DEV_NODE {
    uint32_t dwNodeId;
    uint32_t dwParentNodeId;  // 0 for the top level
    int32_t iNodeType;        // 0 directory, 1 recorder, any other value camera
    char szNodeName[32];      // GB18030 text, terminated
    char szDevId[32];         // empty for a directory
    uint8_t byReserved[3];    // copied as they come
    uint8_t byPad;            // not copied (0 in the list)
    uint32_t dwReserved[3];   // copied as they come
};
typedef _QV_PLQ_S_MPI_MON_DEV_NODE PLQ_S_MPI_MON_DEV_NODE;
static_assert(sizeof(PLQ_S_MPI_MON_DEV_NODE) == 92);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_NODE, iNodeType) == 8);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_NODE, szNodeName) == 12);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_NODE, szDevId) == 44);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_NODE, byReserved) == 76);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_NODE, byPad) == 79);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_NODE, dwReserved) == 80);

// Device information (PLQ_F_MPI_MON_CLT_QueryDevNodeInfo). Of the seven values
// the second is a plain number, the third the longitude and the fourth the
// latitude (each as value >> 6 and value & 0x3F).
struct _QV_PLQ_S_MPI_MON_DEV_INFO {
    char szDevId[32];  // not written by the query
    uint32_t dwValue1;
    uint32_t dwValue2;
    char szText1[1024];
    char szText2[512];
    uint32_t dwValues[7];
};
typedef _QV_PLQ_S_MPI_MON_DEV_INFO PLQ_S_MPI_MON_DEV_INFO;
static_assert(sizeof(PLQ_S_MPI_MON_DEV_INFO) == 1604);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_INFO, szText1) == 40);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_INFO, szText2) == 1064);
static_assert(offsetof(PLQ_S_MPI_MON_DEV_INFO, dwValues) == 1576);

// Client handle. Used by one thread at a time; the last error, the state and
// the user id may still be read from other threads.
struct PLQ_S_MPI_MON_CLIENT {
    std::atomic<PLQ_S_VP_COM_SERVER*> hVpComSrv{nullptr};  // null until connected
    char szServer[128] = {};     // the text given at creation, at most 127 characters
    char szServerAddr[40] = {};  // its first 39 characters; used to connect
    uint16_t usServerPort = 0;
    // Kept from the last successful login, at most 31 characters each. The
    // password is not kept.
    char szUserName[32] = {};
    char szDeviceFlag[32] = {};
    std::atomic<int32_t> iState{0};  // 0 created or lost, 1 connecting, 2 connected, 3 logged in
    std::atomic<uint32_t> dwUserId{0};  // 0: not logged in
    std::mutex errorMutex;  // guards the last error
    int32_t iLastErrorCode = 0;
    char szLastError[512] = {};
    PLQ_S_TOOLS_QUEUE* pLogQueue = nullptr;
    int32_t iFileLog = 0;
};
typedef PLQ_S_MPI_MON_CLIENT* PLQ_H_MPI_MON_CLIENT;

// ---- catalogue ----

enum : uint32_t {
    PLQ_MPI_MON_MSG_REGISTER = 0x30101,
    PLQ_MPI_MON_MSG_UNREGISTER = 0x30102,
    PLQ_MPI_MON_MSG_LOGIN = 0x30103,
    PLQ_MPI_MON_MSG_LOGOUT = 0x30104,
    PLQ_MPI_MON_MSG_UPDATE_CLIENT_INFO = 0x30105,
    PLQ_MPI_MON_MSG_MODIFY_USER_PWD = 0x30106,
    PLQ_MPI_MON_MSG_QUERY_USER_GLOBAL_POPEDOM = 0x30107,
    PLQ_MPI_MON_MSG_QUERY_USER_DEV_POPEDOM = 0x30108,
    PLQ_MPI_MON_MSG_ADD_NODE = 0x30201,
    PLQ_MPI_MON_MSG_DEL_NODE = 0x30202,
    PLQ_MPI_MON_MSG_QUERY_NODE_INFO = 0x30203,
    PLQ_MPI_MON_MSG_ADD_DEV = 0x30204,
    PLQ_MPI_MON_MSG_DEL_DEV = 0x30205,
    PLQ_MPI_MON_MSG_MODIFY_DEV_CONN_PARAM = 0x30206,
    PLQ_MPI_MON_MSG_MODIFY_NODE_NAME = 0x30207,
    PLQ_MPI_MON_MSG_QUERY_DEV_NODE_INFO = 0x30208,
    PLQ_MPI_MON_MSG_QUERY_DEV_STATE = 0x30209,
    PLQ_MPI_MON_MSG_DEV_LIST_QUERY = 0x3020A,
    PLQ_MPI_MON_MSG_SET_PTZ_NAME = 0x3020B,
    PLQ_MPI_MON_MSG_PTZ_NAME_LIST_QUERY = 0x3020C,
    PLQ_MPI_MON_MSG_QUERY_DEV_CONN_PARAM = 0x30301,
};

enum {
    PLQ_MPI_MON_CALL_TIMEOUT_MS = 6000,
    PLQ_MPI_MON_LOGIN_TIMEOUT_MS = 12000,
    PLQ_MPI_MON_LOGIN_REQ_SIZE = 196,
    PLQ_MPI_MON_LOGOUT_REQ_SIZE = 4,
    PLQ_MPI_MON_DEV_LIST_REQ_SIZE = 12,
    PLQ_MPI_MON_DEV_NODE_INFO_REQ_SIZE = 1612,
    PLQ_MPI_MON_DEV_NODE_SIZE = 92,
};

// Last error codes.
enum {
    PLQ_MPI_MON_ERR_ADD_LIST = 1,
    PLQ_MPI_MON_ERR_CONNECT = 2,
    PLQ_MPI_MON_ERR_USER_NAME = 3,
    PLQ_MPI_MON_ERR_PWD = 4,
    PLQ_MPI_MON_ERR_USER_OR_PWD = 5,
    PLQ_MPI_MON_ERR_CALL = 10,
    PLQ_MPI_MON_ERR_RESULT = 11,
    PLQ_MPI_MON_ERR_CREATE = 12,
    PLQ_MPI_MON_ERR_EXPIRED = 21,
    PLQ_MPI_MON_ERR_NOT_ACTIVATED = 22,
    PLQ_MPI_MON_ERR_DELINQUENT = 23,
};

// Client states.
enum {
    PLQ_MPI_MON_STATE_NONE = 0,
    PLQ_MPI_MON_STATE_CONNECTING = 1,
    PLQ_MPI_MON_STATE_CONNECTED = 2,
    PLQ_MPI_MON_STATE_LOGINED = 3,
};

// ---- connection and sign-in ----

PLQ_H_MPI_MON_CLIENT PLQ_F_MPI_MON_CLT_CreateClient(const char* in_pServer, uint16_t in_usPort);
int PLQ_F_MPI_MON_CLT_ConnectServer(PLQ_H_MPI_MON_CLIENT in_hMonClient, int in_iConnTimeoutMs);
void PLQ_F_MPI_MON_CLT_DisconnectServer(PLQ_H_MPI_MON_CLIENT in_hMonClient);
int PLQ_F_MPI_MON_CLT_Login(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserName, const char* in_pPassword,
                            const char* in_pDeviceFlag);
void PLQ_F_MPI_MON_CLT_Logout(PLQ_H_MPI_MON_CLIENT in_hMonClient);
int PLQ_F_MPI_MON_CLT_GetClientState(PLQ_H_MPI_MON_CLIENT in_hMonClient);
// The last error code (-1 for a null handle); the text gets at most
// in_iTextSize - 1 characters and a terminator.
int PLQ_F_MPI_MON_CLT_GetLastError(PLQ_H_MPI_MON_CLIENT in_hMonClient, int in_iTextSize, char* out_pText);
void PLQ_F_MPI_MON_CLT_DestroyClient(PLQ_H_MPI_MON_CLIENT in_hMonClient);

// ---- device tree ----

// A list of PLQ_S_MPI_MON_DEV_NODE records with its cursor on the first one, or
// null. The caller releases it with PLQ_F_MPI_MON_CLT_DevList_Release.
PLQ_S_TOOLS_LIST* PLQ_F_MPI_MON_CLT_DevList_Query(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwParentNodeId);
PLQ_S_MPI_MON_DEV_NODE* PLQ_F_MPI_MON_CLT_DevList_MoveFirst(PLQ_H_MPI_MON_CLIENT in_hMonClient,
                                                            PLQ_S_TOOLS_LIST* in_pList);
PLQ_S_MPI_MON_DEV_NODE* PLQ_F_MPI_MON_CLT_DevList_GetNext(PLQ_H_MPI_MON_CLIENT in_hMonClient,
                                                          PLQ_S_TOOLS_LIST* in_pList);
void PLQ_F_MPI_MON_CLT_DevList_Release(PLQ_H_MPI_MON_CLIENT in_hMonClient, PLQ_S_TOOLS_LIST* in_pList);
int PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                       PLQ_S_MPI_MON_DEV_INFO* out_pDevInfo);

// ---- log hooks ----

int PLQ_F_MPI_MON_CLT_GetLogMsg(PLQ_H_MPI_MON_CLIENT in_hMonClient, int in_iTextSize, int* out_piLevel,
                                char* out_pText, int in_iTimeoutMs);
PLQ_S_THREAD_EVENT* PLQ_F_MPI_MON_CLT_GetLogEvent(PLQ_H_MPI_MON_CLIENT in_hMonClient);
int PLQ_F_MPI_MON_CLT_SetLogMsgMaxNum(PLQ_H_MPI_MON_CLIENT in_hMonClient, int in_iMaxNum);
int PLQ_F_MPI_MON_CLT_SetFileLog(PLQ_H_MPI_MON_CLIENT in_hMonClient, int in_iFlag);
int PLQ_F_MPI_MON_CLT_StartLogServer(uint16_t in_usPort);
void PLQ_F_MPI_MON_CLT_StopLogServer();

// ---- errors and the common call procedure (shared with the management calls) ----

// "<label> call fail, [<code>]<reason>." for a transport code.
std::string PLQ_F_MPI_MON_CLT_FormatCallError(const char* in_pLabel, int in_iCode);
// Stores code and text (at most 511 characters) and logs "[%d]%s" at level 2.
void PLQ_F_MPI_MON_CLT_PR_SetLastError(PLQ_H_MPI_MON_CLIENT in_hMonClient, int in_iCode, const char* in_pText);
// Null handle: logs "<function> in_hMonClient error." at level 2 and gives 0.
int PLQ_F_MPI_MON_CLT_PR_CheckHandle(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pFuncName);

enum {
    PLQ_MPI_MON_CALL_OK = 1,         // result 0; the reply body is in out_pReply
    PLQ_MPI_MON_CALL_FAILED = 0,     // transport failure: last error 10 set
    PLQ_MPI_MON_CALL_REFUSED = -1,   // result other than 0 (last error 11 set unless own text)
};
enum {
    PLQ_MPI_MON_CALL_RESULT_TEXT = 0,  // a refused call sets "<label> fail, ret is %d."
    PLQ_MPI_MON_CALL_OWN_TEXT = 1,     // the caller sets its own text for a refused call
};
// Steps 3 to 5 and 7 of the common call procedure: sends the body with the
// message id over the handle's server, sets the last error on failure, and hands
// out the reply's result and a copy of its body. The reply buffer of the layer
// below is freed in every case. The handle must not be null (check it first
// with PLQ_F_MPI_MON_CLT_PR_CheckHandle).
int PLQ_F_MPI_MON_CLT_PR_CallRemote(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwMsgId, const char* in_pLabel,
                                    const void* in_pBody, int in_iBodyLen, int in_iTimeoutMs,
                                    uint32_t* out_pdwResult, std::vector<uint8_t>* out_pReply, int in_iTextMode);
// The receive callback of the handle's server: drops every message that is not
// a reply to a call.
int PLQ_F_MPI_MON_CLT_PR_OnRecvData(void* in_pUser, const char* in_pMsgHead, int in_iMsgLen);

// ---- wire codec (pure functions) ----

namespace plq::mon {

// Copies at most n - 1 bytes of a text up to its terminator into a field of n
// bytes (zero-filled first), so the field is always terminated.
void PutText(uint8_t* field, size_t n, const char* text);
// A text from a field of at most n bytes, ending at the first zero or at n.
std::string GetText(const uint8_t* field, size_t n);

std::vector<uint8_t> BuildLoginRequest(const char* user, const char* password, const char* deviceFlag);
// The user id at offset 192; false when the body is shorter than 196 bytes.
bool ReadLoginReply(const uint8_t* body, size_t len, uint32_t* userId);
// Last error code and text of a login refused with this result.
int LoginErrorFor(uint32_t result, std::string* text);

std::vector<uint8_t> BuildLogoutRequest(uint32_t userId);

std::vector<uint8_t> BuildDevListRequest(uint32_t userId, uint32_t parentNodeId);
// The nodes that the body really holds: the count at offset 8, then complete
// 92-byte nodes from offset 12, each copied field by field into a zero-filled
// record with its texts terminated. A count of 0 or less gives no nodes. False
// when the body is too short for its head (12 bytes).
bool ReadDevListReply(const uint8_t* body, size_t len, std::vector<PLQ_S_MPI_MON_DEV_NODE>* nodes,
                      int32_t* count = nullptr);

std::vector<uint8_t> BuildDevNodeInfoRequest(uint32_t userId, const char* devId);
// Fills the record (its device id left as it is) from what the body holds at the
// layout's offsets; fields beyond the body stay 0, texts terminated.
void ReadDevNodeInfoReply(const uint8_t* body, size_t len, PLQ_S_MPI_MON_DEV_INFO* info);

}  // namespace plq::mon
