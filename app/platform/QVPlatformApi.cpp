/*
 * Forwards the account pages' platform calls to the PLQ client library, turning the interface's
 * untyped handles and lists into the library's own types. Return codes pass through unchanged
 * except in queryDevNodeInfo, which reduces them to 1 or 0. Node records are copied field by field
 * between the library's layout and QVPlatformNode, so callers need no PLQ header. The adapter
 * keeps no state of its own; whatever lasts between calls sits behind the client and list handles.
 */
#include "QVPlatformApi.h"

#include <cstring>

#include "plq/PLQ_MPI_MON_CLT.h"

namespace {

// The casts are unchecked: a handle must come from createClient and a list from devListQuery, or
// the library gets a pointer of the wrong type.
PLQ_H_MPI_MON_CLIENT handle(QVPlatformHandle client) { return static_cast<PLQ_H_MPI_MON_CLIENT>(client); }
PLQ_S_TOOLS_LIST* list(QVPlatformList l) { return static_cast<PLQ_S_TOOLS_LIST*>(l); }

class PlqPlatformApi final : public QVPlatformApi {
public:
    QVPlatformHandle createClient(const char* server, uint16_t port) override {
        return PLQ_F_MPI_MON_CLT_CreateClient(server, port);
    }
    void destroyClient(QVPlatformHandle client) override { PLQ_F_MPI_MON_CLT_DestroyClient(handle(client)); }
    int connectServer(QVPlatformHandle client, int timeoutMs) override {
        return PLQ_F_MPI_MON_CLT_ConnectServer(handle(client), timeoutMs);
    }
    int login(QVPlatformHandle client, const char* user, const char* password, const char* deviceFlag) override {
        return PLQ_F_MPI_MON_CLT_Login(handle(client), user, password, deviceFlag);
    }
    void logout(QVPlatformHandle client) override { PLQ_F_MPI_MON_CLT_Logout(handle(client)); }
    int clientState(QVPlatformHandle client) override { return PLQ_F_MPI_MON_CLT_GetClientState(handle(client)); }
    int lastError(QVPlatformHandle client, int size, char* text) override {
        return PLQ_F_MPI_MON_CLT_GetLastError(handle(client), size, text);
    }
    QVPlatformList devListQuery(QVPlatformHandle client, uint32_t parentNodeId) override {
        return PLQ_F_MPI_MON_CLT_DevList_Query(handle(client), parentNodeId);
    }
    void devListMoveFirst(QVPlatformHandle client, QVPlatformList l) override {
        PLQ_F_MPI_MON_CLT_DevList_MoveFirst(handle(client), list(l));
    }
    // At the end of the list *node is left as it was, so only a true result makes it meaningful.
    bool devListGetNext(QVPlatformHandle client, QVPlatformList l, QVPlatformNode* node) override {
        const PLQ_S_MPI_MON_DEV_NODE* n = PLQ_F_MPI_MON_CLT_DevList_GetNext(handle(client), list(l));
        if (!n) return false;
        node->dwNodeId = n->dwNodeId;
        node->dwParentNodeId = n->dwParentNodeId;
        node->iNodeType = n->iNodeType;
        // The copies below take the size of the destination, so a library header with other text
        // sizes must stop the build here.
        static_assert(sizeof node->szNodeName == sizeof n->szNodeName && sizeof node->szDevId == sizeof n->szDevId);
        std::memcpy(node->szNodeName, n->szNodeName, sizeof node->szNodeName);
        std::memcpy(node->szDevId, n->szDevId, sizeof node->szDevId);
        return true;
    }
    void devListRelease(QVPlatformHandle client, QVPlatformList l) override {
        PLQ_F_MPI_MON_CLT_DevList_Release(handle(client), list(l));
    }
    int queryDevNodeInfo(QVPlatformHandle client, const QVPlatformNode& node, uint32_t values[7]) override {
        // Starts zeroed so that fields of the library's record that QVPlatformNode lacks are not
        // sent as garbage.
        PLQ_S_MPI_MON_DEV_NODE request{};
        request.dwNodeId = node.dwNodeId;
        request.dwParentNodeId = node.dwParentNodeId;
        request.iNodeType = node.iNodeType;
        std::memcpy(request.szDevId, node.szDevId, sizeof request.szDevId);
        std::memcpy(request.szNodeName, node.szNodeName, sizeof request.szNodeName);
        PLQ_S_MPI_MON_DEV_INFO info{};
        // Any result other than 1 counts as failure, and values then stays untouched.
        if (PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(handle(client), &request, &info) != 1) return 0;
        // The size comes from the library's array because values is a plain pointer here, whose
        // sizeof would be the pointer's.
        std::memcpy(values, info.dwValues, sizeof info.dwValues);
        return 1;
    }
};

}  // namespace

// The one adapter is built on the first call and shared by every caller; it must not be deleted.
QVPlatformApi& plqPlatformApi() {
    static PlqPlatformApi api;
    return api;
}
