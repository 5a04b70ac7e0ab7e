// The device list: its tree operations, equality, the device dictionary, and
// its file checked with python3 plistlib; and the password file that start-up reads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "AppTestSupport.h"
#include "app/FilePathManager.h"
#include "app/NewDeviceManager.h"
#include "app/UserManager.h"
#include "host/AlertPresenter.h"
#include "host/Localized.h"

namespace {

// Fills in the identifying fields and the login, but leaves settingPort unset, so tests can tell a
// missing port from a stored 0. The shared pointer lets a test check later that the manager holds
// this very object.
std::shared_ptr<RMPDeviceItem> device(const QString& name, const QString& address, int port, int channels,
                                      const QString& password = "secret") {
    auto d = std::make_shared<RMPDeviceItem>();
    d->name = name;
    d->address = address;
    d->port = port;
    d->user = "admin";
    d->password = password;
    d->numChannel = channels;
    d->streamType = 0;
    return d;
}

// A channel without a name appears as "(none)" instead of being skipped, so the positions in the
// result match those in the node.
QStringList channelNames(const DeviceNode& n) {
    QStringList names;
    for (const auto& c : n.channels) names << c->channelName.value_or("(none)");
    return names;
}

// -1 marks a missing number; it cannot be mistaken for a real one, since channels count from 0.
QList<int> channelNumbers(const DeviceNode& n) {
    QList<int> numbers;
    for (const auto& c : n.channels) numbers << c->channelNumber.value_or(-1);
    return numbers;
}

// Keeps the manager's own order, so one comparison covers both which devices are held and where
// they stand.
QStringList deviceNames(const NewDeviceManager& m) {
    QStringList names;
    for (const auto& d : m.devices()) names << d->name.value_or("(none)");
    return names;
}

// Stands in for the on-screen alert: it keeps the text and returns at once, without calling the
// alert's done callback.
class RecordingAlerts : public host::AlertPresenter {
public:
    void present(host::Alert a) override {
        std::lock_guard lock(mutex);
        texts.push_back(a.informativeText);
    }
    // Guards texts while present() adds to it. The test reads texts without the lock, so it does
    // so only after the save has returned and the presenter has been taken out.
    std::mutex mutex;
    std::vector<QString> texts;
};

// The steps build on one another: device A stays at index 2 through all the edits, because two
// devices were added after it, and each later step uses the record left by the one before.
TEST(DeviceList, AddEditDelete) {
    apptest::TempHome home;
    // Nothing has made this file in the fresh home, so the manager starts with an empty list.
    NewDeviceManager m(home.path() + "/none.data");
    ASSERT_EQ(m.count(), 0);

    EXPECT_EQ(m.addDevice(device("A", "10.0.0.1", 34567, 4)), 1);
    EXPECT_EQ(m.addDevice(device("B", "10.0.0.2", 34567, 1)), 1);
    EXPECT_EQ(m.addDevice(device("C", "10.0.0.3", 34567, 0)), 1);
    // Later ones go first; channels numbered from 0 and named from 1.
    EXPECT_EQ(deviceNames(m), (QStringList{"C", "B", "A"}));
    // A reference into the manager's tree, not a copy, so renaming a channel through it changes
    // the held list. After the edits below the tree is indexed afresh instead.
    const DeviceNode& a = m.deviceTreeNode()[2];
    EXPECT_EQ(channelNames(a), (QStringList{"Channel 1", "Channel 2", "Channel 3", "Channel 4"}));
    EXPECT_EQ(channelNumbers(a), (QList<int>{0, 1, 2, 3}));
    EXPECT_TRUE(m.deviceTreeNode()[0].channels.isEmpty());

    // 4 -> 8 keeps the names it had (one renamed in place) and adds the rest,
    // at the same place in the list.
    a.channels[1]->channelName = "Door";
    // Copied by value before the edit, because the edit puts another record into the node and the
    // old one is needed to find it.
    const RMPDeviceItem oldA = *a.device;
    auto a8 = device("A", "10.0.0.1", 34567, 8, "new secret");
    EXPECT_EQ(m.editDevice(a8, oldA), 1);
    EXPECT_EQ(deviceNames(m), (QStringList{"C", "B", "A"}));
    // The manager keeps the pointer it was given, which is why *a8 can serve as the old record in
    // the next edit.
    EXPECT_EQ(m.deviceTreeNode()[2].device, a8);
    EXPECT_EQ(channelNames(m.deviceTreeNode()[2]),
              (QStringList{"Channel 1", "Door", "Channel 3", "Channel 4", "Channel 5", "Channel 6", "Channel 7",
                           "Channel 8"}));
    // The four kept channels hold 0 to 3 and the added ones go on with 4 to 7; the visible name is
    // the number plus one, so number 7 is "Channel 8".
    EXPECT_EQ(channelNumbers(m.deviceTreeNode()[2]), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // 8 -> 2 keeps the first two nodes.
    EXPECT_EQ(m.editDevice(device("A2", "10.0.0.1", 34567, 2), *a8), 1);
    EXPECT_EQ(deviceNames(m), (QStringList{"C", "B", "A2"}));
    EXPECT_EQ(channelNames(m.deviceTreeNode()[2]), (QStringList{"Channel 1", "Door"}));
    // The old record is gone: editing it again finds nothing.
    EXPECT_EQ(m.editDevice(device("X", "x", 1, 1), *a8), -1);

    // One channel replaced by number.
    auto porch = std::make_shared<ChannelItem>("Porch", 0);
    // The device is found by name, address and port alone: the 0 channels given here differ from
    // the stored 2 and do not matter. The new item's own number, 0, picks the place it goes to.
    EXPECT_EQ(m.editChannel(porch, *device("A2", "10.0.0.1", 34567, 0)), 1);
    EXPECT_EQ(m.deviceTreeNode()[2].channels[0], porch);
    // After the cut to two channels only 0 and 1 exist, so 2 is just past the end and -1 just
    // before the start; both are refused with -1.
    EXPECT_EQ(m.editChannel(std::make_shared<ChannelItem>("Far", 2), *device("A2", "10.0.0.1", 34567, 0)), -1);
    EXPECT_EQ(m.editChannel(std::make_shared<ChannelItem>("Neg", -1), *device("A2", "10.0.0.1", 34567, 0)), -1);
    EXPECT_EQ(m.editChannel(porch, *device("nobody", "10.0.0.1", 34567, 0)), -1);

    // Nine channels and another password still match the stored B, since neither takes part in
    // equality.
    EXPECT_EQ(m.delDevice(*device("B", "10.0.0.2", 34567, 9, "other")), 1);
    EXPECT_EQ(deviceNames(m), (QStringList{"C", "A2"}));
    // Deleting a device that is no longer there gives 0, unlike an edit that finds nothing, which
    // gives -1.
    EXPECT_EQ(m.delDevice(*device("B", "10.0.0.2", 34567, 1)), 0);
}

// Equality looks at name, address and port, so first and second count as the same device although
// their passwords and channel counts differ. Adding does not refuse such a repeat; editing changes
// one of them and deleting removes them all.
TEST(DeviceList, EqualDevicesAreOneForEditAndDelete) {
    apptest::TempHome home;
    NewDeviceManager m(home.path() + "/none.data");
    auto first = device("Same", "h", 1, 1, "p1");
    auto second = device("Same", "h", 1, 3, "p2");
    m.addDevice(first);
    m.addDevice(device("Other", "h", 2, 1));
    m.addDevice(second);  // equal to first: added beside it
    EXPECT_EQ(m.count(), 3);
    // Editing replaces the first equal one in list order (the later-added).
    EXPECT_EQ(m.editDevice(device("Renamed", "h", 1, 1), *first), 1);
    EXPECT_EQ(deviceNames(m), (QStringList{"Renamed", "Other", "Same"}));
    // The list is now Same, Renamed, Other, Same. The delete below takes out both equal entries,
    // the first and the last, and still returns 1, so the result is not a count of removed
    // devices.
    m.addDevice(device("Same", "h", 1, 0));
    EXPECT_EQ(m.delDevice(*first), 1);
    EXPECT_EQ(deviceNames(m), (QStringList{"Renamed", "Other"}));
}

// Covers the record on its own, without a manager: which fields decide equality, what the
// dictionary and the description contain, and access to fields by name.
TEST(DeviceItem, EqualityDictionaryAndDescription) {
    const auto base = device("Gate", "192.168.1.9", 34567, 4);
    struct Case {
        std::function<void(RMPDeviceItem&)> change;
        bool equal;
    };
    // Each case changes one field. User, password, channel count and stream type leave two devices
    // equal; name, address and port do not. Names compare with case, so "gate" is not "Gate", and
    // a missing name differs from a present one.
    const Case cases[] = {
        {[](RMPDeviceItem&) {}, true},
        {[](RMPDeviceItem& d) { d.user = "other"; }, true},
        {[](RMPDeviceItem& d) { d.password = "other"; }, true},
        {[](RMPDeviceItem& d) { d.numChannel = 16; }, true},
        {[](RMPDeviceItem& d) { d.streamType = 1; }, true},
        {[](RMPDeviceItem& d) { d.name = "gate"; }, false},
        {[](RMPDeviceItem& d) { d.address = "192.168.1.10"; }, false},
        {[](RMPDeviceItem& d) { d.port = 34568; }, false},
        {[](RMPDeviceItem& d) { d.name.reset(); }, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A fresh copy for each case, so one change does not carry over into the next.
        RMPDeviceItem other = *base;
        cases[i].change(other);
        EXPECT_EQ(base->isEqualTo(other), cases[i].equal) << "case " << i;
        // Compared the other way round as well, because the result must not depend on which side
        // has the missing name.
        EXPECT_EQ(other.isEqualTo(*base), cases[i].equal) << "case " << i;
    }
    // A device without a name still finds itself (and so can be edited and deleted).
    RMPDeviceItem nameless;
    // Name and port both stay unset here; two missing values have to count as equal, or such a
    // record could not be found again.
    nameless.address = "h";
    EXPECT_TRUE(nameless.isEqualTo(nameless));

    const QVariantMap info = base->deviceInformation();
    // The map has no kSettingPort entry, because the base device never set one: an unset field is
    // left out, not written as 0.
    EXPECT_EQ(info, (QVariantMap{{"kName", "Gate"},
                                 {"kAddress", "192.168.1.9"},
                                 {"kPort", 34567},
                                 {"kUserName", "admin"},
                                 {"kPassword", "secret"},
                                 {"kMaxChannelNumber", 4},
                                 {"kStreamType", 0}}));
    // Fresh on every call.
    QVariantMap changed = base->deviceInformation();
    // Callers may add keys such as kChannelNumber to the map they get; this must not show up in
    // the next caller's map.
    changed.insert("kChannelNumber", 2);
    EXPECT_FALSE(base->deviceInformation().contains("kChannelNumber"));

    const QString text = base->description();
    EXPECT_FALSE(text.contains("secret")) << qPrintable(text);
    // The mask has eight stars although "secret" has six letters, so it does not give away the
    // length. Unset fields print as (null), and the spacing must match exactly, also where no
    // space follows a comma.
    EXPECT_EQ(text, QString("name = Gate, address = 192.168.1.9, port = 34567, user = admin, password = ********, "
                            "note = (null),numChannel = 4,streamType = 0,settingPort = (null)"));
    EXPECT_EQ(ChannelItem("Door", 3).description(), QString("3:Door"));

    // Field access by name and the archived form.
    RMPDeviceItem byName;
    EXPECT_TRUE(byName.setValueForKey("address", "10.1.1.1"));
    EXPECT_TRUE(byName.setValueForKey("port", 80));
    // An unknown key is reported with false, while a known field that is unset reads back as an
    // invalid QVariant.
    EXPECT_FALSE(byName.setValueForKey("colour", 1));
    EXPECT_EQ(byName.valueForKey("port").toInt(), 80);
    EXPECT_FALSE(byName.valueForKey("name").isValid());
    const RMPDeviceItem back = RMPDeviceItem::fromArchiveValues(base->archiveValues());
    // Compares the dictionaries instead of calling isEqualTo, which would not notice a lost user,
    // password, channel count or stream type.
    EXPECT_EQ(back.deviceInformation(), base->deviceInformation());
}

// The channel names are made once, when the device is added, with the word in force at that
// moment.
TEST(DeviceItem, ChannelWordIsLocalised) {
    host::InstallLocalizationTable("", {{"Channel", "Kanal"}});
    apptest::TempHome home;
    NewDeviceManager m(home.path() + "/none.data");
    m.addDevice(device("A", "h", 1, 2));
    // Cleared before the names are read: they still say "Kanal", so they are stored text and not
    // looked up at display time. Clearing also keeps the table away from later tests.
    host::InstallLocalizationTable("", {});
    EXPECT_EQ(channelNames(m.deviceTreeNode()[0]), (QStringList{"Kanal 1", "Kanal 2"}));
}

// What python reads from our Device.data.
const char* kReadDevices = R"(
with open(sys.argv[1], 'rb') as f:
    v = plistlib.load(f)
out = []
for d in v['kDeviceDvr']:
    kinds = {k: type(x).__name__ for k, x in d.items() if k != 'kDeviceCam'}
    cams = [(c['kCamName'], c['kCamNumber'], type(c['kCamNumber']).__name__) for c in d['kDeviceCam']]
    out.append({'fields': {k: x for k, x in d.items() if k != 'kDeviceCam'}, 'kinds': kinds, 'cams': cams})
print(json.dumps({'keys': sorted(v.keys()), 'devices': out}, sort_keys=True))
)";

// Runs the script above on the file and parses the JSON it prints. Python's tuples arrive as
// arrays, so a channel reads as ["Channel 1", 0, "int"]. Output that is no JSON object gives an
// empty object, which then fails the caller's comparison.
QJsonObject readWithPython(const QString& path) {
    const std::string out = apptest::python(kReadDevices, {path});
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}


// Follows one list from memory to disk, through an independent reader, and back into a new
// manager, so a mistake shared by our own writer and reader would still show.
TEST(DeviceFile, SavedListAsPlistlibReadsIt) {
    apptest::TempHome home("Pellor");
    // Fetched after the home is set up, since the manager's file path lies inside that home.
    NewDeviceManager& m = NewDeviceManager::shareMananger();
    EXPECT_EQ(m.filePath(), home.path() + "/data/Pellor/Config/Device.data");
    EXPECT_EQ(m.count(), 0);  // no file yet
    // The password contains characters that XML reserves; they must be escaped in the file and
    // come back unchanged.
    m.addDevice(device("Yard", "yard.example", 34567, 2, "p<&>w"));
    // A name outside ASCII, and no channels: the text must survive the encoding, and the channel
    // list must be written as an empty array.
    m.addDevice(device(QString::fromUtf8("Hof Süd"), "10.0.0.2", 80, 0));
    ASSERT_EQ(m.save(), 1);
    // The file holds the device passwords, so the directory and the file are open to their owner
    // only.
    EXPECT_EQ(apptest::modeOf(home.path() + "/data/Pellor/Config"), mode_t(0700));
    EXPECT_EQ(apptest::modeOf(m.filePath()), mode_t(0600));

    // An XML property list, version 1.0.
    EXPECT_EQ(apptest::python("d = open(sys.argv[1], 'rb').read()\n"
                              "print(d.startswith(b'<?xml'), b'<plist version=\"1.0\">' in d)\n",
                              {m.filePath()}),
              "True True\n");
    const QJsonObject v = readWithPython(m.filePath());
    EXPECT_EQ(v["keys"].toArray(), QJsonArray{"kDeviceDvr"});
    const QJsonArray devices = v["devices"].toArray();
    ASSERT_EQ(devices.size(), 2);
    // Hof Süd was added last and therefore comes first in the file.
    const QJsonObject hof = devices[0].toObject(), yard = devices[1].toObject();
    EXPECT_EQ(hof["fields"].toObject()["kName"].toString(), QString::fromUtf8("Hof Süd"));
    EXPECT_EQ(hof["cams"].toArray(), QJsonArray{});
    EXPECT_EQ(yard["fields"].toObject(), (QJsonObject{{"kName", "Yard"},
                                                      {"kAddress", "yard.example"},
                                                      {"kPort", 34567},
                                                      {"kUserName", "admin"},
                                                      {"kPassword", "p<&>w"},
                                                      {"kMaxChannelNumber", 2},
                                                      {"kStreamType", 0}}));
    // JSON has a single number type, so the Python type names are compared too: they tell an
    // integer in the property list from a real with the same value.
    EXPECT_EQ(yard["kinds"].toObject(), (QJsonObject{{"kName", "str"},
                                                     {"kAddress", "str"},
                                                     {"kPort", "int"},
                                                     {"kUserName", "str"},
                                                     {"kPassword", "str"},
                                                     {"kMaxChannelNumber", "int"},
                                                     {"kStreamType", "int"}}));
    EXPECT_EQ(yard["cams"].toArray(),
              (QJsonArray{QJsonArray{"Channel 1", 0, "int"}, QJsonArray{"Channel 2", 1, "int"}}));

    // Read back after a restart: a device saved without a setting port has 0,
    // which the next save writes.
    home.use("Pellor");
    NewDeviceManager& again = NewDeviceManager::shareMananger();
    // Loading keeps the order of the file. Putting each entry in front, as addDevice does, would
    // turn the list round at every start.
    ASSERT_EQ(deviceNames(again), (QStringList{QString::fromUtf8("Hof Süd"), "Yard"}));
    EXPECT_EQ(again.devices()[1]->settingPort, 0);
    EXPECT_EQ(again.devices()[1]->password, QString("p<&>w"));
    ASSERT_EQ(again.save(), 1);
    EXPECT_EQ(readWithPython(again.filePath())["devices"].toArray()[1].toObject()["fields"].toObject()["kSettingPort"],
              QJsonValue(0));
}

TEST(DeviceFile, FixturesFromPlistlib) {
    struct Case {
        const char* fixture;  // null: no file
        QStringList names;
    };
    // Damaged files and files without a list give an empty list. An entry without a name is still
    // kept, which is the "(none)" of the odd-entries fixture.
    const Case cases[] = {
        {"device-16-of-3.data", {"Yard"}},
        {"device-setting-port.data", {"Office", "Bare"}},
        {"device-no-list.data", {}},
        {"not-a-plist.data", {}},
        {"device-zero-in-string.data", {}},  // a zero in a string: a broken file, not an abort
        {"device-odd-entries.data", {"(none)"}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "(no file)");
        apptest::TempHome home;
        const QString path = FilePathManager::deviceFilePath();
        if (c.fixture) {
            // The fresh home has no Config directory yet, and QFile::copy does not create one. The
            // fixture has to be in place before the shared manager is first asked for in this
            // home.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            ASSERT_TRUE(QFile::copy(apptest::fixture(c.fixture), path));
        }
        NewDeviceManager& m = NewDeviceManager::shareMananger();
        EXPECT_EQ(deviceNames(m), c.names);
        // Every list saves, also an empty one over a missing file.
        ASSERT_EQ(m.save(), 1);
        EXPECT_EQ(readWithPython(path)["keys"].toArray(), QJsonArray{"kDeviceDvr"});
    }
}

// The file says 16 channels but describes three. The tree shows the three that were read, while
// saving goes by the count and fills up the rest.
TEST(DeviceFile, AllChannelEntriesLoadAndTheCountDecidesWhatIsSaved) {
    apptest::TempHome home;
    const QString path = FilePathManager::deviceFilePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    ASSERT_TRUE(QFile::copy(apptest::fixture("device-16-of-3.data"), path));
    NewDeviceManager& m = NewDeviceManager::shareMananger();
    ASSERT_EQ(m.count(), 1);
    EXPECT_EQ(channelNames(m.deviceTreeNode()[0]), (QStringList{"Gate", "Drive", "Shed"}));
    EXPECT_EQ(m.devices()[0]->streamType, 1);
    ASSERT_EQ(m.save(), 1);
    const QJsonArray cams = readWithPython(path)["devices"].toArray()[0].toObject()["cams"].toArray();
    ASSERT_EQ(cams.size(), 16);
    EXPECT_EQ(cams[2].toArray(), (QJsonArray{"Shed", 2, "int"}));
    // Numbers 3 to 15 have no entry in the tree; they are written with an empty name and their own
    // number, which makes 3 + 13 = 16.
    for (int c = 3; c < 16; ++c) EXPECT_EQ(cams[c].toArray(), (QJsonArray{"", c, "int"}));
}

TEST(DeviceFile, SettingPortIsReadBackAndMissingFieldsStayMissing) {
    apptest::TempHome home;
    const QString path = FilePathManager::deviceFilePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    ASSERT_TRUE(QFile::copy(apptest::fixture("device-setting-port.data"), path));
    NewDeviceManager& m = NewDeviceManager::shareMananger();
    ASSERT_EQ(m.count(), 2);
    EXPECT_EQ(m.devices()[0]->settingPort, 8000);
    EXPECT_EQ(m.devices()[0]->deviceInformation().value("kSettingPort"), QVariant(8000));
    // No channel count: no channels saved, whatever entries were read; no stream type.
    const RMPDeviceItem& bare = *m.devices()[1];
    // A field missing from the file stays unset and does not become 0, so the next save can leave
    // it out again.
    EXPECT_FALSE(bare.numChannel.has_value());
    EXPECT_FALSE(bare.streamType.has_value());
    EXPECT_EQ(m.deviceTreeNode()[1].channels.size(), 1);
    ASSERT_EQ(m.save(), 1);
    const QJsonArray devices = readWithPython(path)["devices"].toArray();
    EXPECT_EQ(devices[0].toObject()["fields"].toObject()["kSettingPort"], QJsonValue(8000));
    const QJsonObject bareFields = devices[1].toObject()["fields"].toObject();
    EXPECT_FALSE(bareFields.contains("kMaxChannelNumber"));
    EXPECT_FALSE(bareFields.contains("kStreamType"));
    // One channel was read for this device, but without a channel count none is written back, so
    // the saved array is empty.
    EXPECT_EQ(devices[1].toObject()["cams"].toArray(), QJsonArray{});
}

// A save that fails must be reported once and must leave the devices in memory as they are,
// including one added since the last good save.
TEST(DeviceFile, FailedSaveIsShownAndChangesNothing) {
    apptest::TempHome home;
    auto alerts = std::make_shared<RecordingAlerts>();
    host::setAlertPresenter(alerts);
    NewDeviceManager& m = NewDeviceManager::shareMananger();
    m.addDevice(device("A", "h", 1, 1));
    ASSERT_EQ(m.save(), 1);
    // Something in the way of the file: the save fails ...
    const QString path = FilePathManager::deviceFilePath();
    // The first save made the file; it is moved aside and a directory takes its name, which a file
    // cannot replace.
    ASSERT_TRUE(QFile::rename(path, path + ".kept"));
    ASSERT_TRUE(QDir().mkpath(path));
    m.addDevice(device("B", "h", 2, 1));
    EXPECT_EQ(m.save(), -1);
    // Taken out before the next ASSERT, which may end the test early and would otherwise leave
    // this presenter in use for later tests.
    host::setAlertPresenter(nullptr);
    // ... says so to the user and keeps the list in memory.
    EXPECT_FALSE(m.lastSaveError().isEmpty());
    // Exactly one text: the save that worked showed nothing, and the one that failed did not
    // repeat itself.
    ASSERT_EQ(alerts->texts.size(), 1u);
    EXPECT_TRUE(alerts->texts[0].contains("The device list could not be saved.")) << qPrintable(alerts->texts[0]);
    EXPECT_EQ(deviceNames(m), (QStringList{"B", "A"}));
}

TEST(UserFile, StartUpReadsTheSwitch) {
    {
        // First start: the file is made with protection off.
        apptest::TempHome home;
        // The first call in this home also writes the file that the lines below read.
        EXPECT_FALSE(UserManager::defaultUserManager().loginUserCheck());
        EXPECT_EQ(UserManager::defaultUserManager().userCount(), 0);
        const QString path = FilePathManager::userFilePath();
        // The printed form is compared whole: the switch is the integer 0, not False, and there is
        // no user list.
        EXPECT_EQ(apptest::python("print(plistlib.load(open(sys.argv[1], 'rb')))", {path}), "{'kLoginUserCheck': 0}\n");
        EXPECT_EQ(apptest::modeOf(path), mode_t(0600));
        EXPECT_EQ(apptest::modeOf(QFileInfo(path).absolutePath()), mode_t(0700));
    }
    struct Case {
        const char* content;  // python literal, or raw bytes when not a dict
        bool on;
    };
    // Only the switch decides. It counts as on without any users, both 1 and True turn it on, and
    // a missing switch or a root that is no dictionary means off.
    const Case cases[] = {
        {"{'kLoginUserCheck': 1, 'kLoginUserItem': [{'kLoginUserName': 'admin', 'kLoginPasswordHash': 'x'}]}", true},
        {"{'kLoginUserCheck': True}", true},
        {"{'kLoginUserCheck': 0}", false},
        {"{'kLoginUserItem': []}", false},
        {"['not', 'a', 'dict']", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        apptest::TempHome home;
        const QString path = FilePathManager::userFilePath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        // The content is pasted into the script as Python source, so each case must be an
        // expression that plistlib can write.
        apptest::python(QString("plistlib.dump(%1, open(sys.argv[1], 'wb'))\n").arg(c.content), {path});
        EXPECT_EQ(UserManager::defaultUserManager().loginUserCheck(), c.on);
    }
    // A file that is no property list, or holds a key with a zero in it, is
    // replaced by a fresh one, protection off; the program starts.
    for (const char* broken : {"not-a-plist.data", "user-zero-in-key.data"}) {
        SCOPED_TRACE(broken);
        apptest::TempHome home;
        const QString path = FilePathManager::userFilePath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(QFile::copy(apptest::fixture(broken), path));
        EXPECT_FALSE(UserManager::defaultUserManager().loginUserCheck());
        // Read after the manager was asked, because that call is what replaces the broken file.
        EXPECT_EQ(apptest::python("print(plistlib.load(open(sys.argv[1], 'rb')))", {path}), "{'kLoginUserCheck': 0}\n");
    }
}

// A channel count of a million in the file made every save write 128 MB, which
// the next start refused: counts read back are clamped to what the form allows.
TEST(DeviceFile, ChannelCountsReadBackAreClamped) {
    {
        apptest::TempHome home;
        const QString path = FilePathManager::deviceFilePath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(QFile::copy(apptest::fixture("device-huge-channel-count.data"), path));
        NewDeviceManager& m = NewDeviceManager::shareMananger();
        ASSERT_EQ(m.count(), 1);
        // The count is cut to 32 on loading, so everything after this, the save included, already
        // works with the smaller number.
        EXPECT_EQ(m.devices()[0]->numChannel, 32);
        ASSERT_EQ(m.save(), 1);
        EXPECT_LT(QFileInfo(path).size(), 16 * 1024);
        const QJsonObject saved = readWithPython(path)["devices"].toArray()[0].toObject();
        EXPECT_EQ(saved["fields"].toObject()["kMaxChannelNumber"], QJsonValue(32));
        // One channel is named in the file; the other entries are filled up to the clamped count,
        // not to the stored one.
        EXPECT_EQ(saved["cams"].toArray().size(), 32);
        EXPECT_EQ(saved["cams"].toArray()[0].toArray(), (QJsonArray{"One", 0, "int"}));
        // Starts again on the file just saved: 32 lies within the limits, so a second load leaves
        // it alone.
        home.use("vZavikSuper");
        EXPECT_EQ(NewDeviceManager::shareMananger().devices()[0]->numChannel, 32);
    }
    // The allowed range is 1 to 32: 33 becomes 32, while 0 and -5 become 1. A missing count stays
    // missing and is not raised to 1.
    const std::pair<QVariant, std::optional<int>> counts[] = {
        {1000000, 32}, {33, 32}, {32, 32}, {1, 1}, {0, 1}, {-5, 1}, {QVariant(), std::nullopt}};
    for (const auto& [stored, read] : counts) {
        SCOPED_TRACE(stored.toString().toStdString());
        QVariantMap entry{{"kName", "D"}};
        if (stored.isValid()) entry.insert("kMaxChannelNumber", stored);
        EXPECT_EQ(RMPDeviceItem::fromDictionary(entry).numChannel, read);
        // The archived form uses other key names than the dictionary, name and numChannel, and is
        // read by another function, so the limits are checked there separately.
        QVariantMap archived{{"name", "D"}};
        if (stored.isValid()) archived.insert("numChannel", stored);
        EXPECT_EQ(RMPDeviceItem::fromArchiveValues(archived).numChannel, read);
    }
}

}  // namespace
