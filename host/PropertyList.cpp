#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <plist/plist.h>

#include "host/AtomicFile.h"

namespace host {
namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 kPlistEpoch = 978307200;
// Configuration files are small; anything larger is not one of ours.
constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;
// Containers nested deeper than this are refused before the library parses
// them: its readers recurse once per level and would run out of stack.
constexpr int kMaxDepth = 512;
// A binary list may reference one object from many places; the library copies
// it for each reference, so the expanded tree is bounded as well: to eight
// times the objects it has (writers share equal keys and values, a little), at
// least kNodeBudget, at most kMaxNodes.
constexpr uint64_t kNodeBudget = 10000;
constexpr uint64_t kMaxNodes = 1000000;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

QVariant toVariant(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return QVariant(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(qint64(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return QVariant(v);
    }
    case PLIST_STRING: {
        // By pointer and length: the library's copying getter aborts on a
        // string that holds a zero.
        uint64_t n = 0;
        const char* s = plist_get_string_ptr(node, &n);
        if (!s) return {};
        return QVariant(QString::fromUtf8(s, qsizetype(n)));
    }
    case PLIST_DATA: {
        uint64_t n = 0;
        const char* d = plist_get_data_ptr(node, &n);
        return QVariant(d ? QByteArray(d, qsizetype(n)) : QByteArray());
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return QVariant(QDateTime::fromMSecsSinceEpoch((kPlistEpoch + sec) * 1000 + usec / 1000, QTimeZone::utc()));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            QVariant v = toVariant(plist_array_get_item(node, i), depth + 1);
            if (!v.isValid()) return {};
            list.append(v);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            QVariant v = toVariant(value, depth + 1);
            const QString k = QString::fromUtf8(key ? key : "");
            std::free(key);
            if (!v.isValid()) {
                std::free(it);
                return {};
            }
            map.insert(k, v);
        }
        std::free(it);
        return QVariant(map);
    }
    default:
        return {};
    }
}

uint64_t readBigEndian(const uint8_t* p, unsigned size) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

// The shape of a binary property list, checked before the library reads it:
// offsets inside the file, no reference cycles, nesting and the expanded tree
// bounded, and no string or key holding a zero character. The library aborts
// on such a key and on some such strings, and recurses once per level.
bool binaryShapeIsSafe(const uint8_t* p, size_t n) {
    constexpr size_t kHeader = 8, kTrailer = 32;
    if (n < kHeader + kTrailer) return false;
    const uint8_t* trailer = p + n - kTrailer;
    const unsigned offsetSize = trailer[6], refSize = trailer[7];
    const uint64_t objects = readBigEndian(trailer + 8, 8);
    const uint64_t top = readBigEndian(trailer + 16, 8);
    const uint64_t table = readBigEndian(trailer + 24, 8);
    const uint64_t end = n - kTrailer;  // objects and offset table lie before the trailer
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
    if (objects == 0 || top >= objects || table < kHeader || table >= end) return false;
    if (objects > (end - table) / offsetSize) return false;

    struct Object {
        uint64_t children = 0;  // position of the first reference
        uint64_t count = 0;     // references (a dictionary has keys, then values)
        bool container = false;
    };
    // Reads object i's header; false when it does not fit in the file.
    auto readObject = [&](uint64_t i, Object& o) -> bool {
        const uint64_t at = readBigEndian(p + table + i * offsetSize, offsetSize);
        if (at < kHeader || at >= end) return false;
        const uint8_t marker = p[at];
        const unsigned type = marker >> 4;
        uint64_t count = marker & 0x0f;
        uint64_t body = at + 1;
        if (type >= 0x4 && type != 0x8 && count == 0x0f) {
            // Long count: an integer object follows.
            if (body >= end || (p[body] >> 4) != 0x1) return false;
            const unsigned size = 1u << (p[body] & 0x0f);
            if (size > 8 || body + 1 + size > end) return false;
            count = readBigEndian(p + body + 1, size);
            body += 1 + size;
        }
        o = {};
        switch (type) {
        case 0x5:  // ASCII text: count bytes
        case 0x6: {  // UTF-16 text: count code units
            const uint64_t unit = type == 0x5 ? 1 : 2;
            if (count > (end - body) / unit) return false;
            for (uint64_t k = 0; k < count; ++k) {
                if (unit == 1 ? p[body + k] == 0 : (p[body + 2 * k] == 0 && p[body + 2 * k + 1] == 0)) return false;
            }
            return true;
        }
        case 0xA:  // array
        case 0xC:  // set
        case 0xD: {  // dictionary
            const uint64_t refs = type == 0xD ? 2 : 1;
            if (count > (end - body) / refSize / refs) return false;
            o.children = body;
            o.count = count * refs;
            o.container = true;
            return true;
        }
        default:
            return true;
        }
    };

    // Depth-first from the top object, each object once; its depth and
    // expanded size are known once all its children are done. Only reached
    // objects are tracked, and at most kMaxNodes of them can be reached.
    struct Seen {
        bool done = false;
        uint16_t depth = 0;
        uint32_t size = 0;
    };
    std::unordered_map<uint64_t, Seen> seen;
    struct Frame {
        uint64_t index;
        Object object;
        uint64_t next;
    };
    std::vector<Frame> stack;
    Object o;
    if (!readObject(top, o)) return false;
    stack.push_back({top, o, 0});
    seen[top] = {};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.object.count) {
            const uint64_t child = readBigEndian(p + f.object.children + f.next * refSize, refSize);
            ++f.next;
            if (child >= objects) return false;
            const auto it = seen.find(child);
            if (it != seen.end()) {
                if (!it->second.done) return false;  // a cycle
                continue;
            }
            if (!readObject(child, o)) return false;
            if (stack.size() > size_t(kMaxDepth)) return false;
            seen[child] = {};
            stack.push_back({child, o, 0});
            continue;
        }
        unsigned d = 0;
        uint64_t s = 1;
        for (uint64_t k = 0; k < f.object.count; ++k) {
            const Seen& c = seen[readBigEndian(p + f.object.children + k * refSize, refSize)];
            d = std::max<unsigned>(d, c.depth);
            s += c.size;
            if (s > kMaxNodes) return false;
        }
        Seen& me = seen[f.index];
        me.done = true;
        me.depth = uint16_t(d + (f.object.container ? 1 : 0));
        me.size = uint32_t(s);
        stack.pop_back();
    }
    return seen[top].size <= std::max<uint64_t>(kNodeBudget, 8 * seen.size());
}

// Nesting of the elements of an XML property list, counted before the library
// reads it (its reader recurses once per element). No NUL byte may appear: XML
// has no such character, and the library would cut a string or key at it.
bool xmlShapeIsSafe(const char* p, size_t n) {
    if (std::memchr(p, 0, n)) return false;
    const std::string_view text(p, n);
    int depth = 0;
    size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        size_t close;
        if (rest.starts_with("<!--")) {
            close = text.find("-->", i + 4);
            if (close == std::string_view::npos) return true;  // unterminated: the library refuses it
            i = close + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            close = text.find("]]>", i + 9);
            if (close == std::string_view::npos) return true;
            i = close + 3;
            continue;
        }
        close = text.find('>', i + 1);
        if (close == std::string_view::npos) return true;
        const char first = i + 1 < n ? text[i + 1] : '\0';
        if (first == '/') {
            --depth;
        } else if (first != '?' && first != '!' && text[close - 1] != '/') {
            // Counted whether or not it is closed later: an overcount only
            // refuses sooner.
            if (++depth > kMaxDepth + 2) return false;
        }
        i = close + 1;
    }
    return true;
}

plist_t fromVariant(const QVariant& v, int depth) {
    if (depth > kMaxDepth) return nullptr;
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::UInt:
    case QMetaType::UShort:
        // No signed setter: the two's complement pattern is how a negative
        // integer is stored.
        return plist_new_uint(uint64_t(v.toLongLong()));
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        return plist_new_uint(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString:
        return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kPlistEpoch * 1000;
        const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        return plist_new_date(int32_t(sec), int32_t((ms - sec * 1000) * 1000));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        PlistPtr array(plist_new_array());
        for (const QVariant& item : v.toList()) {
            plist_t p = fromVariant(item, depth + 1);
            if (!p) return nullptr;
            plist_array_append_item(array.get(), p);
        }
        return array.release();
    }
    case QMetaType::QVariantMap: {
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_t p = fromVariant(it.value(), depth + 1);
            if (!p) return nullptr;
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), p);
        }
        return dict.release();
    }
    default:
        return nullptr;
    }
}

}  // namespace

bool propertyListBytesAreSafe(const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxFileSize) return false;
    const bool binary = plist_is_binary(bytes.constData(), uint32_t(bytes.size())) != 0;
    return binary ? binaryShapeIsSafe(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()))
                  : xmlShapeIsSafe(bytes.constData(), size_t(bytes.size()));
}

std::optional<QVariant> propertyListFromData(const QByteArray& bytes) {
    if (!propertyListBytesAreSafe(bytes)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    PlistPtr owner(root);
    if (!root) return std::nullopt;
    QVariant v = toVariant(root, 0);
    if (!v.isValid()) return std::nullopt;
    return v;
}

std::optional<QByteArray> propertyListToXml(const QVariant& value) {
    PlistPtr root(fromVariant(value, 0));
    if (!root) return std::nullopt;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return std::nullopt;
    if (qint64(length) > kMaxFileSize) {
        // It could not be read back.
        plist_to_xml_free(xml);
        return std::nullopt;
    }
    QByteArray out(xml, qsizetype(length));
    plist_to_xml_free(xml);
    return out;
}

std::optional<QVariant> readPropertyListFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    if (file.size() > kMaxFileSize) return std::nullopt;
    return propertyListFromData(file.readAll());
}

bool writePropertyListFile(const QString& path, const QVariant& value, mode_t fileMode, mode_t folderMode,
                           QString* error) {
    const std::optional<QByteArray> xml = propertyListToXml(value);
    if (!xml) {
        if (error) *error = QString("%1: a value has no property-list form").arg(path);
        return false;
    }
    return writeFileAtomically(path, *xml, fileMode, folderMode, error);
}

}  // namespace host
