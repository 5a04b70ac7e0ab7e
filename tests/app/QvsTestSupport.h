/*
 * Stands in for the platform client API so tests can run the account code without a server.
 * ScriptedPlatform installs itself as the API when built, answers from its script fields, and
 * keeps counts and arguments for the test to check afterwards. List queries hand out
 * heap-allocated copies of the scripted children, which the caller walks with a cursor and must
 * release. The script and the recorded strings are plain fields, so set or read them only while no
 * call can be running; the counters are atomic. LogCapture gathers log lines alongside.
 */
#pragma once
// An in-test platform client for the account edition's pages: a scripted tree,
// login result and delays, and a record of every call. It checks that the
// handle is used by one thread at a time and never on the GUI thread while a
// window signs in.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringEncoder>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "app/platform/NewQVSClientCore.h"
#include "app/platform/QVPlatformApi.h"

namespace qvstest {

inline std::string gb18030(const QString& text) {
    QStringEncoder encoder("GB18030");
    const QByteArray bytes = encoder.encode(text);
    return bytes.toStdString();
}

// Copies at most one byte less than each text field holds, so a longer name is cut, possibly in
// the middle of a multi-byte GB18030 character.
inline QVPlatformNode node(uint32_t id, uint32_t parent, int type, const std::string& name,
                           const std::string& devId = "") {
    QVPlatformNode n;
    n.dwNodeId = id;
    n.dwParentNodeId = parent;
    n.iNodeType = type;
    std::strncpy(n.szNodeName, name.c_str(), sizeof n.szNodeName - 1);
    std::strncpy(n.szDevId, devId.c_str(), sizeof n.szDevId - 1);
    return n;
}

// An instance must outlive all use of the API it installs, and a second one built meanwhile would
// take its place.
class ScriptedPlatform : public QVPlatformApi {
public:
    struct List {
        std::vector<QVPlatformNode> nodes;
        size_t cursor = 0;
    };

    // Script.
    std::map<uint32_t, std::vector<QVPlatformNode>> tree;
    // Steers more than login(): any value but 1 also turns clientState() to 2 and makes
    // devListQuery() return null.
    int loginResult = 1;
    int connectResult = 1;
    int lastErrorCode = 0;
    std::string lastErrorText;
    // The third and fourth entries each pack two numbers, the upper one shifted left by six bits:
    // 113 * 64 + 5 = 7237 and 22 * 64 + 33 = 1441.
    uint32_t info[7] = {0, 42, (113u << 6) | 5u, (22u << 6) | 33u, 0, 0, 0};
    std::chrono::milliseconds loginDelay{0};

    // Record.
    std::atomic<int> creates{0}, destroys{0}, connects{0}, logins{0}, logouts{0}, queries{0}, infoQueries{0};
    // Lists handed out and not yet released; back at zero once the caller has released each one.
    std::atomic<int> liveLists{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> releasedNull{0};
    std::string lastServer;
    int lastPort = 0;
    std::string lastUser, lastPassword, lastFlag;
    std::vector<uint32_t> queriedParents;

    ScriptedPlatform() { NewQVSClientCore::setApi(this); }
    ~ScriptedPlatform() override {
        // Log out while this object is still the installed API; after setApi(nullptr) the logout
        // could no longer be recorded here.
        VORuderoClient::playerClient().logout();
        NewQVSClientCore::setApi(nullptr);
    }

    QVPlatformHandle createClient(const char* server, uint16_t port) override {
        Call c(this);
        ++creates;
        lastServer = server;
        lastPort = port;
        // A made-up non-null handle, 0x1001 for the first client and 0x1002 for the second. It is
        // only a token and must not be dereferenced.
        return reinterpret_cast<QVPlatformHandle>(0x1000 + creates.load());
    }
    void destroyClient(QVPlatformHandle) override {
        Call c(this);
        ++destroys;
    }
    int connectServer(QVPlatformHandle, int timeoutMs) override {
        Call c(this);
        ++connects;
        EXPECT_EQ(timeoutMs, 4000);
        return connectResult;
    }
    int login(QVPlatformHandle, const char* user, const char* password, const char* flag) override {
        Call c(this);
        ++logins;
        lastUser = user;
        lastPassword = password;
        lastFlag = flag;
        // Sleeps with the Call guard held, so a guarded call from another thread during the delay
        // counts as an overlap.
        std::this_thread::sleep_for(loginDelay);
        if (loginResult != 1) {
            // A refusal overwrites whatever error the test had scripted beforehand.
            lastErrorCode = 4;
            lastErrorText = "Client login fail, [4]Pwd error.";
        }
        return loginResult;
    }
    void logout(QVPlatformHandle) override {
        Call c(this);
        ++logouts;
    }
    int clientState(QVPlatformHandle) override { return loginResult == 1 ? 3 : 2; }
    int lastError(QVPlatformHandle, int size, char* text) override {
        if (size > 0) std::snprintf(text, size_t(size), "%s", lastErrorText.c_str());
        return lastErrorCode;
    }
    QVPlatformList devListQuery(QVPlatformHandle, uint32_t parent) override {
        Call c(this);
        ++queries;
        // Recorded before the early returns below, so refused queries show up here too.
        queriedParents.push_back(parent);
        // Guards a test against a download that never ends.
        if (queries > 1000) return nullptr;
        // A refused login leaves no user: the platform answers nothing.
        if (loginResult != 1) return nullptr;
        auto* l = new List;
        auto it = tree.find(parent);
        // A parent missing from the tree gives an empty list, not null, and the caller still has
        // to release it. The nodes are copied, so later changes to the tree do not touch a list in
        // use.
        if (it != tree.end()) l->nodes = it->second;
        ++liveLists;
        return l;
    }
    void devListMoveFirst(QVPlatformHandle, QVPlatformList list) override {
        if (list) static_cast<List*>(list)->cursor = 0;
    }
    bool devListGetNext(QVPlatformHandle, QVPlatformList list, QVPlatformNode* out) override {
        auto* l = static_cast<List*>(list);
        if (!l || l->cursor >= l->nodes.size()) return false;
        *out = l->nodes[l->cursor++];
        return true;
    }
    void devListRelease(QVPlatformHandle, QVPlatformList list) override {
        if (!list) {
            ++releasedNull;
            return;
        }
        delete static_cast<List*>(list);
        --liveLists;
    }
    int queryDevNodeInfo(QVPlatformHandle, const QVPlatformNode&, uint32_t values[7]) override {
        Call c(this);
        ++infoQueries;
        // The size comes from the member array, 28 bytes; the parameter is a mere pointer, and its
        // sizeof would be wrong here.
        std::memcpy(values, info, sizeof info);
        return 1;
    }

private:
    // Two calls at once would mean two threads on the handle.
    struct Call {
        explicit Call(ScriptedPlatform* p) : p(p) {
            // exchange() returns the earlier value, so true means another guarded call has not
            // finished yet.
            if (p->_inCall.exchange(true)) ++p->overlaps;
        }
        ~Call() { p->_inCall = false; }
        ScriptedPlatform* p;
    };
    std::atomic<bool> _inCall{false};
};

// Directories 1 and 4, a recorder and cameras, names in Chinese.
inline void scriptTree(ScriptedPlatform& p) {
    // Node 0 is the root's parent id; nodes 2, 3 and 5 have no entry of their own, so querying
    // them gives an empty list.
    p.tree[0] = {node(1, 0, 0, gb18030(QString::fromUtf8("监控中心"))), node(2, 0, 1, "NVR-A", "dev-a")};
    p.tree[1] = {node(3, 1, 2, gb18030(QString::fromUtf8("大门摄像机")), "cam-3"), node(4, 1, 0, "Floor 2")};
    p.tree[4] = {node(5, 4, 7, "Lift", "cam-5")};
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        vor::SetLogSink([this](vor::LogLevel, const std::string& line) {
            std::lock_guard<std::mutex> g(_lock);
            _lines.push_back(line);
        });
    }
    // The sink holds a pointer to this object, so it must be removed before the members go.
    ~LogCapture() { vor::SetLogSink(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(_lock);
        return _lines;
    }
    bool contains(const std::string& text) const {
        // lines() takes the lock itself and returns a copy; locking here as well would deadlock,
        // as std::mutex is not recursive. Each line is searched alone, so text spread over two
        // lines is not found.
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex _lock;
    std::vector<std::string> _lines;
};

}  // namespace qvstest
