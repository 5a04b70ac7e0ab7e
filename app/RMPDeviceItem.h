#pragma once
// One device of the user's list and one channel of it. Every field may be
// empty. The device dictionary (deviceInformation) is what pages hand to a
// player or post in a notification:
//   "kName", "kAddress", "kUserName", "kPassword"   text
//   "kPort", "kMaxChannelNumber", "kStreamType", "kSettingPort"   integer
//   "kChannelNumber"   integer, added by a page that works on one channel
// A field without a value is left out.
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "VORudero/DeviceEndpoint.h"

class RMPDeviceItem {
public:
    // Channel counts the device form allows; counts read back are clamped to them.
    static constexpr int kMinChannels = 1;
    static constexpr int kMaxChannels = 32;

    RMPDeviceItem() = default;
    // From a device dictionary or a file entry: a missing key, or a value of the
    // wrong kind, leaves the field empty. The setting port is read back ("kSettingPort"),
    // 0 when missing; note and index stay empty. A channel count is clamped to
    // kMinChannels..kMaxChannels.
    static RMPDeviceItem fromDictionary(const QVariantMap& dictionary);

    std::optional<QString> name;
    std::optional<QString> note;
    std::optional<QString> address;
    std::optional<int> port;
    std::optional<QString> user;
    std::optional<QString> password;
    std::optional<int> numChannel;
    std::optional<int> streamType;  // 0 main stream, 1 sub stream
    std::optional<int> settingPort;
    std::optional<int> index;

    // A new dictionary on every call.
    QVariantMap deviceInformation() const;

    // What a player of that type needs to play one channel of this device.
    DeviceEndpoint endpoint(int channel, int playerType) const;
    // The same from a device dictionary, with its "kChannelNumber" (0 when absent).
    static DeviceEndpoint endpointOf(const QVariantMap& device, int playerType);

    // Equal when name, address and port are equal (user, password, channels and
    // stream take no part). An empty text compares as "", an empty number as 0.
    bool isEqualTo(const RMPDeviceItem& other) const;

    // The fields in order, the password masked.
    QString description() const;

    // Field access by name ("name", "note", "address", "port", "user",
    // "password", "numChannel", "streamType", "settingPort", "index"); an
    // unknown name reads as an invalid value and is not written.
    QVariant valueForKey(const QString& key) const;
    bool setValueForKey(const QString& key, const QVariant& value);

    // The archived form: the fields under their names, empty ones left out
    // (the channel count clamped on the way back, as from a file).
    QVariantMap archiveValues() const;
    static RMPDeviceItem fromArchiveValues(const QVariantMap& values);
};

class ChannelItem {
public:
    ChannelItem() = default;
    ChannelItem(QString name, int number) : channelName(std::move(name)), channelNumber(number) {}
    // From a file entry: name from "kCamName", number from "kCamNumber".
    static ChannelItem fromDictionary(const QVariantMap& dictionary);

    std::optional<QString> channelName;
    std::optional<int> channelNumber;  // counted from 0

    // {"kCamName": name, "kCamNumber": number}, an empty field left out.
    QVariantMap channelInformation() const;
    QString description() const;
};
