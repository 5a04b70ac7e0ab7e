// Property lists against python3 plistlib, both ways, and the safe file writer.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPoint>
#include <QTimeZone>
#include <utility>
#include <vector>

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

// Binary property lists built byte by byte: n nested arrays (each holding the
// next), or a chain where every level holds the next one twice.
QByteArray binaryNest(uint32_t levels, int refsPerLevel) {
    QByteArray b("bplist00");
    std::vector<uint32_t> offsets;
    auto be = [&b](uint64_t v, int size) {
        for (int i = size - 1; i >= 0; --i) b.append(char((v >> (8 * i)) & 0xff));
    };
    for (uint32_t i = 0; i < levels; ++i) {
        offsets.push_back(uint32_t(b.size()));
        if (i + 1 == levels) {
            b.append(char(0xa0));
            break;
        }
        b.append(char(0xa0 | refsPerLevel));
        for (int r = 0; r < refsPerLevel; ++r) be(i + 1, 4);
    }
    const uint64_t table = uint64_t(b.size());
    for (uint32_t o : offsets) be(o, 4);
    b.append(QByteArray(6, '\0'));
    b.append(char(4));  // offset size
    b.append(char(4));  // reference size
    be(levels, 8);
    be(0, 8);
    be(table, 8);
    return b;
}

QByteArray xmlNest(int levels) {
    QByteArray b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    b += QByteArray("<array>").repeated(levels);
    b += QByteArray("</array>").repeated(levels);
    return b + "</plist>\n";
}

int depthOf(const QVariant& v) {
    int d = 0;
    for (QVariant at = v; at.typeId() == QMetaType::QVariantList && !at.toList().isEmpty(); at = at.toList()[0]) ++d;
    return d;
}

// The library recurses once per level and would overflow the stack; nesting is
// bounded before it parses. A file that references one object many times is
// bounded by its expanded size.
TEST(PropertyList, NestingIsBoundedBeforeTheLibraryParses) {
    for (const QByteArray& ok : {binaryNest(400, 1), xmlNest(400)}) {
        const auto v = host::propertyListFromData(ok);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(depthOf(*v), 399);
    }
    EXPECT_FALSE(host::propertyListFromData(binaryNest(100000, 1)).has_value());  // 900 KB
    EXPECT_FALSE(host::propertyListFromData(xmlNest(1000000)).has_value());
    EXPECT_FALSE(host::propertyListFromData(binaryNest(600, 1)).has_value());
    EXPECT_FALSE(host::propertyListFromData(xmlNest(600)).has_value());
    // 2^60 nodes once expanded, from a few hundred bytes; 2^16 from 16 objects
    // (seconds of work to read and save); 2^10 is fine.
    EXPECT_FALSE(host::propertyListFromData(binaryNest(60, 2)).has_value());
    EXPECT_FALSE(host::propertyListFromData(binaryNest(16, 2)).has_value());
    EXPECT_TRUE(host::propertyListFromData(binaryNest(10, 2)).has_value());
    // An array that holds itself.
    QByteArray cycle = binaryNest(2, 1);
    cycle[9 + 3] = 0;  // object 0's reference now points at object 0
    EXPECT_FALSE(host::propertyListFromData(cycle).has_value());
}

// A zero character in a string or key aborted the program inside the library's
// copying getters; such a file now reads as not a property list.
TEST(PropertyList, ZeroInAStringOrKeyIsABrokenFile) {
    const std::pair<const char*, QByteArray> cases[] = {
        {"xml string", QByteArray("<plist version=\"1.0\"><string>\0</string></plist>", 44)},
        {"bare xml string", QByteArray("<string>\0</string>", 18)},
        {"binary utf-16 key", QByteArray::fromHex("62706c6973743030d1010263006b000000e91001080b12000000000000010100"
                                                  "0000000000000300000000000000000000000000000014")},
        {"binary utf-16 string", QByteArray::fromHex("62706c6973743030a1016200e90000080a000000000000010100000000000000"
                                                  "020000000000000000000000000000000f")},
        {"binary ascii key", QByteArray::fromHex("62706c6973743030d10102536b006b5176080b0f000000000000010100000000"
                                                  "0000000300000000000000000000000000000011")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(host::propertyListFromData(bytes).has_value());
    }
    for (const char* file : {"device-zero-in-string.data", "user-zero-in-key.data"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(host::readPropertyListFile(apptest::fixture(file)).has_value());
    }
    // Zero bytes inside data stay, whole.
    const auto data = host::propertyListFromData(*host::propertyListToXml(QByteArray("a\0b", 3)));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->toByteArray(), QByteArray("a\0b", 3));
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
