// The device form's checks and the device outline: notifications and their
// payloads, the lock, deleting, renaming, the row cell, adding with a login.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeView>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "app/DeviceInfoWindowController.h"
#include "app/DeviceManagerViewController.h"
#include "host/AlertPresenter.h"
#include "host/NotificationCenter.h"
#include "tests/fakes/ScriptedParser.h"

namespace {

using Input = DeviceInfoWindowController::Input;

TEST(DeviceForm, InputChecks) {
    // Port and channels come first because most rows vary them; a row with no name has to spell
    // out the address to reach the last argument.
    auto in = [](QString port, QString channels, QString address = "10.0.0.1", QString name = "Yard") {
        Input i;
        i.name = name;
        i.address = address;
        i.port = port;
        i.maxChannel = channels;
        return i;
    };
    // The rows sit on both sides of each limit: 65535 and 65536 for the port, 32 and 33 for
    // channels, 255 and 256 for the address. The address is measured in bytes: 128 characters of
    // two bytes each make 256, one too many.
    const struct {
        const char* what;
        Input input;
        bool valid;
    } rows[] = {
        {"ordinary", in("34567", "4"), true},
        {"port 0", in("0", "4"), false},
        {"port -5", in("-5", "4"), false},
        {"port letters", in("abc", "4"), false},
        {"port 80x reads 80", in("80x", "4"), true},
        {"port 65535", in("65535", "4"), true},
        {"port 65536", in("65536", "4"), false},
        {"port 99999", in("99999", "4"), false},
        {"0 channels", in("80", "0"), false},
        {"33 channels", in("80", "33"), false},
        {"1 channel", in("80", "1"), true},
        {"32 channels", in("80", "32"), true},
        {"no name", in("80", "4", "10.0.0.1", ""), false},
        {"no address", in("80", "4", ""), false},
        {"address of 255 bytes", in("80", "4", QString(255, 'a')), true},
        {"address of 256 bytes", in("80", "4", QString(256, 'a')), false},
        {"address of 128 two-byte characters", in("80", "4", QString(128, QChar(0xe4))), false},
    };
    for (const auto& r : rows) EXPECT_EQ(DeviceInfoWindowController::isValid(r.input), r.valid) << r.what;
}

// One received notification; the order of these records is the order of posting.
struct Posted {
    QString name;
    QVariantMap info;
};

// Gives each test a page with one stored device, "Yard" with two channels, and a record of the
// five notifications the page can cause. Logins go to a scripted parser, so no network is needed.
class DevicePage : public ::testing::Test {
protected:
    void SetUp() override {
        auto& nc = host::NotificationCenter::defaultCenter();
        // Observers are matched by name, so these strings must equal the posted ones letter for
        // letter; a spelling changed on one side only would record nothing.
        for (const char* n : {"NewDeviceStartLiveNotification", "NewPlayerStartLiveNotificatinn",
                              "StopDeviceLiveNotification", "StopChannelLiveNotification", "DeviceDidChanngeNotification"})
            tokens.push_back(nc.addObserver(n, [this, n](const host::Notification& note) { posted.push_back({n, note.userInfo}); }));
        auto yard = std::make_shared<RMPDeviceItem>();
        yard->name = "Yard";
        yard->address = "10.0.0.5";
        yard->port = 34567;
        yard->numChannel = 2;
        yard->streamType = 1;
        NewDeviceManager::shareMananger().addDevice(yard);
        page = std::make_unique<DeviceManagerViewController>();
        page->setPlayerFactory([this](int type) {
            auto parser = std::make_unique<fakes::ScriptedParser>();
            parser->prepareResult = -3;  // the login fails: the device is added all the same
            // The flag belongs to the fixture, so it is still there when the parser goes away and
            // sets it.
            parser->destroyedFlag = &loginPlayerStopped;
            return VORudero::create(type, std::move(parser));
        });
        page->model()->reload();
    }
    void TearDown() override {
        // The page goes first, while the observers still stand. They are then removed because
        // their callbacks hold this fixture and would write into posted after its end.
        page.reset();
        for (auto t : tokens) host::NotificationCenter::defaultCenter().removeObserver(t);
    }

    // Declared first, so it is set up before the other members and destroyed after them.
    apptest::TempHome home;
    std::vector<host::NotificationCenter::Token> tokens;
    std::vector<Posted> posted;
    std::unique_ptr<DeviceManagerViewController> page;
    bool loginPlayerStopped = false;
};

// The selected row decides what is posted: a device row gives the device notifications, a channel
// row the channel ones, with kChannelNumber added to the same device data.
TEST_F(DevicePage, ConnectAndDisconnectPayloads) {
    page->selectRow(0);
    page->onConnectDevice();
    page->selectRow(0, 1);
    page->onConnectDevice();
    page->onDisconnectDevice();
    page->selectRow(0);
    page->onDisconnectDevice();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].name, "NewDeviceStartLiveNotification");
    EXPECT_EQ(posted[0].info.value("kAddress").toString(), "10.0.0.5");
    EXPECT_FALSE(posted[0].info.contains("kChannelNumber"));
    EXPECT_EQ(posted[1].name, "NewPlayerStartLiveNotificatinn");
    // The payload carries the stored number, counted from 0: row 1 is the channel shown as
    // "Channel 2".
    EXPECT_EQ(posted[1].info.value("kChannelNumber").toInt(), 1);
    EXPECT_EQ(posted[1].info.value("kPort").toInt(), 34567);
    EXPECT_EQ(posted[1].info.value("kStreamType").toInt(), 1);
    EXPECT_EQ(posted[2].name, "StopChannelLiveNotification");
    EXPECT_EQ(posted[2].info.value("kChannelNumber").toInt(), 1);
    EXPECT_EQ(posted[3].name, "StopDeviceLiveNotification");

    // Unlocked: connect does nothing, disconnect still works.
    posted.clear();
    // True unlocks the list for editing and false locks it again. The device row is still selected
    // from above, so the missing connect comes from the lock and not from an empty selection.
    page->onLockOrUnlockDevice(true);
    page->onConnectDevice();
    page->onDisconnectDevice();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, "StopDeviceLiveNotification");
    // Nothing selected: nothing posted.
    page->onLockOrUnlockDevice(false);
    // The list is locked again here, so connecting would work if a row were current; the count
    // stays at the one disconnect from before.
    page->outlineView()->setCurrentIndex({});
    page->onConnectDevice();
    EXPECT_EQ(posted.size(), 1u);
}

// A double-click on a device row connects it and leaves its node folded or
// unfolded as it was.
TEST_F(DevicePage, DoubleClickConnectsAndKeepsTheTree) {
    // The row's position is only known once the window is laid out, and the clicks below aim at
    // that position.
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    QTreeView* tree = page->outlineView();
    const QModelIndex device = page->model()->index(0, 0);
    // Run from both states, because a tree view by default folds or unfolds a node on a
    // double-click.
    for (const bool expanded : {true, false}) {
        SCOPED_TRACE(expanded ? "unfolded" : "folded");
        posted.clear();
        tree->setExpanded(device, expanded);
        const QPoint row = tree->visualRect(device).center();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, row);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, row);
        EXPECT_EQ(tree->isExpanded(device), expanded);
        // One notification for the whole sequence: the single click that comes before the
        // double-click must not connect as well.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].name, "NewDeviceStartLiveNotification");
    }
}

TEST_F(DevicePage, RowsRenamingAndTheCell) {
    auto* m = page->model();
    const QModelIndex dev = m->index(0, 0);
    EXPECT_EQ(m->data(dev, Qt::DisplayRole).toString(), "Yard");
    EXPECT_EQ(m->data(m->index(1, 0, dev), Qt::DisplayRole).toString(), "Channel 2");
    // The lock also governs renaming: the same row can be edited only once the list is unlocked.
    EXPECT_FALSE(m->flags(dev) & Qt::ItemIsEditable);
    page->onLockOrUnlockDevice(true);
    EXPECT_TRUE(m->flags(dev) & Qt::ItemIsEditable);
    // An empty name is refused and the old one stays.
    EXPECT_FALSE(m->setData(dev, QString(), Qt::EditRole));
    EXPECT_EQ(m->data(dev, Qt::DisplayRole).toString(), "Yard");
    EXPECT_TRUE(m->setData(m->index(0, 0, dev), QString("Gate"), Qt::EditRole));
    NewDeviceManager::resetShared();  // read back from the file
    // The new name came back from disk, so setData saves by itself and no separate save call is
    // needed.
    EXPECT_EQ(NewDeviceManager::shareMananger().deviceTreeNode()[0].channels[0]->channelName.value_or(""), "Gate");
    // A channel stored without a name shows the localised word and its number.
    NewDeviceManager::shareMananger().deviceTreeNode()[0].channels[1]->channelName = QString();
    // The number 1 gives "Channel 2". The parent index is fetched anew, as dev dates from before
    // the manager was made again.
    EXPECT_EQ(m->data(m->index(1, 0, m->index(0, 0)), Qt::DisplayRole).toString(), "Channel 2");

    EXPECT_EQ(QVDeviceItemCell::imageFrameForInteriorFrame(QRectF(3, 5, 200, 20)), QRectF(3, 5, 40, 20));
    // The picture takes the first 40 of the 200 units, so the title starts at 3 + 40 = 43 and has
    // 160 left. A height of 14 centred in 20 leaves 3 above it: 5 + 3 = 8.
    EXPECT_EQ(QVDeviceItemCell::titleFrameForInteriorFrame(QRectF(3, 5, 200, 20), 14), QRectF(43, 8, 160, 14));
}

// Answers each alert inside present() with a fixed button, so the page's action is complete when
// the call that asked returns. Alerts without a done callback are only recorded.
class ChoosingPresenter : public host::AlertPresenter {
public:
    explicit ChoosingPresenter(int button) : button(button) {}
    void present(host::Alert a) override {
        texts.push_back(a.informativeText);
        if (a.done) a.done(button);
    }
    int button;
    QStringList texts;
};

// Button 0 keeps the device and button 1 deletes it. A channel row does not even raise the
// question.
TEST_F(DevicePage, DeleteAsksFirst) {
    auto cancel = std::make_shared<ChoosingPresenter>(0);
    host::setAlertPresenter(cancel);
    page->selectRow(0, 0);
    page->onDelDevice();  // a channel row: nothing
    EXPECT_TRUE(cancel->texts.isEmpty());
    page->selectRow(0);
    page->onDelDevice();
    EXPECT_EQ(cancel->texts, QStringList{"Do you want to delete it?"});
    EXPECT_EQ(NewDeviceManager::shareMananger().count(), 1);
    host::setAlertPresenter(std::make_shared<ChoosingPresenter>(1));
    page->onDelDevice();
    EXPECT_EQ(NewDeviceManager::shareMananger().count(), 0);
    // Its tiles are told to stop before the change is announced.
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ(posted[posted.size() - 2].name, "StopDeviceLiveNotification");
    // The stop notice still carries the address, by which the device's tiles can be told apart
    // from others.
    EXPECT_EQ(posted[posted.size() - 2].info.value("kAddress").toString(), "10.0.0.5");
    EXPECT_EQ(posted.back().name, "DeviceDidChanngeNotification");
    host::setAlertPresenter(nullptr);
}

// Takes the form through a refused entry, a corrected one and a later edit. The scripted login
// fails, which must not keep the device from being added.
TEST_F(DevicePage, FormAddsWithALoginAndEdits) {
    auto presenter = std::make_shared<ChoosingPresenter>(0);
    host::setAlertPresenter(presenter);
    page->onAddDevice();
    ASSERT_EQ(page->openForms().size(), 1);
    DeviceInfoWindowController* form = page->openForms()[0];
    // One device is stored already, so the form proposes number two.
    EXPECT_EQ(form->input().name, "Device 2");
    Input in = form->input();
    in.address = "10.0.0.9";
    in.port = "0";
    in.maxChannel = "4";
    form->setInput(in);
    form->onOK();  // refused: stays open with an alert
    EXPECT_EQ(presenter->texts, QStringList{"Please enter the right device information!"});
    EXPECT_EQ(NewDeviceManager::shareMananger().count(), 1);
    // The same form is used again, since the refusal left it open; only the port has to be put
    // right.
    in.port = "8000";
    in.streamType = 1;
    form->setInput(in);
    form->onOK();
    EXPECT_TRUE(loginPlayerStopped);  // the throw-away player ended its session before going
    ASSERT_EQ(NewDeviceManager::shareMananger().count(), 2);
    // The new device is at index 0, as additions go to the front.
    const auto added = NewDeviceManager::shareMananger().devices()[0];
    EXPECT_EQ(added->address.value_or(""), "10.0.0.9");
    EXPECT_EQ(added->streamType.value_or(-1), 1);
    EXPECT_EQ(posted.back().name, "DeviceDidChanngeNotification");
    // Waits instead of checking at once, because the form need not be gone when onOK returns.
    EXPECT_EVENTUALLY(page->openForms().isEmpty());  // closed by the page

    // Edit: the selected device's values in the form, the change saved.
    page->selectRow(0);
    page->onEditDevice();
    ASSERT_EQ(page->openForms().size(), 1);
    form = page->openForms()[0];
    // Port 8000 belongs to the added device, which shows that the form was filled from row 0 and
    // not from Yard with its 34567.
    EXPECT_EQ(form->input().port, "8000");
    in = form->input();
    in.name = "Porch";
    form->setInput(in);
    form->onOK();
    // Drops the manager in memory, so the new name can only come from the saved file.
    NewDeviceManager::resetShared();
    EXPECT_EQ(NewDeviceManager::shareMananger().devices()[0]->name.value_or(""), "Porch");
    host::setAlertPresenter(nullptr);

    // The Pellor form has no stream-type control and makes stream type 0.
    DeviceInfoWindowController vt(DeviceInfoWindowController::layoutForEdition("Pellor"));
    EXPECT_FALSE(vt.hasStreamTypeControl());
    EXPECT_EQ(vt.input().streamType, 0);
}

}  // namespace
