// The management calls on the client handle, each one exchange of the common
// call procedure; the camera factory on the connection-parameter query.
#include "plq/PLQ_MPI_MON_CLT_MG.h"

#include "plq/PLQ_LOG.h"
#include "plq/PLQ_MPI_MON_CAMERA.h"
#include "plq/PLQ_VPI_KTPW.h"
#include "plq/PlqLimits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

using plq::mg::Body;

// Holds what one exchange hands back. The span from bytes() points into body, so it is valid only
// while this Reply lives and body is left unchanged; the callers below decode it before they
// return.
struct Reply {
    uint32_t result = 0;
    std::vector<uint8_t> body;
    std::span<const uint8_t> bytes() const { return {body.data(), body.size()}; }
};

// One exchange of the common call procedure: 1 answered with result 0, 0 the
// transport failed, -1 refused. The procedure sets the last error, for a refusal
// only when the caller leaves the text to it.
int Call(PLQ_H_MPI_MON_CLIENT h, uint32_t msgId, const char* label, const Body& body, Reply* reply,
         int textMode = PLQ_MPI_MON_CALL_RESULT_TEXT) {
    // The limit is loaded anew for each exchange, so a change to the shared limits reaches the
    // next call without touching the handle. Result and body are written straight into the
    // caller's Reply.
    return PLQ_F_MPI_MON_CLT_PR_CallRemote(h, msgId, label, body.data(), static_cast<int>(body.size()),
                                           plq::Limits().monCallMs.load(), &reply->result, &reply->body, textMode);
}

// Folds a transport failure and a refusal into one false. It keeps the default text mode, so the
// procedure words the refusal and callers can return without setting the last error. A call that
// must tell the two apart uses Call instead.
bool CallOk(PLQ_H_MPI_MON_CLIENT h, uint32_t msgId, const char* label, const Body& body, Reply* reply) {
    return Call(h, msgId, label, body, reply) == PLQ_MPI_MON_CALL_OK;
}

// Copies a text of at most n - 1 characters into an out field of n bytes.
void CopyOut(char* out, size_t n, const char* text) {
    // A null out field means the caller does not want this text.
    if (!out) return;
    // n must be at least 1, since n - 1 would wrap at 0. With n = 32 and a text of 40 characters,
    // k is 31 and the terminator goes to index 31. Bytes behind the terminator keep their old
    // content.
    const size_t k = strnlen(text, n - 1);
    std::memcpy(out, text, k);
    out[k] = '\0';
}

}  // namespace

// Shows the pattern of the calls below: check the handle, build the body, run the exchange, and
// read the reply only once the result was 0. This one needs nothing from the reply body, so the
// result code alone decides.
int PLQ_F_MPI_MON_CLT_Register(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserName, const char* in_pPassword,
                               const char* in_pText) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_Register")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_REGISTER, "Register account",
                plq::mg::BuildRegister(in_pUserName, in_pPassword, in_pText), &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Register account success!");
    return 1;
}

// The account is named by the user name and password in the body, not by the handle's user id as
// in the tree and device calls. This function itself changes no field of the handle.
int PLQ_F_MPI_MON_CLT_Unregister(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserName,
                                 const char* in_pPassword) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_Unregister")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_UNREGISTER, "Unregister account",
                plq::mg::BuildUnregister(in_pUserName, in_pPassword), &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Logoff account success!");
    return 1;
}

// The three texts go out in call order, each in a field of 32 bytes, so at most 31 characters of
// each are sent.
int PLQ_F_MPI_MON_CLT_ModifyUserPwd(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pText1, const char* in_pText2,
                                    const char* in_pText3) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_ModifyUserPwd")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_MODIFY_USER_PWD, "Modify user pwd",
                plq::mg::BuildModifyUserPwd(in_pText1, in_pText2, in_pText3), &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Modify pwd success!");
    return 1;
}

// The user id and device flag come from the handle; everything else is gathered in a ClientInfo
// first, which keeps the wire order of the many like-typed arguments in one place.
int PLQ_F_MPI_MON_CLT_UpdateClientInfo(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwValue1,
                                       const char* in_pText1, const char* in_pText2, const char* in_pText3,
                                       const char* in_pText4, const char* in_pText5, uint32_t in_dwValue2,
                                       uint32_t in_dwValue3, const char* in_pText6, const char* in_pText7,
                                       const char* in_pText8, const char* in_pText9, const char* in_pText10) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_UpdateClientInfo")) return 0;
    plq::mg::ClientInfo info;
    info.value1 = in_dwValue1;
    const char* first[5] = {in_pText1, in_pText2, in_pText3, in_pText4, in_pText5};
    const char* second[4] = {in_pText6, in_pText7, in_pText8, in_pText9};
    // Only the pointers are copied here. The texts themselves are read while the body is built,
    // within this call, and a null one leaves its field zero.
    std::copy(first, first + 5, info.text1to5);
    info.value2 = in_dwValue2;
    info.value3 = in_dwValue3;
    std::copy(second, second + 4, info.text6to9);
    info.text10 = in_pText10;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_UPDATE_CLIENT_INFO, "Update client info",
                plq::mg::BuildUpdateClientInfo(in_hMonClient->dwUserId, in_hMonClient->szDeviceFlag, info), &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Update client info success!");
    return 1;
}

// Every out pointer is optional, and none is written unless the exchange succeeded. The count and
// values come already cut to the list's capacity and to the bytes received.
int PLQ_F_MPI_MON_CLT_QueryUserGlobalPopedom(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserText,
                                             uint32_t* out_pdwValue, uint32_t* out_pdwCount,
                                             uint32_t* out_pdwValues) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_QueryUserGlobalPopedom")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_QUERY_USER_GLOBAL_POPEDOM, "Query user global popedom",
                plq::mg::BuildQueryUserGlobalPopedom(in_pUserText), &r))
        return 0;
    const auto got = plq::mg::ReadGlobalPopedomReply(r.bytes());
    if (out_pdwValue) *out_pdwValue = got.value;
    if (out_pdwCount) *out_pdwCount = got.count;
    // Only the first count entries are written; the rest of the caller's array keeps its old
    // content, so a caller who wants the values should take the count too.
    if (out_pdwValues) std::copy(got.values, got.values + got.count, out_pdwValues);
    PLQ_F_LOG_PrintInfo("Query user global popedom success!");
    return 1;
}

// Works as the global query does, but for a user and device pair and without the extra leading
// value.
int PLQ_F_MPI_MON_CLT_QueryUserDevPopedom(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pUserText,
                                          const char* in_pDevText, uint32_t* out_pdwCount, uint32_t* out_pdwValues) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_QueryUserDevPopedom")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_QUERY_USER_DEV_POPEDOM, "Query user dev popedom",
                plq::mg::BuildQueryUserDevPopedom(in_pUserText, in_pDevText), &r))
        return 0;
    const auto got = plq::mg::ReadDevPopedomReply(r.bytes());
    if (out_pdwCount) *out_pdwCount = got.count;
    if (out_pdwValues) std::copy(got.values, got.values + got.count, out_pdwValues);
    PLQ_F_LOG_PrintInfo("Query user dev popedom success!");
    return 1;
}

uint32_t PLQ_F_MPI_MON_CLT_AddNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, int32_t in_iNodeType,
                                   uint32_t in_dwParentNodeId, const char* in_pName, const char* in_pDevId) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_AddNode")) return 0;
    // Node ids are made under a user id, so a handle whose id is 0 is turned away before any body
    // is built. AddDevNode sees this as the same 0 that a failed exchange gives.
    const uint32_t userId = in_hMonClient->dwUserId;
    if (userId == 0) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_ADD_NODE, "Add node",
                plq::mg::BuildAddNode(userId, in_iNodeType, in_dwParentNodeId, in_pName, in_pDevId), &r))
        return 0;
    // The id is the last field of the reply layout. A body that ends before it reads as 0, which
    // callers take as a failure.
    return plq::mg::ReadAddNodeReply(r.bytes());
}

int PLQ_F_MPI_MON_CLT_DelNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwNodeId) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_DelNode")) return 0;
    Reply r;
    // The result code is the whole answer; the reply body is not read.
    return CallOk(in_hMonClient, PLQ_MPI_MON_MSG_DEL_NODE, "Delete node",
                  plq::mg::BuildDelNode(in_hMonClient->dwUserId, in_dwNodeId), &r)
               ? 1
               : 0;
}

// Both texts are copied with the size of the reply's own fields, 32 bytes, since the function is
// not told how large the caller's buffers are.
int PLQ_F_MPI_MON_CLT_QueryNodeInfo(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwNodeId, uint32_t* out_pdwValue1,
                                    uint32_t* out_pdwValue2, char* out_pText1, char* out_pText2) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_QueryNodeInfo")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_QUERY_NODE_INFO, "Query node info",
                plq::mg::BuildQueryNodeInfo(in_hMonClient->dwUserId, in_dwNodeId), &r))
        return 0;
    const auto got = plq::mg::ReadNodeInfoReply(r.bytes());
    if (out_pdwValue1) *out_pdwValue1 = got.value1;
    if (out_pdwValue2) *out_pdwValue2 = got.value2;
    CopyOut(out_pText1, sizeof got.text1, got.text1);
    CopyOut(out_pText2, sizeof got.text2, got.text2);
    return 1;
}

int PLQ_F_MPI_MON_CLT_AddDev(PLQ_H_MPI_MON_CLIENT in_hMonClient, uint32_t in_dwCameraFlag, uint32_t in_dwValue1,
                             uint32_t in_dwValue2, const char* in_pConnParam, char* out_pDevId) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_AddDev")) return 0;
    Reply r;
    // The first value travels ahead of the connection text and the second one behind it, hence the
    // argument order of BuildAddDev. The camera flag is passed on unchanged.
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_ADD_DEV, "Add dev",
                plq::mg::BuildAddDev(in_hMonClient->dwUserId, in_dwCameraFlag, in_dwValue1, in_pConnParam,
                                     in_dwValue2),
                &r))
        return 0;
    char devId[32];
    // The id is decoded into a local array first, because the reader demands an array of exactly
    // 32 bytes while the caller's pointer may be null. The reader terminates the text, so the
    // array needs no initial value.
    plq::mg::ReadAddDevReply(r.bytes(), devId);
    CopyOut(out_pDevId, sizeof devId, devId);
    return 1;
}

// Removes only the device. A tree node that refers to it is a separate record, handled by DelNode;
// DelDevNode joins the two.
int PLQ_F_MPI_MON_CLT_DelDev(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_DelDev")) return 0;
    Reply r;
    return CallOk(in_hMonClient, PLQ_MPI_MON_MSG_DEL_DEV, "Delete dev",
                  plq::mg::BuildDelDev(in_hMonClient->dwUserId, in_pDevId), &r)
               ? 1
               : 0;
}

// The node is found by its node id. The caller's structure is const and keeps the old name, so a
// caller who shows it must update its own copy after success.
int PLQ_F_MPI_MON_CLT_ModifyNodeName(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                     const char* in_pNewName) {
    // The handle check runs first and a null node ends the call before anything is sent.
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_ModifyNodeName") || !in_pDevNode) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_MODIFY_NODE_NAME, "Modify node name",
                plq::mg::BuildModifyNodeName(in_hMonClient->dwUserId, in_pDevNode->dwNodeId, in_pNewName), &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Modify node name success!");
    return 1;
}

// Unlike a rename, this addresses the device id held in the node, not the node id. The node
// structure holds no connection text here to bring up to date.
int PLQ_F_MPI_MON_CLT_ModifyDevConnParam(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                         const char* in_pConnParam) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_ModifyDevConnParam") || !in_pDevNode)
        return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_MODIFY_DEV_CONN_PARAM, "Modify dev connect param",
                plq::mg::BuildModifyDevConnParam(in_hMonClient->dwUserId, in_pDevNode->szDevId, in_pConnParam), &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Modify dev connect param success!");
    return 1;
}

int PLQ_F_MPI_MON_CLT_QueryDevState(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode,
                                    uint32_t* out_pdwState) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_QueryDevState") || !in_pDevNode) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_QUERY_DEV_STATE, "Query dev state",
                plq::mg::BuildQueryDevState(in_hMonClient->dwUserId, in_pDevNode->szDevId), &r))
        return 0;
    // A reply body that ends before the state field yields 0, so a state of 0 can also stand for
    // an absent field.
    if (out_pdwState) *out_pdwState = plq::mg::ReadDevStateReply(r.bytes());
    PLQ_F_LOG_PrintInfo("Query dev state success!");
    return 1;
}

// The three values are passed through in call order without a range check here; the name is cut to
// 31 characters when the body is built.
int PLQ_F_MPI_MON_CLT_SetPtzName(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId, uint32_t in_dwValue1,
                                 uint32_t in_dwValue2, uint32_t in_dwValue3, const char* in_pName) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_SetPtzName")) return 0;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_SET_PTZ_NAME, "Set ptz name",
                plq::mg::BuildSetPtzName(in_hMonClient->dwUserId, in_pDevId, in_dwValue1, in_dwValue2, in_dwValue3,
                                         in_pName),
                &r))
        return 0;
    PLQ_F_LOG_PrintInfo("Set ptz name success!");
    return 1;
}

// The caller owns the returned list and gives it back with PtzNameList_Release. Null means
// failure, while a device without names yields a list with no records, so the two must be told
// apart by the pointer.
PLQ_S_TOOLS_LIST* PLQ_F_MPI_MON_CLT_PtzNameList_Query(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_PtzNameList_Query")) return nullptr;
    Reply r;
    if (!CallOk(in_hMonClient, PLQ_MPI_MON_MSG_PTZ_NAME_LIST_QUERY, "Query ptz name list",
                plq::mg::BuildPtzNameListQuery(in_hMonClient->dwUserId, in_pDevId), &r))
        return nullptr;
    PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateList();
    // The exchange has already succeeded at this point, so the call procedure reports nothing for
    // a local failure; the last error has to be set here.
    if (!list) {
        PLQ_F_MPI_MON_CLT_PR_SetLastError(in_hMonClient, PLQ_MPI_MON_ERR_CREATE, "Create list fail.");
        return nullptr;
    }
    // The decoded vector lives until the loop ends, which keeps each record's address valid while
    // it is being added. Every entry is passed with the same size of 40 bytes.
    for (const auto& rec : plq::mg::ReadPtzNameListReply(r.bytes())) {
        if (!PLQ_F_TOOLS_LIST_AddData(list, &rec, static_cast<int>(sizeof rec))) {
            PLQ_F_MPI_MON_CLT_PR_SetLastError(in_hMonClient, PLQ_MPI_MON_ERR_ADD_LIST, "Add data to list fail.");
            // A partly filled list is given up as a whole, so the caller sees either all decoded
            // records or null.
            PLQ_F_TOOLS_LIST_DestroyList(list);
            return nullptr;
        }
    }
    PLQ_F_TOOLS_LIST_MoveFirst(list);
    PLQ_F_LOG_PrintInfo("Query ptz name list success!");
    return list;
}

// The cast holds only for lists made by PtzNameList_Query, as nothing here checks what kind of
// record the list carries. The handle is not used.
PLQ_S_MPI_MON_PTZ_NAME* PLQ_F_MPI_MON_CLT_PtzNameList_MoveFirst(PLQ_H_MPI_MON_CLIENT, PLQ_S_TOOLS_LIST* in_pList) {
    return static_cast<PLQ_S_MPI_MON_PTZ_NAME*>(PLQ_F_TOOLS_LIST_MoveFirst(in_pList));
}

// Moves on from the cursor kept inside the list, so two loops over one list at the same time would
// disturb each other. The same rule on the record type applies.
PLQ_S_MPI_MON_PTZ_NAME* PLQ_F_MPI_MON_CLT_PtzNameList_GetNext(PLQ_H_MPI_MON_CLIENT, PLQ_S_TOOLS_LIST* in_pList) {
    return static_cast<PLQ_S_MPI_MON_PTZ_NAME*>(PLQ_F_TOOLS_LIST_GetNext(in_pList));
}

// Ends the caller's ownership of a list from PtzNameList_Query; the list must not be used
// afterwards.
void PLQ_F_MPI_MON_CLT_PtzNameList_Release(PLQ_H_MPI_MON_CLIENT, PLQ_S_TOOLS_LIST* in_pList) {
    PLQ_F_TOOLS_LIST_DestroyList(in_pList);
}

// The device comes first because the node request carries the device id that AddDev returns. The
// out structure serves as working space, so szDevId and dwNodeId may be written even when the call
// fails; the remaining fields are filled only on success.
int PLQ_F_MPI_MON_CLT_AddDevNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, int32_t in_iNodeType,
                                 const uint32_t* in_pdwParentNodeId, const char* in_pName, uint32_t in_dwValue1,
                                 uint32_t in_dwValue2, const char* in_pConnParam,
                                 PLQ_S_MPI_MON_DEV_NODE* out_pDevNode) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_AddDevNode") || !out_pDevNode) return 0;
    // No parent pointer is the same as parent id 0.
    const uint32_t parentId = in_pdwParentNodeId ? *in_pdwParentNodeId : 0;
    if (in_iNodeType == 0) {
        out_pDevNode->szDevId[0] = '\0';
    } else {
        // A recorder is added as a device without the camera flag.
        const uint32_t cameraFlag = in_iNodeType == 1 ? 0 : 1;
        // The two values change places here: in_dwValue2 becomes AddDev's first value, sent ahead
        // of the connection text, and in_dwValue1 its second, sent behind it. Keep this in mind
        // when comparing a direct AddDev call with this one. If AddDev fails, no node is tried.
        if (!PLQ_F_MPI_MON_CLT_AddDev(in_hMonClient, cameraFlag, in_dwValue2, in_dwValue1, in_pConnParam,
                                      out_pDevNode->szDevId))
            return 0;
    }
    // For type 0 the device id passed here is the empty text set above; otherwise it is the id
    // just received.
    const uint32_t nodeId =
        PLQ_F_MPI_MON_CLT_AddNode(in_hMonClient, in_iNodeType, parentId, in_pName, out_pDevNode->szDevId);
    // Stored before the test, so a failed call leaves node id 0 in the structure.
    out_pDevNode->dwNodeId = nodeId;
    if (nodeId != 0) {
        out_pDevNode->dwParentNodeId = parentId;
        out_pDevNode->iNodeType = in_iNodeType;
        // CopyOut writes only up to the terminator; clearing the field first keeps remains of an
        // earlier name out of the bytes behind it.
        std::memset(out_pDevNode->szNodeName, 0, sizeof out_pDevNode->szNodeName);
        CopyOut(out_pDevNode->szNodeName, sizeof out_pDevNode->szNodeName, in_pName ? in_pName : "");
        PLQ_F_LOG_PrintInfo("Add dev node success!");
        return 1;
    }
    // The node could not be added: take the device back out again.
    if (in_iNodeType != 0) {
        // The device id is needed for this request, so it is cleared only afterwards. The outcome
        // does not change the return value, which is 0 either way.
        PLQ_F_MPI_MON_CLT_DelDev(in_hMonClient, out_pDevNode->szDevId);
        out_pDevNode->szDevId[0] = '\0';
    }
    return 0;
}

// The node goes first: if it cannot be deleted, the device stays and the pair remains complete.
// The reverse order could leave a node that refers to a removed device.
int PLQ_F_MPI_MON_CLT_DelDevNode(PLQ_H_MPI_MON_CLIENT in_hMonClient, const PLQ_S_MPI_MON_DEV_NODE* in_pDevNode) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_DelDevNode") || !in_pDevNode) return 0;
    if (!PLQ_F_MPI_MON_CLT_DelNode(in_hMonClient, in_pDevNode->dwNodeId)) {
        PLQ_F_LOG_Print("PLQ_F_MPI_MON_CLT_DelDevNode PLQ_F_MPI_MON_CLT_DelNode fail.", 2);
        return 0;
    }
    // Type 0 has no device behind it. The return value speaks for the node's removal and does not
    // depend on this second exchange.
    if (in_pDevNode->iNodeType != 0) PLQ_F_MPI_MON_CLT_DelDev(in_hMonClient, in_pDevNode->szDevId);
    PLQ_F_LOG_PrintInfo("Del dev node success!");
    return 1;
}

// The request also carries the server text and port stored in the handle. Three outcomes matter
// here, so the call uses the raw return code and words its own refusals.
int PLQ_F_MPI_MON_CLT_QueryDevConnParam(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId,
                                        int32_t* out_piDevType, int32_t* out_piCameraKind, uint32_t* out_pdwVendorId,
                                        char* out_pConnParam, char* out_pServerAddr1, uint16_t* out_pusServerPort1,
                                        char* out_pServerAddr2, uint16_t* out_pusServerPort2) {
    if (!PLQ_F_MPI_MON_CLT_PR_CheckHandle(in_hMonClient, "PLQ_F_MPI_MON_CLT_QueryDevConnParam")) return 0;
    Reply r;
    const int rc = Call(in_hMonClient, PLQ_MPI_MON_MSG_QUERY_DEV_CONN_PARAM, "Query dev connect param",
                        plq::mg::BuildQueryDevConnParam(in_hMonClient->dwUserId, in_pDevId, in_hMonClient->szServer,
                                                        in_hMonClient->usServerPort),
                        &r, PLQ_MPI_MON_CALL_OWN_TEXT);
    // The exchange ran in own-text mode, so the procedure leaves the error text of a refusal to
    // this branch. Without it the caller would get 0 with no matching last error.
    if (rc == PLQ_MPI_MON_CALL_REFUSED) {
        // Both texts fit: the longer is the fixed one with 52 characters, and the other needs at
        // most 48 even with -2147483648. The result is printed as signed, so 0xFFFFFFFF shows as
        // -1.
        char text[96];
        if (r.result == plq::mg::kResultNoIdleStreamServer)
            std::snprintf(text, sizeof text, "Query dev connect param fail, no idle stream server.");
        else
            std::snprintf(text, sizeof text, "Query dev connect param fail, ret is %d.", static_cast<int>(r.result));
        PLQ_F_MPI_MON_CLT_PR_SetLastError(in_hMonClient, PLQ_MPI_MON_ERR_RESULT, text);
        return 0;
    }
    // Only a transport failure is left here, and its last error is already set by the procedure.
    if (rc != PLQ_MPI_MON_CALL_OK) return 0;
    // The parameter text carries the device's password: it is handed out, never logged.
    const auto got = plq::mg::ReadDevConnParamReply(r.bytes());
    if (out_piDevType) *out_piDevType = got.devType;
    if (out_piCameraKind) *out_piCameraKind = got.cameraKind;
    if (out_pdwVendorId) *out_pdwVendorId = got.vendorId;
    // No buffer lengths are passed in, so the copy sizes are those of the reply record: 1024 for
    // the parameter text and 128 for each address. A caller's smaller buffer would be overrun.
    CopyOut(out_pConnParam, sizeof got.connParam, got.connParam);
    CopyOut(out_pServerAddr1, sizeof got.addr1, got.addr1);
    if (out_pusServerPort1) *out_pusServerPort1 = got.port1;
    CopyOut(out_pServerAddr2, sizeof got.addr2, got.addr2);
    if (out_pusServerPort2) *out_pusServerPort2 = got.port2;
    return 1;
}

// Asks for the connection parameters, picks the class from them and then fills the base fields the
// camera works with. Each failure returns null, and no camera object is left behind.
PLQ_I_MPI_MON_Camera* PLQ_F_MPI_MON_CreateCamera(PLQ_H_MPI_MON_CLIENT in_hMonClient, const char* in_pDevId) {
    if (!in_hMonClient) {
        PLQ_F_LOG_Print("PLQ_F_MPI_MON_CreateCamera in_hMonClient error.", 2);
        return nullptr;
    }
    int32_t devType = 0;
    int32_t cameraKind = 0;
    uint32_t vendorId = 0;
    // These sizes must match the fields of DevConnParamReply, because QueryDevConnParam copies by
    // those sizes without knowing the buffers.
    char connParam[1024] = {};
    char addr1[128] = {};
    char addr2[128] = {};
    uint16_t port1 = 0;
    uint16_t port2 = 0;
    if (!PLQ_F_MPI_MON_CLT_QueryDevConnParam(in_hMonClient, in_pDevId, &devType, &cameraKind, &vendorId, connParam,
                                             addr1, &port1, addr2, &port2))
        return nullptr;
    // Only device type 1 yields a camera; for any other type the remaining answers are ignored.
    if (devType != 1) {
        PLQ_F_LOG_Print("PLQ_F_MPI_MON_CreateCamera iDevType != 1.", 2);
        return nullptr;
    }
    PLQ_I_MPI_MON_Camera* camera = nullptr;
    // The kind is tested before the vendor, so any nonzero kind gives the KTPW class: kind 2 with
    // vendor 1005 does too. The vendor id counts only for kind 0.
    if (cameraKind != 0) {
        // The address buffers end with this function, so the constructor must take its own copies
        // of whatever it needs later.
        camera = new (std::nothrow) PLQ_C_VPI_KTPW_Camera(addr1, port1, addr2, port2);
    } else if (vendorId == 1005) {
        camera = new (std::nothrow) PLQ_C_VPI_QVSP_Camera();
    } else {
        PLQ_F_LOG_Print("PLQ_F_MPI_MON_CreateCamera dwVendorId error.", 2);
        return nullptr;
    }
    // The nothrow form reports exhausted memory as null instead of throwing, which is why this
    // test can catch it.
    if (!camera) {
        PLQ_F_LOG_Print("PLQ_F_MPI_MON_CreateCamera new fail.", 2);
        return nullptr;
    }
    // DestroyCamera decides by these two fields whether to delete the object, so they must keep
    // the values set here for the camera's whole life.
    camera->m_iAccessKind = cameraKind;
    camera->m_dwVendorId = vendorId;
    // The camera stores the handle as it is and nothing here extends its life, so the client must
    // stay open as long as the camera uses it.
    camera->m_hMonClient = in_hMonClient;
    // This is a snapshot: if the handle's value changes later, this camera keeps the one loaded
    // now.
    camera->m_hVpComSrv = in_hMonClient->hVpComSrv.load();
    CopyOut(camera->m_szCameraId, sizeof camera->m_szCameraId, in_pDevId ? in_pDevId : "");
    CopyOut(camera->m_szConnParam, sizeof camera->m_szConnParam, connParam);
    PLQ_F_LOG_PrintInfo("Create camera success!");
    return camera;
}

void PLQ_F_MPI_MON_DestroyCamera(PLQ_H_MPI_MON_CLIENT, PLQ_I_MPI_MON_Camera* in_pCamera) {
    if (!in_pCamera) return;
    // The destructor is virtual, so each camera runs its own teardown; what
    // this library never makes is left alone.
    if (in_pCamera->m_iAccessKind != 0 || in_pCamera->m_dwVendorId == 1005) delete in_pCamera;
}
