/*
 * Keeps a device and a channel as optional fields and converts them to and from variant maps. The
 * device has two map forms, one with the dictionary keys and one with the field names, and both
 * put a value into a field only if it has the expected kind. Access by field name goes through one
 * lookup shared by reading and writing, and the archive form is built on that access. Building a
 * player endpoint is where empty fields turn into plain defaults.
 */
#include "RMPDeviceItem.h"

#include "app/StoredKeys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

// A missing key gives an invalid variant, which lands here as empty just like a value of another
// kind. A number is not turned into text.
std::optional<QString> textOf(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return v.toString();
    return std::nullopt;
}

std::optional<int> numberOf(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool: {
        // The range is checked as a double, which holds each int exactly, before narrowing. So
        // 3000000000 gives an empty field instead of a wrapped negative number, and NaN or
        // infinity is refused too.
        const double d = v.toDouble();
        if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return std::nullopt;
        return int(v.toLongLong());
    }
    // Digits stored as text are not parsed: "80" gives an empty number.
    default:
        return std::nullopt;
    }
}

// A channel count read from a file is brought into the range the device form
// allows: a huge count would make every save write a file too large to read back.
std::optional<int> channelCountOf(std::optional<int> v) {
    // An empty count stays empty; otherwise 0 becomes 1 and 500 becomes 32.
    if (v) v = std::clamp(*v, RMPDeviceItem::kMinChannels, RMPDeviceItem::kMaxChannels);
    return v;
}

void put(QVariantMap& m, const char* key, const std::optional<QString>& v) {
    if (v) m.insert(key, *v);
}

void put(QVariantMap& m, const char* key, const std::optional<int>& v) {
    if (v) m.insert(key, *v);
}

QString shown(const std::optional<QString>& v) { return v ? *v : QStringLiteral("(null)"); }

QString shown(const std::optional<int>& v) { return v ? QString::number(*v) : QStringLiteral("(null)"); }

// Calls f with the field of that name; false for an unknown name.
template <class Item, class F>
bool forField(const QString& key, F&& f, Item& d) {
    // Item is deduced as const or non-const, so this one list serves both reading and writing. f
    // has to accept text and number fields alike, and a field missing from this list can't be
    // reached by name.
    if (key == "name") return f(d.name);
    if (key == "note") return f(d.note);
    if (key == "address") return f(d.address);
    if (key == "port") return f(d.port);
    if (key == "user") return f(d.user);
    if (key == "password") return f(d.password);
    if (key == "numChannel") return f(d.numChannel);
    if (key == "streamType") return f(d.streamType);
    if (key == "settingPort") return f(d.settingPort);
    if (key == "index") return f(d.index);
    return false;
}

}  // namespace

RMPDeviceItem RMPDeviceItem::fromDictionary(const QVariantMap& d) {
    RMPDeviceItem item;
    item.name = textOf(d.value(key::kName));
    item.address = textOf(d.value(key::kAddress));
    item.port = numberOf(d.value(key::kPort));
    item.user = textOf(d.value(key::kUserName));
    item.password = textOf(d.value(key::kPassword));
    item.streamType = numberOf(d.value(key::kStreamType));
    item.numChannel = channelCountOf(numberOf(d.value(key::kMaxChannelNumber)));
    // Unlike the other fields this one is never empty afterwards, so a device read from a
    // dictionary without a setting port writes one of 0 back.
    item.settingPort = numberOf(d.value(key::kSettingPort)).value_or(0);
    return item;
}

// Note and index are not written, so they don't survive a trip through this form.
QVariantMap RMPDeviceItem::deviceInformation() const {
    QVariantMap m;
    put(m, key::kName, name);
    put(m, key::kAddress, address);
    put(m, key::kPort, port);
    put(m, key::kUserName, user);
    put(m, key::kPassword, password);
    put(m, key::kMaxChannelNumber, numChannel);
    put(m, key::kStreamType, streamType);
    put(m, key::kSettingPort, settingPort);
    return m;
}

// Nothing is checked here: a device without address or port gives an endpoint with "" and 0.
DeviceEndpoint RMPDeviceItem::endpoint(int channel, int playerType) const {
    DeviceEndpoint e;
    e.address = address.value_or(QString()).toStdString();
    e.port = port.value_or(0);
    e.user = user.value_or(QString()).toStdString();
    e.password = password.value_or(QString()).toStdString();
    e.channel = channel;
    e.streamType = streamType.value_or(0);
    e.settingPort = settingPort.value_or(0);
    e.playerType = playerType;
    return e;
}

DeviceEndpoint RMPDeviceItem::endpointOf(const QVariantMap& device, int playerType) {
    // The channel is read with toInt, which is looser than numberOf: the text "3" counts as 3
    // here.
    return fromDictionary(device).endpoint(device.value(key::kChannelNumber).toInt(), playerType);
}

bool RMPDeviceItem::isEqualTo(const RMPDeviceItem& other) const {
    return name.value_or(QString()) == other.name.value_or(QString()) &&
           address.value_or(QString()) == other.address.value_or(QString()) &&
           port.value_or(0) == other.port.value_or(0);
}

QString RMPDeviceItem::description() const {
    // All texts go in with a single arg call, so a device name that contains "%2" is not taken for
    // a placeholder.
    return QString("name = %1, address = %2, port = %3, user = %4, password = %5, note = %6,numChannel = %7,"
                   "streamType = %8,settingPort = %9")
        .arg(shown(name), shown(address), shown(port), shown(user),
             password ? QStringLiteral("********") : QStringLiteral("(null)"), shown(note), shown(numChannel),
             shown(streamType), shown(settingPort));
}

// An empty field and an unknown name both leave the result invalid, so a caller can't tell them
// apart.
QVariant RMPDeviceItem::valueForKey(const QString& key) const {
    QVariant out;
    auto read = [&out](const auto& field) {
        if (field) out = QVariant::fromValue(*field);
        return true;
    };
    forField(key, read, *this);
    return out;
}

// True means the name is known, not that a value was stored: setting "port" to the text "80"
// empties the port and still returns true. An invalid value clears the field.
bool RMPDeviceItem::setValueForKey(const QString& key, const QVariant& value) {
    auto write = [&value](auto& field) {
        using T = typename std::decay_t<decltype(field)>::value_type;
        if (!value.isValid()) {
            field.reset();
            return true;
        }
        if constexpr (std::is_same_v<T, QString>)
            field = textOf(value);
        else
            field = numberOf(value);
        return true;
    };
    return forField(key, write, *this);
}

QVariantMap RMPDeviceItem::archiveValues() const {
    QVariantMap m;
    // The index is left out of the archive, and fromArchiveValues skips it as well if a map holds
    // one.
    for (const char* key :
         {"name", "note", "address", "port", "user", "password", "numChannel", "streamType", "settingPort"}) {
        const QVariant v = valueForKey(key);
        if (v.isValid()) m.insert(key, v);
    }
    return m;
}

RMPDeviceItem RMPDeviceItem::fromArchiveValues(const QVariantMap& values) {
    RMPDeviceItem item;
    for (auto it = values.begin(); it != values.end(); ++it)
        if (it.key() != "index") item.setValueForKey(it.key(), it.value());
    // setValueForKey stores a count as it comes, so the clamp has to follow the loop.
    item.numChannel = channelCountOf(item.numChannel);
    return item;
}

ChannelItem ChannelItem::fromDictionary(const QVariantMap& d) {
    ChannelItem c;
    c.channelName = textOf(d.value(key::kCamName));
    c.channelNumber = numberOf(d.value(key::kCamNumber));
    return c;
}

QVariantMap ChannelItem::channelInformation() const {
    QVariantMap m;
    put(m, key::kCamName, channelName);
    put(m, key::kCamNumber, channelNumber);
    return m;
}

QString ChannelItem::description() const {
    // An item with neither field reads "0:(null)".
    return QString("%1:%2").arg(channelNumber.value_or(0)).arg(shown(channelName));
}
