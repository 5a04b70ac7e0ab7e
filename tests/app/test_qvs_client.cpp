// The account edition's client and tree without a display, with an in-test
// platform client: the node description, the server text, the tree download
// (GB18030 names, cycles, lists released), the shared handle, the outline model,
// and callers on several threads. Also run under the sanitizers.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <thread>

#include "QvsTestSupport.h"
#include "app/NewQVSWindowController.h"
#include "app/platform/QVDeviceTreeModel.h"

namespace {

using qvstest::gb18030;
using qvstest::node;
using qvstest::scriptTree;

// The names of a tree node's children.
QStringList names(const QVTreeNode& n) {
    QStringList out;
    // Keeps the order of the children, so the comparisons check the order of the download too.
    for (const auto& c : n.childNodes()) out << c->representedObject()->nodeName;
    return out;
}

// Counts what the model tester reports (its failures are warnings of
// "qt.modeltest").
class ModelTesterWarnings {
public:
    ModelTesterWarnings() {
        // The count is static because Qt's message handler is a plain function without an object.
        // Only one instance may therefore be in use at a time, and each starts again from 0.
        s_count = 0;
        _previous = qInstallMessageHandler(&handler);
    }
    // Puts the earlier handler back. The model tester should be declared after this object, so
    // that it is destroyed first and its last reports are still counted.
    ~ModelTesterWarnings() { qInstallMessageHandler(_previous); }
    int count() const { return s_count; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        // A message may come without a category, so the pointer is tested first. Messages of other
        // categories are dropped while this handler is installed, since they are not passed on to
        // the previous one.
        if (type >= QtWarningMsg && context.category && QByteArray(context.category).startsWith("qt.modeltest")) {
            ++s_count;
            ADD_FAILURE() << qPrintable(message);
        }
    }
    static inline int s_count = 0;
    QtMessageHandler _previous;
};

TEST(QvsDeviceItem, DescriptionAlignsIdsAndNamesTheType) {
    struct Case {
        uint32_t id, parent;
        int type;
        const char* expected;
    };
    // Ids are padded on the left to three places after a blank and longer ones are not cut: 7
    // gives two more blanks, 12 one, 1234 none. Type names are padded on the right to six, the
    // length of CAMERA.
    const Case cases[] = {
        {7, 0, 1, "level 0,Id   7,ParentId   0,Type DVR   ,Name n,devId d"},
        {12, 3, 0, "level 0,Id  12,ParentId   3,Type DIR   ,Name n,devId d"},
        {1234, 99, 5, "level 0,Id 1234,ParentId  99,Type CAMERA,Name n,devId d"},
    };
    for (const Case& c : cases) {
        QVDeviceItem item;
        item.dwNodeId = c.id;
        item.dwParentNodeId = c.parent;
        item.iNodeType = c.type;
        item.nodeName = "n";
        item.devId = "d";
        EXPECT_EQ(item.description().toStdString(), c.expected);
    }
}

TEST(QvsServerText, SplitsHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // The port is read from the leading digits, so a blank before it or a letter after it does no
    // harm: "8080x" gives 8080. It must also fit a port: 70000 is refused, not cut to 16 bits,
    // which would give 4464.
    const Case cases[] = {
        {"192.168.1.10:9000", true, "192.168.1.10", 9000},
        {"platform.example:8080x", true, "platform.example", 8080},
        {"h: 81", true, "h", 81},
        {"192.168.1.10", false, "", 0},
        {"", false, "", 0},
        {"h:", false, "", 0},
        {"h:abc", false, "", 0},
        {"h:0", false, "", 0},
        {"h:70000", false, "", 0},
        {"h:-5", false, "", 0},
    };
    for (const Case& c : cases) {
        QString host;
        int port = 0;
        EXPECT_EQ(NewQVSWindowController::parseServerText(c.text, &host, &port), c.ok) << c.text;
        // Host and port are looked at only on success, so callers should not count on their values
        // after a refusal.
        if (c.ok) {
            EXPECT_EQ(host.toStdString(), c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(QvsClient, DownloadsTheTreeDepthFirstAndReleasesEveryList) {
    qvstest::ScriptedPlatform p;
    scriptTree(p);
    qvstest::LogCapture log;
    VORuderoClient& client = VORuderoClient::playerClient();
    client.initParam("10.0.0.1", 9000, "alice", "secret", "iphone");
    ASSERT_EQ(client.login(), 1);
    // The root has no entry in the platform's lists, so the caller supplies its item. Id 0 then
    // stands for the parent of the top-level nodes.
    auto rootItem = std::make_shared<QVDeviceItem>();
    rootItem->nodeName = "root";
    auto root = NewQVSWindowController::getDeviceList(client, 0, rootItem);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->representedObject()->nodeName, "root");
    EXPECT_EQ(names(*root), (QStringList{QString::fromUtf8("监控中心"), "NVR-A"}));
    const QVTreeNode& dir = *root->childNodes()[0];
    EXPECT_EQ(names(dir), (QStringList{QString::fromUtf8("大门摄像机"), "Floor 2"}));
    EXPECT_EQ(names(*dir.childNodes()[1]), QStringList{"Lift"});
    EXPECT_EQ(dir.childNodes()[0]->representedObject()->devId, "cam-3");
    EXPECT_EQ(dir.childNodes()[0]->representedObject()->dwParentNodeId, 1u);
    // A list for the root and each directory, none below recorders or cameras.
    EXPECT_EQ(p.queriedParents, (std::vector<uint32_t>{0, 1, 4}));
    // Both counters matter: the first finds a list that was opened and not given back, the second
    // a release without a list.
    EXPECT_EQ(p.liveLists, 0);
    EXPECT_EQ(p.releasedNull, 0);
    // Device information for the recorder and the two cameras, each logged.
    EXPECT_EQ(p.infoQueries, 3);
    EXPECT_TRUE(log.contains("==============42,Longitude:113.5,Latitude:22.33"));
    EXPECT_EQ(p.overlaps, 0);
}

TEST(QvsClient, DirectoryOnItsOwnPathIsLeftOut) {
    qvstest::ScriptedPlatform p;
    // 1 holds itself, the root (0) and 2; 2 holds 1 again.
    p.tree[0] = {node(1, 0, 0, "A"), node(9, 0, 1, "R")};
    p.tree[1] = {node(1, 1, 0, "A again"), node(0, 1, 0, "root again"), node(2, 1, 0, "B")};
    p.tree[2] = {node(1, 2, 0, "A below B"), node(3, 2, 2, "cam")};
    VORuderoClient& client = VORuderoClient::playerClient();
    client.initParam("10.0.0.1", 9000, "alice", "secret", "iphone");
    ASSERT_EQ(client.login(), 1);
    auto root = NewQVSWindowController::getDeviceList(client, 0, std::make_shared<QVDeviceItem>());
    EXPECT_EQ(names(*root), (QStringList{"A", "R"}));
    const QVTreeNode& a = *root->childNodes()[0];
    // Of the three nodes in 1, the ids 1 and 0 are already on the path 0, 1 and are dropped whole,
    // not just left unexpanded. Only 2 is followed. Inside it 1 is dropped again and the camera
    // stays. Without this the recursion would never end.
    EXPECT_EQ(names(a), QStringList{"B"});
    EXPECT_EQ(names(*a.childNodes()[0]), QStringList{"cam"});
    EXPECT_EQ(p.queriedParents, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(p.liveLists, 0);
}

TEST(QvsClient, SharedHandleIsKeptPerServer) {
    qvstest::ScriptedPlatform p;
    VORuderoClient& client = VORuderoClient::playerClient();
    EXPECT_FALSE(NewQVSClientCore::isLogined());
    // Without a handle there is nothing to sign out of, which is reported as -1 and not as
    // success.
    EXPECT_EQ(client.logout(), -1);
    client.initParam("10.0.0.1", 9000, "alice", "secret", "iphone");
    EXPECT_EQ(client.login(), 1);
    EXPECT_TRUE(NewQVSClientCore::isLogined());
    EXPECT_EQ(p.lastServer, "10.0.0.1");
    EXPECT_EQ(p.lastPort, 9000);
    EXPECT_EQ(p.lastFlag, "iphone");
    // The same server again: the handle is reused and connected again.
    EXPECT_EQ(client.login(), 1);
    // The counters run over the whole test. Creates staying at 1 while connects reaches 2 is what
    // proves the reuse.
    EXPECT_EQ(p.creates, 1);
    EXPECT_EQ(p.connects, 2);
    // Another server: a new handle; the old one is signed out and destroyed.
    client.initParam("10.0.0.2", 9000, "alice", "secret", "iphone");
    EXPECT_EQ(client.login(), 1);
    EXPECT_EQ(p.creates, 2);
    // Exactly one destroy at this point: the handle for the first address is gone and the new one
    // is still in use. After the logout both counters stand at 2, so no handle is left over.
    EXPECT_EQ(p.destroys, 1);
    EXPECT_EQ(p.lastServer, "10.0.0.2");
    EXPECT_EQ(client.logout(), 1);
    EXPECT_FALSE(NewQVSClientCore::isLogined());
    EXPECT_EQ(p.destroys, 2);
}

TEST(QvsClient, RefusedConnectOrLoginAndTextsThatAreNoAscii) {
    qvstest::ScriptedPlatform p;
    VORuderoClient& client = VORuderoClient::playerClient();
    client.initParam("10.0.0.1", 9000, "alice", "secret", "iphone");
    p.connectResult = 0;
    // The result tells the stages apart: -1 when the connection fails, 0 when the login is refused
    // or not sent, 1 on success.
    EXPECT_EQ(client.login(), -1);
    p.connectResult = 1;
    p.loginResult = 0;
    EXPECT_EQ(client.login(), 0);
    // A result of 0 does not tell whether the platform was asked, so the number of logins it
    // received is compared as well.
    const int loginsBefore = p.logins;
    // A user that is not ASCII, or a password too long for its buffer: nothing is sent.
    client.initParam("10.0.0.1", 9000, QString::fromUtf8("用户"), "secret", "iphone");
    EXPECT_EQ(client.login(), 0);
    // The limit is 63 characters: with the closing zero they fill 64 bytes, and 64 characters
    // would need 65. A longer password is refused, not shortened, as a cut one would be sent as a
    // wrong password.
    client.initParam("10.0.0.1", 9000, "alice", QString(64, 'x'), "iphone");
    EXPECT_EQ(client.login(), 0);
    client.initParam("10.0.0.1", 9000, "alice", QString(63, 'x'), "iphone");
    EXPECT_EQ(client.login(), 0);  // refused by the script, but sent
    // Of the three attempts since the count was taken, only the last reached the platform.
    EXPECT_EQ(p.logins, loginsBefore + 1);
    EXPECT_EQ(p.lastPassword, std::string(63, 'x'));
}

TEST(QvsClient, ListCallsWithoutAList) {
    qvstest::ScriptedPlatform p;
    VORuderoClient& client = VORuderoClient::playerClient();
    // List handle 0 means no list. The calls below must accept it: fetching a node gives null,
    // which ends a reading loop at once, and releasing gives -1.
    EXPECT_EQ(client.devListQuery(0), 0u);  // no handle
    EXPECT_EQ(client.devListGetNextNodeEx(0), nullptr);
    EXPECT_EQ(client.devListGetNextNode(0), nullptr);
    // Moving to the start reports 1 even without a list, so its result does not tell whether there
    // is one.
    EXPECT_EQ(client.devListMoveFirst(0), 1);
    EXPECT_EQ(client.devListRelease(0), -1);
    EXPECT_EQ(client.getClientState(), 0);
}

TEST(QvsTreeModel, PassesTheModelTesterAndOnlyDirectoriesExpand) {
    qvstest::ScriptedPlatform p;
    scriptTree(p);
    // Added before the download, so it becomes the third top-level row: a directory with nothing
    // in it.
    p.tree[0].push_back(node(6, 0, 0, "Empty directory"));
    VORuderoClient& client = VORuderoClient::playerClient();
    client.initParam("10.0.0.1", 9000, "alice", "secret", "iphone");
    ASSERT_EQ(client.login(), 1);
    std::shared_ptr<const QVTreeNode> root = NewQVSWindowController::getDeviceList(client, 0, std::make_shared<QVDeviceItem>());

    QVDeviceTreeModel model;
    // Comes before the tester, which reports through the message handler from the moment it is
    // made.
    ModelTesterWarnings warnings;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(model.rowCount(), 0);
    model.setRoot(root);
    // The root itself is not a row. Its three children are the top level.
    ASSERT_EQ(model.rowCount(), 3);
    const QModelIndex dir = model.index(0, 0);
    const QModelIndex recorder = model.index(1, 0);
    const QModelIndex empty = model.index(2, 0);
    EXPECT_EQ(model.data(dir).toString(), QString::fromUtf8("监控中心"));
    EXPECT_TRUE(model.hasChildren(dir));
    EXPECT_FALSE(model.hasChildren(recorder));
    // Whether a row can expand depends on the node's type, not on its number of children: the
    // empty directory says yes with 0 rows, the recorder says no.
    EXPECT_TRUE(model.hasChildren(empty));
    EXPECT_EQ(model.rowCount(empty), 0);
    const QModelIndex floor2 = model.index(1, 0, dir);
    EXPECT_EQ(model.data(floor2).toString(), "Floor 2");
    EXPECT_EQ(model.parent(floor2), dir);
    EXPECT_EQ(model.data(model.index(0, 0, floor2)).toString(), "Lift");
    // There is a single column, so column 1 must give an invalid index even where the row exists.
    EXPECT_FALSE(model.index(0, 1, dir).isValid());
    // Clearing the root empties the model. The indexes taken above belong to the old tree and may
    // not be used after this.
    model.setRoot(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
    // Checked last, so that complaints about both changes of the root are included.
    EXPECT_EQ(warnings.count(), 0);
}

TEST(QvsClient, CallersOnSeveralThreadsTakeTurnsOnTheHandle) {
    qvstest::ScriptedPlatform p;
    scriptTree(p);
    VORuderoClient& client = VORuderoClient::playerClient();
    client.initParam("10.0.0.1", 9000, "alice", "secret", "iphone");
    ASSERT_EQ(client.login(), 1);
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto root = NewQVSWindowController::getDeviceList(client, 0, std::make_shared<QVDeviceItem>());
                // Adds 1 for a tree with both top-level nodes and both children of the first
                // directory. Threads that disturbed each other's position in a list would lose or
                // mix nodes. Four threads with 20 rounds each make 80.
                complete += root->childNodes().size() == 2 && root->childNodes()[0]->childNodes().size() == 2;
                client.getClientState();
            }
        });
    // Joined before the counters are read, and before the objects the threads refer to go out of
    // scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(complete, 80);
    EXPECT_EQ(p.overlaps, 0);
    EXPECT_EQ(p.liveLists, 0);
}

}  // namespace
