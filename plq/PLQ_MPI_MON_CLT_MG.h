#pragma once
// Platform management calls: account, rights, tree nodes and devices, device
// state, PTZ names, a device's connection parameters and the cameras made from
// them. Each call is one exchange on the client handle's common call procedure.
//
// The plq::mg functions are the wire codec of these calls: request bodies built
// in zero-filled records of their catalogue size, reply bodies copied into
// zero-filled records of their layout size before any field is read, counted
// entries taken only as far as the received body holds them, and every text
// copied bounded and terminated.
#include "plq/PLQ_MPI_MON_CLT.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class PLQ_I_MPI_MON_Camera;

struct PLQ_S_MPI_MON_PTZ_NAME {
    uint32_t dwValue1;
    uint32_t dwValue2;
    char szName[32];
};
static_assert(sizeof(PLQ_S_MPI_MON_PTZ_NAME) == 40);
static_assert(offsetof(PLQ_S_MPI_MON_PTZ_NAME, szName) == 8);

namespace plq::mg {

// Request (and reply layout) sizes of the catalogue.
enum RecordSize : size_t {
    kSizeRegister = 192,
    kSizeUnregister = 64,
    kSizeUpdateClientInfo = 944,
    kSizeModifyUserPwd = 96,
    kSizeQueryUserGlobalPopedom = 556,
    kSizeQueryUserDevPopedom = 584,
    kSizeAddNode = 80,
    kSizeDelNode = 8,
    kSizeQueryNodeInfo = 80,
    kSizeAddDev = 1072,
    kSizeDelDev = 36,
    kSizeModifyDevConnParam = 1060,
    kSizeModifyNodeName = 40,
    kSizeQueryDevState = 40,
    kSizeSetPtzName = 80,
    kSizePtzNameListQuery = 40,
    kSizeQueryDevConnParam = 1464,
};

constexpr uint32_t kMaxPopedom = 128;
// Result of the connection-parameter query when no stream server is free.
constexpr uint32_t kResultNoIdleStreamServer = 31;

using Body = std::vector<uint8_t>;
using Bytes = std::span<const uint8_t>;

// Ten texts and three values of the client-information update, in call order.
struct ClientInfo {
    uint32_t value1 = 0;
    const char* text1to5[5] = {};
    uint32_t value2 = 0;
    uint32_t value3 = 0;
    const char* text6to9[4] = {};
    const char* text10 = nullptr;
};

Body BuildRegister(const char* user, const char* pwd, const char* third);
Body BuildUnregister(const char* user, const char* pwd);
Body BuildModifyUserPwd(const char* text1, const char* text2, const char* text3);
Body BuildUpdateClientInfo(uint32_t userId, const char* devFlag, const ClientInfo& info);
Body BuildQueryUserGlobalPopedom(const char* user);
Body BuildQueryUserDevPopedom(const char* user, const char* dev);
Body BuildAddNode(uint32_t userId, int32_t nodeType, uint32_t parentId, const char* name, const char* devId);
Body BuildDelNode(uint32_t userId, uint32_t nodeId);
Body BuildQueryNodeInfo(uint32_t userId, uint32_t nodeId);
Body BuildAddDev(uint32_t userId, uint32_t cameraFlag, uint32_t first, const char* connParam, uint32_t second);
Body BuildDelDev(uint32_t userId, const char* devId);
Body BuildModifyNodeName(uint32_t userId, uint32_t nodeId, const char* name);
Body BuildModifyDevConnParam(uint32_t userId, const char* devId, const char* connParam);
Body BuildQueryDevState(uint32_t userId, const char* devId);
Body BuildSetPtzName(uint32_t userId, const char* devId, uint32_t v1, uint32_t v2, uint32_t v3, const char* name);
Body BuildPtzNameListQuery(uint32_t userId, const char* devId);
Body BuildQueryDevConnParam(uint32_t userId, const char* devId, const char* serverText, uint16_t serverPort);

struct GlobalPopedomReply {
    uint32_t value = 0;
    uint32_t count = 0;
    uint32_t values[kMaxPopedom] = {};
};
struct DevPopedomReply {
    uint32_t count = 0;
    uint32_t values[kMaxPopedom] = {};
};
struct NodeInfoReply {
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    char text1[32] = {};
    char text2[32] = {};
};
struct DevConnParamReply {
    int32_t devType = 0;
    int32_t cameraKind = 0;
    uint32_t vendorId = 0;
    char connParam[1024] = {};
    char addr1[128] = {};
    uint16_t port1 = 0;
    // Empty with port 0 unless the reply holds both a second address and port.
    char addr2[128] = {};
    uint16_t port2 = 0;
};

GlobalPopedomReply ReadGlobalPopedomReply(Bytes body);
DevPopedomReply ReadDevPopedomReply(Bytes body);
uint32_t ReadAddNodeReply(Bytes body);
NodeInfoReply ReadNodeInfoReply(Bytes body);
// The new device id, at most 31 characters, terminated.
void ReadAddDevReply(Bytes body, char (&devId)[32]);
uint32_t ReadDevStateReply(Bytes body);
// The records the body holds, at most its count; a count of 0 or less gives none.
std::vector<PLQ_S_MPI_MON_PTZ_NAME> ReadPtzNameListReply(Bytes body);
DevConnParamReply ReadDevConnParamReply(Bytes body);

}  // namespace plq::mg

// ---- account calls (1 success, 0 failure) ----

int PLQ_F_MPI_MON_CLT_Register(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserName, const char* in_pPassword,
                               const char* in_pText);
int PLQ_F_MPI_MON_CLT_Unregister(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserName,
                                 const char* in_pPassword);
int PLQ_F_MPI_MON_CLT_ModifyUserPwd(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pText1, const char* in_pText2,
                                    const char* in_pText3);
int PLQ_F_MPI_MON_CLT_UpdateClientInfo(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwValue1,
                                       const char* in_pText1, const char* in_pText2, const char* in_pText3,
                                       const char* in_pText4, const char* in_pText5, uint32_t in_dwValue2,
                                       uint32_t in_dwValue3, const char* in_pText6, const char* in_pText7,
                                       const char* in_pText8, const char* in_pText9, const char* in_pText10);
// out_pdwValues holds 128 values; the count handed out is at most 128 and at
// most what the reply body holds.
int PLQ_F_MPI_MON_CLT_QueryUserGlobalPopedom(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserText,
                                             uint32_t* out_pdwValue, uint32_t* out_pdwCount, uint32_t* out_pdwValues);
int PLQ_F_MPI_MON_CLT_QueryUserDevPopedom(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserText,
                                          const char* in_pDevText, uint32_t* out_pdwCount, uint32_t* out_pdwValues);

// ---- tree and device calls ----

// The new node id; 0 on failure or, without sending anything, when the handle
// holds no user id.
uint32_t PLQ_F_MPI_MON_CLT_AddNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, int32_t in_iNodeType,
                                   uint32_t in_dwParentNodeId, const char* in_pName, const char* in_pDevId);
int PLQ_F_MPI_MON_CLT_DelNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwNodeId);
// The texts out hold 32 bytes each.
int PLQ_F_MPI_MON_CLT_QueryNodeInfo(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwNodeId, uint32_t* out_pdwValue1,
                                    uint32_t* out_pdwValue2, char* out_pText1, char* out_pText2);
// out_pDevId holds 32 bytes.
int PLQ_F_MPI_MON_CLT_AddDev(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwCameraFlag, uint32_t in_dwValue1,
                             uint32_t in_dwValue2, const char* in_pConnParam, char* out_pDevId);
int PLQ_F_MPI_MON_CLT_DelDev(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId);
int PLQ_F_MPI_MON_CLT_ModifyNodeName(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                     const char* in_pNewName);
int PLQ_F_MPI_MON_CLT_ModifyDevConnParam(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                         const char* in_pConnParam);
int PLQ_F_MPI_MON_CLT_QueryDevState(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                    uint32_t* out_pdwState);
int PLQ_F_MPI_MON_CLT_SetPtzName(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId, uint32_t in_dwValue1,
                                 uint32_t in_dwValue2, uint32_t in_dwValue3, const char* in_pName);
// A list of PLQ_S_MPI_MON_PTZ_NAME records with its cursor on the first, or null.
PLQ_S_TOOLS_LIST* PLQ_F_MPI_MON_CLT_PtzNameList_Query(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId);
PLQ_S_MPI_MON_PTZ_NAME* PLQ_F_MPI_MON_CLT_PtzNameList_MoveFirst(PLQ_H_MPI_MON_CLIENT in_hMonClient,
                                                                PLQ_S_TOOLS_LIST* in_pList);
PLQ_S_MPI_MON_PTZ_NAME* PLQ_F_MPI_MON_CLT_PtzNameList_GetNext(PLQ_H_MPI_MON_CLIENT in_hMonClient,
                                                              PLQ_S_TOOLS_LIST* in_pList);
void PLQ_F_MPI_MON_CLT_PtzNameList_Release(PLQ_H_MPI_MON_CLIENT in_hMonClient, PLQ_S_TOOLS_LIST* in_pList);

// ---- combined calls ----

// A directory (type 0) is only a node; any other type first adds its device,
// which is removed again when the node cannot be added.
int PLQ_F_MPI_MON_CLT_AddDevNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, int32_t in_iNodeType,
                                 const uint32_t* in_pdwParentNodeId, const char* in_pName, uint32_t in_dwValue1,
                                 uint32_t in_dwValue2, const char* in_pConnParam, PLQ_S_MPI_MON_DEV_NODE* out_pDevNode);
int PLQ_F_MPI_MON_CLT_DelDevNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode);

// ---- connection parameters and cameras ----

// Outs: the parameter text holds 1024 bytes, the addresses 128 each.
int PLQ_F_MPI_MON_CLT_QueryDevConnParam(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId,
                                        int32_t* out_piDevType, int32_t* out_piCameraKind, uint32_t* out_pdwVendorId,
                                        char* out_pConnParam, char* out_pServerAddr1, uint16_t* out_pusServerPort1,
                                        char* out_pServerAddr2, uint16_t* out_pusServerPort2);
// The caller owns the camera and releases it with PLQ_F_MPI_MON_DestroyCamera.
PLQ_I_MPI_MON_Camera* PLQ_F_MPI_MON_CreateCamera(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId);
void PLQ_F_MPI_MON_DestroyCamera(PLQ_H_MPI_MON_CLIENT in_hMonClient, PLQ_I_MPI_MON_Camera* in_pCamera);
