// Property lists against python3 plistlib, both ways, and the safe file writer.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPoint>
#include <QTimeZone>

#include "AppTestSupport.h"
#include "host/AtomicFile.h"
#include "host/PropertyList.h"

namespace {

QVariantMap sample() {
    return {
        {"text", QString::fromUtf8("Tor <Nord> & \"Süd\" 門")},
        {"empty", QString("")},
        {"zero", 0},
        {"negative", -42},
        {"large", qint64(1) << 40},
        {"real", 2.5},
        {"yes", true},
        {"no", false},
        {"bytes", QByteArray("\x00\x01\x02\xff", 4)},
        {"when", QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15), QTimeZone::utc())},
        {"list", QVariantList{1, QString("two"), QVariantList{}, QVariantMap{}}},
        {"nested", QVariantMap{{"a", QVariantMap{{"b", QVariantList{QVariantMap{{"c", 3}}}}}}}},
    };
}

// What python makes of sample(), and what it writes back.
const char* kCheckAndEcho = R"(
with open(sys.argv[1], 'rb') as f:
    v = plistlib.load(f)
assert v['text'] == 'Tor <Nord> & "Süd" 門', v['text']
assert v['empty'] == ''
assert v['zero'] == 0 and type(v['zero']) is int
assert v['negative'] == -42
assert v['large'] == 1 << 40
assert v['real'] == 2.5 and type(v['real']) is float
assert v['yes'] is True and v['no'] is False
assert v['bytes'] == b'\x00\x01\x02\xff'
assert v['when'] == datetime.datetime(2024, 2, 29, 13, 14, 15), v['when']
assert v['list'] == [1, 'two', [], {}]
assert v['nested'] == {'a': {'b': [{'c': 3}]}}
with open(sys.argv[2], 'wb') as f:
    plistlib.dump(v, f, fmt=plistlib.FMT_BINARY if sys.argv[3] == 'binary' else plistlib.FMT_XML)
print('ok')
)";

TEST(PropertyList, RoundTripThroughPlistlib) {
    apptest::TempHome home;
    const QString ours = home.path() + "/ours.plist";
    ASSERT_TRUE(host::writePropertyListFile(ours, sample(), 0600, 0700));
    for (const char* format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        const QString theirs = home.path() + "/theirs-" + format + ".plist";
        EXPECT_EQ(apptest::python(kCheckAndEcho, {ours, theirs, format}), "ok\n");
        const auto back = host::readPropertyListFile(theirs);
        ASSERT_TRUE(back.has_value());
        const QVariantMap m = back->toMap();
        const QVariantMap want = sample();
        for (auto it = want.begin(); it != want.end(); ++it) {
            // Integers come back as 64-bit ones; compare by value.
            EXPECT_EQ(m.value(it.key()), it.value()) << qPrintable(it.key());
        }
        EXPECT_EQ(m.size(), want.size());
    }
}

TEST(PropertyList, NotAPropertyList) {
    EXPECT_FALSE(host::propertyListFromData(QByteArray()).has_value());
    EXPECT_FALSE(host::propertyListFromData("hello").has_value());
    EXPECT_FALSE(host::propertyListFromData("<?xml version=\"1.0\"?><plist><dict><key>a</key>").has_value());
    EXPECT_FALSE(host::readPropertyListFile("/nonexistent/file.plist").has_value());
    EXPECT_FALSE(host::readPropertyListFile(apptest::fixture("not-a-plist.data")).has_value());
    // A value without a property-list form is refused, not dropped.
    EXPECT_FALSE(host::propertyListToXml(QVariantMap{{"p", QVariant::fromValue(QPoint(1, 2))}}).has_value());
    EXPECT_FALSE(host::propertyListToXml(QVariantMap{{"n", QVariant()}}).has_value());
}

TEST(AtomicFile, ModesAndReplacement) {
    apptest::TempHome home;
    const QString folder = home.path() + "/app/Config";
    const QString path = folder + "/f.data";
    ASSERT_TRUE(host::writeFileAtomically(path, "one", 0600, 0700));
    EXPECT_EQ(apptest::modeOf(folder), mode_t(0700));
    EXPECT_EQ(apptest::modeOf(path), mode_t(0600));
    ASSERT_TRUE(host::writeFileAtomically(path, "two", 0600, 0700));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("two"));
    // Nothing else is left beside it.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"f.data"});

    // A refused value leaves the old file as it was.
    QString error;
    EXPECT_FALSE(host::writePropertyListFile(path, QVariantMap{{"p", QVariant::fromValue(QPoint())}}, 0600, 0700,
                                             &error));
    EXPECT_FALSE(error.isEmpty());
    f.seek(0);
    EXPECT_EQ(f.readAll(), QByteArray("two"));

    // A folder where the file should be, or a file where the folder should be.
    ASSERT_TRUE(QDir().mkpath(folder + "/dir.data"));
    EXPECT_FALSE(host::writeFileAtomically(folder + "/dir.data", "x", 0600, 0700, &error));
    EXPECT_FALSE(host::writeFileAtomically(path + "/below", "x", 0600, 0700, &error));
    EXPECT_TRUE(error.contains("f.data")) << qPrintable(error);
}

}  // namespace
