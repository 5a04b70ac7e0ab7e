/*
 * Turns alarm records into list items, decides when two items report the same alarm, and stores
 * the list as a keyed archive through libplist. Writing goes from writeAlarmListToFile to
 * archiveAlarmList, where ObjectTable numbers the objects and they refer to each other by number.
 * Reading goes the other way: unarchiveAlarmList follows the numbers with deref and the member
 * helpers, and one bad item rejects the whole list. Plist nodes belong to the tree they are put
 * in, so freeing the top node frees them too.
 */
#include "QVAlarmItem.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <cstdlib>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>

#include "base/Log.h"
#include "host/AtomicFile.h"
#include "host/PropertyList.h"

// With a four-digit year the time text has the 19 characters readTime asks for, as in "2024-03-05
// 07:08:09". The record's channel 0 is kept as 1.
QVAlarmItem::QVAlarmItem(const AlarmInfo& a)
    : _time(QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", a.AlarmTime.year, a.AlarmTime.month, a.AlarmTime.day,
                              a.AlarmTime.hour, a.AlarmTime.minute, a.AlarmTime.second)),
      _type(QString::number(a.nAlarmType)),
      _channel(a.Channel + 1) {}

// isSameAlarm compares these names, not the codes. They all differ, so a named code matches only
// itself; giving two codes one name would make their alarms count as the same.
std::optional<QString> QVAlarmItem::converWithType(int code) {
    switch (code) {
    case 0: return QStringLiteral("视频帧预测");
    case 1: return QStringLiteral("设备启动");
    case 2: return QStringLiteral("移动侦测报警");
    case 3: return QStringLiteral("视频丢失报警");
    case 4: return QStringLiteral("硬盘满报警");
    case 5: return QStringLiteral("视频遮挡报警");
    case 6: return QStringLiteral("服务器停止");
    case 7: return QStringLiteral("SD卡异常");
    case 8: return QStringLiteral("电话报警");
    case 20: return QStringLiteral("开关量探头（比如红外探头)");
    default: return std::nullopt;
    }
}

namespace {

// The leading decimal number of a text, as a text-to-integer conversion reads it.
int leadingInt(const QString& text) {
    const QByteArray b = text.trimmed().toLatin1();
    // strtol stops at the first character that cannot belong to the number: "2x" gives 2. An empty
    // text or "x" gives 0, which is itself a code with a name.
    return int(std::strtol(b.constData(), nullptr, 10));
}

// A time text read in one fixed zone: only the difference of two of them counts.
std::optional<QDateTime> readTime(const QString& text) {
    const QString t = text.trimmed();
    // Ten characters of date, a space and eight of time make 19. Checking the length first also
    // keeps t[10] below within the text.
    if (t.size() != 19) return std::nullopt;
    const QDate d = QDate::fromString(t.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime h = QTime::fromString(t.mid(11), QStringLiteral("HH:mm:ss"));
    if (!d.isValid() || !h.isValid() || t[10] != QLatin1Char(' ')) return std::nullopt;
    // UTC has no clock changes, so two times differ by just what their texts say, even across a
    // daylight saving night.
    return QDateTime(d, h, Qt::UTC);
}

}  // namespace

std::optional<QString> QVAlarmItem::type() const { return converWithType(leadingInt(_type)); }

// Sameness does not carry over: of alarms at 0 s, 8 s and 16 s, the first matches the second and
// the second the third, but the first and third do not match.
bool QVAlarmItem::isSameAlarm(const QVAlarmItem& other) const {
    if (_devName != other._devName) return false;
    const auto a = type(), b = other.type();
    // A code without a name equals nothing.
    if (!a || !b || *a != *b) return false;
    if (_channel != other._channel) return false;
    const auto ta = readTime(_time), tb = readTime(other._time);
    // Texts that do not read as times are 0 s apart when they are equal.
    if (!ta || !tb) return _time == other._time;
    // The date counts too: 23:59:55 and 00:00:03 on the next day are 8 s apart and match. A gap of
    // 10 s still matches, 11 s does not, and the absolute value makes the order of the two
    // irrelevant.
    return std::llabs(ta->secsTo(*tb)) <= 10;
}

QString QVAlarmItem::description() const {
    return QStringLiteral("Dev: %1,Time: %2,Type: %3,Channel: %4").arg(_devName, _time, _type).arg(_channel);
}

// ---- the keyed archive ----

namespace {

// plist_free releases a node with everything below it, so this belongs on top nodes only; nodes
// looked up in a tree are borrowed.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr char kArchiver[] = "NSKeyedArchiver";
// Written into each archive. unarchiveAlarmList checks the archiver's name but not this number.
constexpr uint64_t kArchiveVersion = 100000;

// The archive's object table, filled in the order objects are met.
class ObjectTable {
public:
    // Slot 0 holds "$null", the mark for no object, so real objects start at 1 and isNull can read
    // reference 0 as no value.
    ObjectTable() : _objects(plist_new_array()) { plist_array_append_item(_objects.get(), plist_new_string("$null")); }
    // The table takes over the node. Its number stays valid because slots are only appended or
    // replaced, never removed.
    uint64_t add(plist_t object) {
        plist_array_append_item(_objects.get(), object);
        return plist_array_get_size(_objects.get()) - 1;
    }
    // Reserves a slot to be filled once the object's parts have their numbers.
    uint64_t reserve() { return add(plist_new_bool(0)); }
    // Setting the item frees the placeholder and takes over the object. A reserved slot must be
    // filled, or a reader would find a boolean there.
    void fill(uint64_t at, plist_t object) { plist_array_set_item(_objects.get(), object, uint32_t(at)); }
    uint64_t classRecord(const char* name, std::initializer_list<const char*> classes) {
        plist_t c = plist_new_dict();
        plist_t list = plist_new_array();
        for (const char* k : classes) plist_array_append_item(list, plist_new_string(k));
        plist_dict_set_item(c, "$classes", list);
        plist_dict_set_item(c, "$classname", plist_new_string(name));
        return add(c);
    }
    // Ownership passes to the caller and the table is left without its array, so this has to come
    // after the last add and fill.
    plist_t release() { return _objects.release(); }

private:
    PlistPtr _objects;
};

QString stringOf(plist_t node) {
    uint64_t n = 0;
    // The pointer leads into the node's own memory; fromUtf8 copies it, so the text outlives the
    // tree. A node that is not a string gives an empty text.
    const char* s = plist_get_string_ptr(node, &n);
    return s ? QString::fromUtf8(s, qsizetype(n)) : QString();
}

// Resolves a reference of the archive; null for one out of range.
plist_t deref(plist_t objects, plist_t ref) {
    // A missing reference is caught here, so callers can pass in the result of a dictionary
    // look-up unchecked.
    if (!ref || plist_get_node_type(ref) != PLIST_UID) return nullptr;
    uint64_t uid = 0;
    plist_get_uid_val(ref, &uid);
    if (uid >= plist_array_get_size(objects)) return nullptr;
    return plist_array_get_item(objects, uint32_t(uid));
}

bool isNull(plist_t objects, plist_t ref) {
    // Starting at 1 makes a missing node, or one that is not a reference, count as not null.
    uint64_t uid = 1;
    if (ref && plist_get_node_type(ref) == PLIST_UID) plist_get_uid_val(ref, &uid);
    return uid == 0 && plist_get_node_type(plist_array_get_item(objects, 0)) == PLIST_STRING;
}

// A text member: a string, or $null / absent for no text.
std::optional<QString> textMember(plist_t objects, plist_t item, const char* key) {
    plist_t ref = plist_dict_get_item(item, key);
    // Empty and failed are kept apart: an absent member gives an empty text, while a reference
    // that leads nowhere or to an unfit kind gives nullopt, on which the caller rejects the
    // archive.
    if (!ref || isNull(objects, ref)) return QString();
    plist_t v = deref(objects, ref);
    if (!v) return std::nullopt;
    if (plist_get_node_type(v) == PLIST_STRING) return stringOf(v);
    // A number is taken as its decimal text, so a type code archived as the number 2 reads as "2".
    if (plist_get_node_type(v) == PLIST_UINT) {
        uint64_t n = 0;
        plist_get_uint_val(v, &n);
        return QString::number(qint64(n));
    }
    return std::nullopt;
}

std::optional<int> intMember(plist_t objects, plist_t item, const char* key) {
    plist_t ref = plist_dict_get_item(item, key);
    if (!ref || isNull(objects, ref)) return 0;
    plist_t v = deref(objects, ref);
    if (!v || plist_get_node_type(v) != PLIST_UINT) return std::nullopt;
    uint64_t n = 0;
    plist_get_uint_val(v, &n);
    // Undoes the widening in archiveAlarmList: channel -1 is stored as 18446744073709551615 and
    // comes back as -1.
    return int(qint64(n));
}

}  // namespace

std::optional<QByteArray> archiveAlarmList(const QVAlarmList& list) {
    ObjectTable table;
    // The list is reserved first and so gets number 1, though it is filled last. With one item the
    // table runs: 1 list, 2 item, 3 device name, 4 time, 5 channel, 6 type, 7 item class, 8 list
    // class.
    const uint64_t root = table.reserve();
    plist_t members = plist_new_array();
    uint64_t itemClass = 0;
    for (const QVAlarmItem& item : list) {
        const uint64_t at = table.reserve();
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "devname", plist_new_uid(table.add(plist_new_string(item.devName().toUtf8().constData()))));
        plist_dict_set_item(dict, "time", plist_new_uid(table.add(plist_new_string(item.time().toUtf8().constData()))));
        plist_dict_set_item(dict, "channel", plist_new_uid(table.add(plist_new_uint(uint64_t(int64_t(item.channel()))))));
        plist_dict_set_item(dict, "type", plist_new_uid(table.add(plist_new_string(item.typeCode().toUtf8().constData()))));
        // One class record serves all items: the first adds it and the rest refer to it. 0 can
        // mean "not added yet" because slot 0 is taken by "$null".
        if (!itemClass) itemClass = table.classRecord("QVAlarmItem", {"QVAlarmItem", "NSObject"});
        plist_dict_set_item(dict, "$class", plist_new_uid(itemClass));
        table.fill(at, dict);
        plist_array_append_item(members, plist_new_uid(at));
    }
    plist_t rootDict = plist_new_dict();
    plist_dict_set_item(rootDict, "NS.objects", members);
    plist_dict_set_item(rootDict, "$class",
                        plist_new_uid(table.classRecord("NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"})));
    table.fill(root, rootDict);

    PlistPtr archive(plist_new_dict());
    plist_dict_set_item(archive.get(), "$archiver", plist_new_string(kArchiver));
    plist_dict_set_item(archive.get(), "$version", plist_new_uint(kArchiveVersion));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(archive.get(), "$top", top);
    // The archive now owns all the objects, and its PlistPtr frees them on either return below.
    plist_dict_set_item(archive.get(), "$objects", table.release());

    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(archive.get(), &bin, &length);
    if (!bin) return std::nullopt;
    // The bytes are copied because the buffer belongs to libplist and goes back through its own
    // function.
    QByteArray out(bin, qsizetype(length));
    plist_to_bin_free(bin);
    return out;
}

std::optional<QVAlarmList> unarchiveAlarmList(const QByteArray& bytes) {
    if (!host::propertyListBytesAreSafe(bytes)) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &parsed);
    // Owned before the first check, so each early return frees the tree. The nodes used below are
    // borrowed from it, and the finished list holds copies.
    PlistPtr owner(parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;
    plist_t archiver = plist_dict_get_item(parsed, "$archiver");
    plist_t objects = plist_dict_get_item(parsed, "$objects");
    plist_t top = plist_dict_get_item(parsed, "$top");
    if (!archiver || plist_get_node_type(archiver) != PLIST_STRING || stringOf(archiver) != kArchiver)
        return std::nullopt;
    // An empty table is refused because isNull reads slot 0 without checking the size.
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0)
        return std::nullopt;
    if (!top || plist_get_node_type(top) != PLIST_DICT) return std::nullopt;

    // The archive's first object: "root" when present, else the first entry.
    plist_t rootRef = plist_dict_get_item(top, "root");
    // libplist allocates the iterator and the key for the caller, so both are freed here, while
    // the reference stays part of the tree. An empty $top leaves it null, and deref then gives no
    // root.
    if (!rootRef) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(top, &it);
        char* key = nullptr;
        plist_dict_next_item(top, it, &key, &rootRef);
        std::free(key);
        std::free(it);
    }
    plist_t root = deref(objects, rootRef);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t members = plist_dict_get_item(root, "NS.objects");
    if (!members || plist_get_node_type(members) != PLIST_ARRAY) return std::nullopt;

    // A fixed depth (list, items, values): no reference is followed further, so
    // a cycle in the table cannot loop.
    QVAlarmList list;
    const uint32_t n = plist_array_get_size(members);
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = deref(objects, plist_array_get_item(members, i));
        if (!item || plist_get_node_type(item) != PLIST_DICT) return std::nullopt;
        // Only alarm items: any other object (the list itself, say) is foreign.
        plist_t cls = deref(objects, plist_dict_get_item(item, "$class"));
        // A missing or unfit class record leaves clsName null, which the next test rejects.
        plist_t clsName = cls && plist_get_node_type(cls) == PLIST_DICT ? plist_dict_get_item(cls, "$classname") : nullptr;
        if (!clsName || plist_get_node_type(clsName) != PLIST_STRING || stringOf(clsName) != "QVAlarmItem")
            return std::nullopt;
        const auto dev = textMember(objects, item, "devname");
        const auto time = textMember(objects, item, "time");
        const auto type = textMember(objects, item, "type");
        const auto channel = intMember(objects, item, "channel");
        // This asks whether each member could be read, not what it holds: an empty device name or
        // channel 0 passes.
        if (!dev || !time || !type || !channel) return std::nullopt;
        // Filled through the setters because the stored values are already in list form; the
        // AlarmInfo constructor would add 1 to the channel again.
        QVAlarmItem a;
        a.setDevName(*dev);
        a.setTime(*time);
        a.setType(*type);
        a.setChannel(*channel);
        list.append(a);
    }
    return list;
}

bool writeAlarmListToFile(const QVAlarmList& list, const QString& path) {
    // Encoding comes before the path is touched, so a list that cannot be encoded leaves an
    // existing file as it was.
    const std::optional<QByteArray> bytes = archiveAlarmList(list);
    if (!bytes) return false;
    // The folder is the configuration folder: it is not made here.
    if (!QFileInfo(QFileInfo(path).absolutePath()).isDir()) return false;
    QString error;
    if (host::writeFileAtomically(path, *bytes, 0600, 0700, &error)) return true;
    VOR_LOG_WARN("alarm file: %s", qPrintable(error));
    return false;
}

QVAlarmList readAlarmListFromFile(const QString& path) {
    QFile file(path);
    // A path with no file ends in this branch with an empty list. NewOnly makes the open fail when
    // a file has appeared since the check, where WriteOnly alone would truncate it.
    if (!QFileInfo::exists(path)) {
        // An empty file in an existing folder; nothing when the folder is missing,
        // nor over a file saved since the look.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            ::chmod(QFile::encodeName(path).constData(), 0600);
        }
        return {};
    }
    // The limit is 67108864 bytes, and a file of exactly that size is still read. Files that are
    // too large, cannot be opened or do not decode give the same empty list as an archive without
    // alarms.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024 * 1024) return {};
    return unarchiveAlarmList(file.readAll()).value_or(QVAlarmList());
}
