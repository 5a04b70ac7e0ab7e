// Alarm items, the repeat rule, the 301-item list and "Config/Alarm.data" as a
// keyed archive, checked against python3 plistlib both ways.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "AppTestSupport.h"
#include "app/AlertViewController.h"
#include "app/FilePathManager.h"
#include "app/QVAlarmItem.h"
#include "app/QVAlarmManager.h"
#include "host/PropertyList.h"

namespace {

// Builds a raw record with a zero-based channel and a date in May 2013; fields not set here stay
// zero through the value initialisation.
AlarmInfo alarm(int type, int channel, int hour, int minute, int second, int day = 1) {
    AlarmInfo a{};
    a.nAlarmType = int16_t(type);
    a.Channel = int16_t(channel);
    a.AlarmTime.year = 2013;
    a.AlarmTime.month = 5;
    a.AlarmTime.day = uint8_t(day);
    a.AlarmTime.hour = uint8_t(hour);
    a.AlarmTime.minute = uint8_t(minute);
    a.AlarmTime.second = uint8_t(second);
    return a;
}

// The record carries no device name, so it is set on the item afterwards.
QVAlarmItem item(const QString& dev, int type, int channel, int h, int m, int s, int day = 1) {
    QVAlarmItem i(alarm(type, channel, h, m, s, day));
    i.setDevName(dev);
    return i;
}

// ASSERT_TRUE needs a function returning void and leaves only this helper, so the calling test
// carries on after a failed open. The file is flushed and closed when f goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The item turns the record's zero-based channel into a one-based one, 0 into 1, and its
// description carries the numeric type code rather than the name.
TEST(AlarmItem, FromTheRecord) {
    const QVAlarmItem a = item("Gate", 2, 0, 10, 0, 0);
    EXPECT_EQ(a.time(), "2013-05-01 10:00:00");
    EXPECT_EQ(a.type(), QString("移动侦测报警"));
    EXPECT_EQ(a.typeCode(), "2");
    EXPECT_EQ(a.channel(), 1);
    EXPECT_EQ(a.devName(), "Gate");
    EXPECT_EQ(a.description(), "Dev: Gate,Time: 2013-05-01 10:00:00,Type: 2,Channel: 1");
    EXPECT_TRUE(QVAlarmItem(alarm(2, 0, 10, 0, 0)).devName().isEmpty());

    const std::pair<int, const char*> names[] = {
        {0, "视频帧预测"},   {1, "设备启动"},     {2, "移动侦测报警"}, {3, "视频丢失报警"},
        {4, "硬盘满报警"},   {5, "视频遮挡报警"}, {6, "服务器停止"},   {7, "SD卡异常"},
        {8, "电话报警"},     {20, "开关量探头（比如红外探头)"}};
    for (const auto& [code, name] : names) EXPECT_EQ(QVAlarmItem::converWithType(code), QString::fromUtf8(name)) << code;
    // Probes both sides of the gap between 8 and 20, and the values beyond either end.
    for (int code : {-1, 9, 10, 19, 21, 255}) EXPECT_FALSE(QVAlarmItem::converWithType(code)) << code;
}

// A repeat needs the same device, channel and type, and times at most 10 seconds apart in either
// direction. The date takes part: the same clock time a day later is no repeat, while 23:59:55 and
// 00:00:03 of the next day are 8 seconds apart and match.
TEST(AlarmItem, RepeatRule) {
    const QVAlarmItem held = item("Gate", 2, 0, 10, 0, 0);
    struct Case {
        const char* what;
        QVAlarmItem other;
        bool same;
    } cases[] = {
        {"same moment", item("Gate", 2, 0, 10, 0, 0), true},
        {"10 s later", item("Gate", 2, 0, 10, 0, 10), true},
        {"10 s earlier", item("Gate", 2, 0, 9, 59, 50), true},
        {"11 s later", item("Gate", 2, 0, 10, 0, 11), false},
        {"next day", item("Gate", 2, 0, 10, 0, 0, 2), false},
        {"other channel", item("Gate", 2, 1, 10, 0, 0), false},
        {"other device", item("Door", 2, 0, 10, 0, 0), false},
        {"other type", item("Gate", 3, 0, 10, 0, 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(held.isSameAlarm(c.other), c.same) << c.what;
    // A code without a name is never a repeat, not even of itself.
    const QVAlarmItem unnamed = item("Gate", 9, 0, 10, 0, 0);
    EXPECT_FALSE(unnamed.isSameAlarm(unnamed));
    // Across midnight the wall-clock difference counts.
    EXPECT_TRUE(item("Gate", 2, 0, 23, 59, 55).isSameAlarm(item("Gate", 2, 0, 0, 0, 3, 2)));
}

// The temporary home is a member, so it exists before SetUp() asks for the alarm path. The folder
// is made here because the manager does not make it, and a save without it fails.
class AlarmManager : public ::testing::Test {
protected:
    void SetUp() override { QDir().mkpath(QFileInfo(FilePathManager::alarmFilePath()).absolutePath()); }
    apptest::TempHome home;
};

TEST_F(AlarmManager, AddsOnlyWhatIsNotARepeat) {
    auto m = QVAlarmManager::shareManager();
    EXPECT_EQ(m, QVAlarmManager::shareManager());
    EXPECT_TRUE(m->addAlarm(item("Gate", 2, 0, 10, 0, 0)));
    EXPECT_FALSE(m->addAlarm(item("Gate", 2, 0, 10, 0, 10)));
    // 11 seconds after the first item but only 1 second after the refused one. It is accepted
    // because a refused item is not kept and so is not compared against.
    EXPECT_TRUE(m->addAlarm(item("Gate", 2, 0, 10, 0, 11)));
    EXPECT_TRUE(m->addAlarm(item("Gate", 2, 1, 10, 0, 0)));
    EXPECT_TRUE(m->addAlarm(item("Door", 2, 0, 10, 0, 0)));
    EXPECT_TRUE(m->addAlarm(item("Gate", 9, 0, 10, 0, 0)));
    EXPECT_TRUE(m->addAlarm(item("Gate", 9, 0, 10, 0, 0)));
    // Six of the seven: Gate at 10:00:00 and 10:00:11, Gate on the second channel, Door, and both
    // items of code 9, which has no name and so never counts as a repeat.
    EXPECT_EQ(m->alarms().size(), 6);
}

TEST_F(AlarmManager, HoldsAtMost301) {
    auto m = QVAlarmManager::shareManager();
    QVAlarmList full;
    // A different device name for each item keeps them from being repeats of one another and shows
    // which one was dropped.
    for (int i = 0; i < 301; ++i) full.append(item(QString("D%1").arg(i), 2, 0, 10, 0, 0));
    // Sets the full list directly, so the limit is first exercised by the addAlarm() below.
    m->setAlarms(full);
    // The oldest goes first (300 left), then the new one comes (301 again).
    EXPECT_TRUE(m->addAlarm(item("New", 2, 0, 10, 0, 0)));
    QVAlarmList held = m->alarms();
    ASSERT_EQ(held.size(), 301);
    EXPECT_EQ(held.first().devName(), "D1");
    EXPECT_EQ(held.last().devName(), "New");
    // A repeat arriving at 301 still costs the oldest: 300 left.
    EXPECT_FALSE(m->addAlarm(item("New", 2, 0, 10, 0, 5)));
    held = m->alarms();
    ASSERT_EQ(held.size(), 300);
    EXPECT_EQ(held.first().devName(), "D2");
}

// Resetting the shared manager plays the restart: the next shareManager() has to read the file
// again. The item with the unnamed code 9 must survive too, since the code is what gets stored,
// not the name.
TEST_F(AlarmManager, ListComesBackAfterARestart) {
    auto m = QVAlarmManager::shareManager();
    m->addAlarm(item("Gate", 2, 0, 10, 0, 0));
    m->addAlarm(item("Yard", 20, 15, 11, 30, 5));
    m->addAlarm(item("Yard", 9, 3, 11, 30, 5));
    ASSERT_TRUE(m->save());
    // Readable and writable by the owner alone.
    EXPECT_EQ(apptest::modeOf(FilePathManager::alarmFilePath()), 0600u);
    const QVAlarmList before = m->alarms();
    QVAlarmManager::resetShareManager();
    const QVAlarmList after = QVAlarmManager::shareManager()->alarms();
    EXPECT_EQ(after, before);
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[1].typeCode(), "20");
    // Record channel 15 became 16 when the item was made; loading must not add one again.
    EXPECT_EQ(after[1].channel(), 16);
}

TEST_F(AlarmManager, MissingFileIsMadeEmptyButNoFolderIsMade) {
    const QString path = FilePathManager::alarmFilePath();
    // The first use of the manager loads the list, and that load creates the zero-byte file
    // checked next.
    EXPECT_TRUE(QVAlarmManager::shareManager()->alarms().isEmpty());
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_EQ(QFileInfo(path).size(), 0);

    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    // Drops the manager that has already loaded, so the next one meets the missing folder.
    QVAlarmManager::resetShareManager();
    auto m = QVAlarmManager::shareManager();
    EXPECT_TRUE(m->alarms().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath()));
    m->addAlarm(item("Gate", 2, 0, 10, 0, 0));
    EXPECT_FALSE(m->save());  // not reported further; the list stays in memory
    EXPECT_EQ(m->alarms().size(), 1);
}

// The archive as plistlib reads it: the keyed-archive frame, the list as the
// root object, each item's four values in order.
TEST_F(AlarmManager, FileIsAKeyedArchiveForPlistlib) {
    auto m = QVAlarmManager::shareManager();
    m->addAlarm(item("Gate", 2, 0, 10, 0, 0));
    m->addAlarm(item("门口", 20, 3, 11, 0, 0));
    ASSERT_TRUE(m->save());
    // In a keyed archive, objects refer to each other by index into '$objects', which plistlib
    // shows as UID values; o[ref.data] follows one. Comparing the keys as a list fixes their order
    // in the file as well as their names.
    const std::string out = apptest::python(R"(
a = plistlib.load(open(sys.argv[1], 'rb'))
assert open(sys.argv[1], 'rb').read(8) == b'bplist00'
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000, a
o = a['$objects']
assert o[0] == '$null'
root = o[a['$top']['root'].data]
assert o[root['$class'].data]['$classname'] == 'NSMutableArray'
for ref in root['NS.objects']:
    it = o[ref.data]
    assert o[it['$class'].data]['$classname'] == 'QVAlarmItem'
    keys = [k for k in it if k != '$class']
    assert keys == ['devname', 'time', 'channel', 'type'], keys
    print(json.dumps([o[it[k].data] for k in keys], ensure_ascii=False))
)",
                                            {FilePathManager::alarmFilePath()});
    // The channel is stored as a number, one-based (record channel 3 gives 4), and the type code
    // as a string.
    EXPECT_EQ(out, "[\"Gate\", \"2013-05-01 10:00:00\", 1, \"2\"]\n[\"门口\", \"2013-05-01 11:00:00\", 4, \"20\"]\n");
}

// The list at index 1 holds the items at 2 and 7. Item 2 takes its name from 3, time from 4,
// channel from 5 and type from 8, giving Gate, channel 2, type "3". Item 7 shares the time and
// channel objects, has the '$null' at 0 as its name, and takes "20" from 10. The class entries at
// 6 and 9 come after the objects that use them, so the reader must cope with forward references.
TEST_F(AlarmManager, ReadsAnArchiveWrittenByPlistlib) {
    const QString path = FilePathManager::alarmFilePath();
    apptest::python(R"(
U = plistlib.UID
objs = ['$null',
        {'NS.objects': [U(2), U(7)], '$class': U(9)},
        {'$class': U(6), 'devname': U(3), 'time': U(4), 'channel': U(5), 'type': U(8)},
        'Gate', '2013-05-01 10:00:00', 2,
        {'$classname': 'QVAlarmItem', '$classes': ['QVAlarmItem', 'NSObject']},
        {'$class': U(6), 'devname': U(0), 'time': U(4), 'channel': U(5), 'type': U(10)},
        '3',
        {'$classname': 'NSMutableArray', '$classes': ['NSMutableArray', 'NSArray', 'NSObject']},
        '20']
a = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': U(1)}, '$objects': objs}
plistlib.dump(a, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)
)",
                    {path});
    const QVAlarmList list = QVAlarmManager::shareManager()->alarms();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].devName(), "Gate");
    EXPECT_EQ(list[0].time(), "2013-05-01 10:00:00");
    // The stored channel is already one-based and is taken as it is.
    EXPECT_EQ(list[0].channel(), 2);
    EXPECT_EQ(list[0].type(), QString("视频丢失报警"));
    EXPECT_TRUE(list[1].devName().isEmpty());  // $null
    EXPECT_EQ(list[1].typeCode(), "20");
}

TEST_F(AlarmManager, BrokenOrForeignFilesGiveAnEmptyList) {
    const QString path = FilePathManager::alarmFilePath();
    QVAlarmList two{item("Gate", 2, 0, 10, 0, 0), item("Yard", 3, 1, 10, 0, 0)};
    const QByteArray good = *archiveAlarmList(two);
    // Proves that the whole archive reads back, so the truncated case below fails because of the
    // cut and not for some other reason.
    ASSERT_EQ(unarchiveAlarmList(good), two);
    const std::pair<const char*, QByteArray> files[] = {
        {"empty", {}},
        {"truncated", good.left(good.size() / 2)},
        {"text", "not a property list"},
        {"xml dictionary", *host::propertyListToXml(QVariantMap{{"kLoginUserCheck", 1}})},
        {"array", *host::propertyListToXml(QVariantList{1, 2})},
    };
    // The last two cases are valid property lists whose content is not a keyed archive, so parsing
    // alone is not enough to accept a file.
    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        writeFile(path, bytes);
        // The manager keeps its list in memory, so without a reset it would not read the file just
        // written.
        QVAlarmManager::resetShareManager();
        EXPECT_TRUE(QVAlarmManager::shareManager()->alarms().isEmpty());
    }
    // Archives whose references point nowhere, or at the wrong kind of object
    // (written in one run of plistlib, then tried one by one).
    const QStringList scripts = {
        "['$null', {'NS.objects': [U(9)]}]",
        "['$null', {'NS.objects': [U(1)]}, {'devname': U(1)}]",
        "['$null', {'NS.objects': [U(2)]}, {'devname': U(1), 'time': U(77)}]",
        "['$null', {'NS.objects': [U(2)]}, {'channel': U(3)}, 'x']",
        "['$null', 'root']",
        "[]",
    };
    const QString folder = home.path() + "/foreign";
    QDir().mkpath(folder);
    // The cases are, in order, an item index past the end, a list that contains itself, a name
    // pointing at the list with a time pointing nowhere, a channel pointing at a string, a root
    // that is a string, and no objects at all. Each goes to a file named by its position, which
    // the loop below uses to match it with its script.
    apptest::python(QString("U = plistlib.UID\n"
                            "for i, objs in enumerate([%1]):\n"
                            "    a = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': U(1)}, "
                            "'$objects': objs}\n"
                            "    plistlib.dump(a, open(sys.argv[1] + '/' + str(i), 'wb'), fmt=plistlib.FMT_BINARY)\n")
                        .arg(scripts.join(", ")),
                    {folder});
    for (int i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(qPrintable(scripts[i]));
        QFile f(folder + QString("/%1").arg(i));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        writeFile(path, f.readAll());
        QVAlarmManager::resetShareManager();
        EXPECT_TRUE(QVAlarmManager::shareManager()->alarms().isEmpty());
    }
    // The next save replaces a broken file.
    auto m = QVAlarmManager::shareManager();
    m->addAlarm(item("Gate", 2, 0, 10, 0, 0));
    ASSERT_TRUE(m->save());
    // Makes the last check read the saved file rather than the list still in memory.
    QVAlarmManager::resetShareManager();
    EXPECT_EQ(QVAlarmManager::shareManager()->alarms().size(), 1);
}

// Cells are looked up by column identifier. The index column is the row plus one, the channel is
// one-based (record channel 4 shows as 5), and an unnamed type code or an unknown column gives an
// invalid QVariant.
TEST_F(AlarmManager, TableShowsRowNumbersAndTypeNames) {
    AlarmTableModel model;
    model.setAlarms({item("Gate", 2, 0, 10, 0, 0), item("Yard", 9, 4, 10, 0, 1)});
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.objectValue("index", 0), QVariant(1));
    EXPECT_EQ(model.objectValue("index", 1), QVariant(2));
    EXPECT_EQ(model.objectValue("time", 0), QVariant("2013-05-01 10:00:00"));
    EXPECT_EQ(model.objectValue("devname", 1), QVariant("Yard"));
    EXPECT_EQ(model.objectValue("type", 0), QVariant(QString("移动侦测报警")));
    EXPECT_FALSE(model.objectValue("type", 1).isValid());
    EXPECT_EQ(model.objectValue("channel", 1), QVariant(5));
    EXPECT_FALSE(model.objectValue("other", 0).isValid());
    // Column 3 is the type column, so the view's path through data() must agree with
    // objectValue().
    EXPECT_EQ(model.data(model.index(0, 3), Qt::DisplayRole), QVariant(QString("移动侦测报警")));
}

}  // namespace
