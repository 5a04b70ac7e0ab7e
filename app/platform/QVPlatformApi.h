#pragma once
// The platform client calls that the account pages make, behind one small
// interface: the default forwards to the PLQ library; tests install a client of
// their own to drive the pages without a platform.
#include <cstdint>

// A device node as the pages read it: the first five fields of the library's
// node record, texts exactly as they came (GB18030, terminated within 32 bytes).
struct QVPlatformNode {
    uint32_t dwNodeId = 0;
    uint32_t dwParentNodeId = 0;
    int32_t iNodeType = 0;
    char szNodeName[32] = {};
    char szDevId[32] = {};
};

// Handles and lists are pointer-sized values; 0 means none.
using QVPlatformHandle = void*;
using QVPlatformList = void*;

class QVPlatformApi {
public:
    virtual ~QVPlatformApi() = default;
    virtual QVPlatformHandle createClient(const char* server, uint16_t port) = 0;
    virtual void destroyClient(QVPlatformHandle client) = 0;
    virtual int connectServer(QVPlatformHandle client, int timeoutMs) = 0;
    virtual int login(QVPlatformHandle client, const char* user, const char* password, const char* deviceFlag) = 0;
    virtual void logout(QVPlatformHandle client) = 0;
    virtual int clientState(QVPlatformHandle client) = 0;
    // The last error code; its text copied into text (size bytes, terminated).
    virtual int lastError(QVPlatformHandle client, int size, char* text) = 0;
    virtual QVPlatformList devListQuery(QVPlatformHandle client, uint32_t parentNodeId) = 0;
    virtual void devListMoveFirst(QVPlatformHandle client, QVPlatformList list) = 0;
    // Copies the next node into *node; false at the end of the list.
    virtual bool devListGetNext(QVPlatformHandle client, QVPlatformList list, QVPlatformNode* node) = 0;
    virtual void devListRelease(QVPlatformHandle client, QVPlatformList list) = 0;
    // The seven values of the node's device information record; 1 or 0.
    virtual int queryDevNodeInfo(QVPlatformHandle client, const QVPlatformNode& node, uint32_t values[7]) = 0;
};

// The PLQ library.
QVPlatformApi& plqPlatformApi();
