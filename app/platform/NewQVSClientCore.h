#pragma once
// The platform client behind the account pages. NewQVSClientCore holds the one
// process-wide platform client handle; VORuderoClient (one shared instance per
// process) signs in with it and downloads the device tree.
//
// The handle is used by one thread at a time: every operation of the shared
// client takes its lock, and the window runs a sign-in on one worker at a time.
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/platform/QVDeviceItem.h"
#include "app/platform/QVPlatformApi.h"

class NewQVSClientCore {
public:
    // The shared handle (null when none) and its replacement.
    static QVPlatformHandle client();
    static void setClient(QVPlatformHandle client);
    // True when a handle exists (not whether a login succeeded).
    static bool isLogined();

    // The library the client calls; tests install their own (null: the PLQ library).
    static QVPlatformApi& api();
    static void setApi(QVPlatformApi* api);

protected:
    NewQVSClientCore() = default;
};

class VORuderoClient : public NewQVSClientCore {
public:
    // The shared instance, made on first use.
    static VORuderoClient& playerClient();

    void initParam(const QString& address, int port, const QString& user, const QString& password,
                   const QString& deviceFlag);
    // 1 signed in; 0 refused or failed; -1 no handle or no connection.
    int login();
    // -1 without a handle; else logs out, destroys the handle and clears it: 1.
    int logout();
    int getClientState();

    // The children of a parent node as a list handle (0 when none).
    quintptr devListQuery(uint32_t parentNodeId);
    int devListMoveFirst(quintptr list);
    // The next node as an item (names decoded from GB18030), null at the end;
    // for a recorder or camera the device information is asked for and logged.
    std::shared_ptr<QVDeviceItem> devListGetNextNodeEx(quintptr list);
    // The next raw node (valid until the next call), null at the end.
    const QVPlatformNode* devListGetNextNode(quintptr list);
    // -1 for a list handle below 1; else releases it: 1.
    int devListRelease(quintptr list);

    // Connection time limit of a sign-in.
    static constexpr int kConnectTimeoutMs = 4000;

private:
    VORuderoClient() = default;
    bool nextNodeLocked(quintptr list, QVPlatformNode* node);

    std::mutex _lock;
    QString _address;
    int _port = 0;
    QString _userName;
    QString _password;
    QString _deviceFlag;
    QVPlatformNode _lastNode;
};
