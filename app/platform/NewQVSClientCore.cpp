/*
 * Signs in to the platform server through a replaceable library interface and walks its device
 * list, using one handle shared by the process. The usual order is initParam, login, devListQuery,
 * devListMoveFirst, the next-node calls until they return null, devListRelease and finally logout.
 * Two locks are involved: _lock serialises the client's operations, and the lock in SharedHandle
 * covers brief access to the shared fields. Where both are needed, _lock is taken first.
 */
#include "NewQVSClientCore.h"

#include <QStringDecoder>
#include <cstring>
#include <exception>

#include "base/Log.h"

namespace {

// The shared handle and the server it was made for.
struct SharedHandle {
    // Not recursive: client(), setClient() and api() take it themselves, so they must not be
    // called while it is held.
    std::mutex lock;
    QVPlatformHandle handle = nullptr;
    QString address;
    int port = 0;
    QVPlatformApi* api = nullptr;
};

SharedHandle& shared() {
    static SharedHandle s;
    return s;
}

// The text as ASCII in a buffer of that size, terminator included; false when
// it holds other characters or does not fit.
bool toAscii(const QString& text, char* buffer, size_t size) {
    std::memset(buffer, 0, size);
    // The >= leaves a byte for the terminator: a 40-byte buffer takes at most 39 characters.
    if (size_t(text.size()) >= size) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c > 0x7f) return false;
        buffer[i] = char(c);
    }
    return true;
}

// A node text: up to its terminator, at most the field's 32 bytes, as GB18030.
QString decodeGb18030(const char (&field)[32]) {
    // A text that fills the whole field has no terminator, so the search stops at 32 bytes.
    const size_t n = strnlen(field, sizeof field);
    QStringDecoder decoder("GB18030");
    return decoder.decode(QByteArrayView(field, qsizetype(n)));
}

}  // namespace

QVPlatformHandle NewQVSClientCore::client() {
    std::lock_guard<std::mutex> g(shared().lock);
    return shared().handle;
}

void NewQVSClientCore::setClient(QVPlatformHandle client) {
    std::lock_guard<std::mutex> g(shared().lock);
    shared().handle = client;
    // The server of a handle set here is unknown. Port 0 can never equal the port of a login,
    // which must be at least 1, so the next valid login replaces such a handle.
    shared().address.clear();
    shared().port = 0;
}

bool NewQVSClientCore::isLogined() { return client() != nullptr; }

QVPlatformApi& NewQVSClientCore::api() {
    std::lock_guard<std::mutex> g(shared().lock);
    // The reference is used after the lock is released, so an installed interface must outlive the
    // calls made through it.
    return shared().api ? *shared().api : plqPlatformApi();
}

void NewQVSClientCore::setApi(QVPlatformApi* api) {
    std::lock_guard<std::mutex> g(shared().lock);
    shared().api = api;
}

VORuderoClient& VORuderoClient::playerClient() {
    // Made once, under the lock of a function-local static.
    static VORuderoClient* instance = new VORuderoClient();
    return *instance;
}

// Only stores the values; they take effect at the next login.
void VORuderoClient::initParam(const QString& address, int port, const QString& user, const QString& password,
                               const QString& deviceFlag) {
    std::lock_guard<std::mutex> g(_lock);
    _address = address;
    _port = port;
    _userName = user;
    _password = password;
    _deviceFlag = deviceFlag;
}

int VORuderoClient::login() {
    std::lock_guard<std::mutex> g(_lock);
    char address[40], user[64], password[64], deviceFlag[32];
    // All input is checked before the library is called, so a rejected login returns 0 and leaves
    // an existing handle untouched.
    if (!toAscii(_address, address, sizeof address) || !toAscii(_userName, user, sizeof user) ||
        !toAscii(_password, password, sizeof password) || !toAscii(_deviceFlag, deviceFlag, sizeof deviceFlag)) {
        VOR_LOG_WARN("VORuderoClient login: server, user, password or device flag is not ASCII or too long");
        return 0;
    }
    if (_port < 1 || _port > 65535) {
        VOR_LOG_WARN("VORuderoClient login: port %d out of range", _port);
        return 0;
    }
    QVPlatformApi& plq = api();
    QVPlatformHandle handle = nullptr;
    {
        std::lock_guard<std::mutex> s(shared().lock);
        // Afterwards the local handle is set only if it has to be destroyed. With a handle made
        // for port 8000, a login to 8001 takes it out of the shared state and tears it down below;
        // a login to 8000 sets the local copy to null and keeps the shared one.
        handle = shared().handle;
        // A handle keeps the server it was made for: another server needs a new one.
        if (handle && (shared().address != _address || shared().port != _port)) {
            shared().handle = nullptr;
        } else {
            handle = nullptr;
        }
    }
    if (handle) {
        plq.logout(handle);
        plq.destroyClient(handle);
    }
    // Read again: this is the kept handle, or null when there was none or it has just been
    // destroyed.
    handle = client();
    if (!handle) {
        handle = plq.createClient(address, uint16_t(_port));
        std::lock_guard<std::mutex> s(shared().lock);
        shared().handle = handle;
        shared().address = _address;
        shared().port = _port;
    }
    if (!handle) return -1;
    // A failed connection or login leaves the handle in place, so isLogined() is then true and
    // another login to the same server reuses it.
    if (plq.connectServer(handle, kConnectTimeoutMs) != 1) return -1;
    return plq.login(handle, user, password, deviceFlag) == 1 ? 1 : 0;
}

int VORuderoClient::logout() {
    std::lock_guard<std::mutex> g(_lock);
    QVPlatformHandle handle = client();
    if (!handle) return -1;
    try {
        QVPlatformApi& plq = api();
        plq.logout(handle);
        plq.destroyClient(handle);
        setClient(nullptr);
    } catch (const std::exception& e) {
        VOR_LOG_ERROR("error:%s", e.what());
    }
    return 1;
}

int VORuderoClient::getClientState() {
    std::lock_guard<std::mutex> g(_lock);
    QVPlatformHandle handle = client();
    return handle ? api().clientState(handle) : 0;
}

quintptr VORuderoClient::devListQuery(uint32_t parentNodeId) {
    std::lock_guard<std::mutex> g(_lock);
    QVPlatformHandle handle = client();
    if (!handle) return 0;
    // The library's list pointer travels as an integer, with 0 for no list, and is cast back in
    // the other list methods.
    return reinterpret_cast<quintptr>(api().devListQuery(handle, parentNodeId));
}

int VORuderoClient::devListMoveFirst(quintptr list) {
    std::lock_guard<std::mutex> g(_lock);
    if (list) api().devListMoveFirst(client(), reinterpret_cast<QVPlatformList>(list));
    return 1;
}

// The next node, and for a recorder or camera its device information in the log.
bool VORuderoClient::nextNodeLocked(quintptr list, QVPlatformNode* node) {
    if (!list) return false;
    QVPlatformApi& plq = api();
    QVPlatformHandle handle = client();
    if (!plq.devListGetNext(handle, reinterpret_cast<QVPlatformList>(list), node)) return false;
    if (node->iNodeType != QVDeviceItem::Directory) {
        uint32_t v[7] = {};
        // The device information is only logged; if the query fails, the node is still returned.
        // Each coordinate is split at its low six bits: a value of 7430 is logged as 116.6, since
        // 7430 = 116 * 64 + 6.
        if (plq.queryDevNodeInfo(handle, *node, v) == 1)
            VOR_LOG_INFO("==============%d,Longitude:%d.%d,Latitude:%d.%d", int(v[1]), int(v[2] >> 6), int(v[2] & 0x3f),
                         int(v[3] >> 6), int(v[3] & 0x3f));
    }
    return true;
}

std::shared_ptr<QVDeviceItem> VORuderoClient::devListGetNextNodeEx(quintptr list) {
    std::lock_guard<std::mutex> g(_lock);
    // A local node, so this call leaves the one handed out by devListGetNextNode unchanged. The
    // item gets copies of the fields and does not depend on the list afterwards.
    QVPlatformNode node;
    if (!nextNodeLocked(list, &node)) return nullptr;
    auto item = std::make_shared<QVDeviceItem>();
    item->dwNodeId = node.dwNodeId;
    item->dwParentNodeId = node.dwParentNodeId;
    item->iNodeType = node.iNodeType;
    item->nodeName = decodeGb18030(node.szNodeName);
    item->devId = decodeGb18030(node.szDevId);
    return item;
}

const QVPlatformNode* VORuderoClient::devListGetNextNode(quintptr list) {
    std::lock_guard<std::mutex> g(_lock);
    if (!nextNodeLocked(list, &_lastNode)) return nullptr;
    return &_lastNode;
}

int VORuderoClient::devListRelease(quintptr list) {
    std::lock_guard<std::mutex> g(_lock);
    // The type is unsigned, so only 0 is refused here.
    if (list < 1) return -1;
    api().devListRelease(client(), reinterpret_cast<QVPlatformList>(list));
    return 1;
}
