#pragma once
// Property lists (XML or binary) as Qt values, on libplist.
//
//   plist        Qt value
//   dict         QVariantMap
//   array        QVariantList
//   string       QString
//   integer      qint64 (negative values included)
//   real         double
//   true/false   bool
//   data         QByteArray
//   date         QDateTime (UTC)
//
// Anything else (a null QVariant, other types) is not representable: writing
// fails rather than dropping it silently.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>

namespace host {

// Whether the property-list library may be given these bytes: small enough, and
// (binary) offsets in range, no reference cycles, nesting bounded, no NUL in
// texts. Readers that go to the library directly (keyed archives) check first.
bool propertyListBytesAreSafe(const QByteArray& bytes);
// Reads XML or binary property-list bytes; none when they are not a property list.
std::optional<QVariant> propertyListFromData(const QByteArray& bytes);
// The value as an XML property list (version 1.0); none when it holds a value
// that has no property-list form.
std::optional<QByteArray> propertyListToXml(const QVariant& value);

// Reads a property-list file; none when it is missing, unreadable, too large
// for a configuration file, or not a property list.
std::optional<QVariant> readPropertyListFile(const QString& path);
// Writes value as an XML property list, atomically, with the given modes for
// the file and for its folder when that has to be made.
bool writePropertyListFile(const QString& path, const QVariant& value, mode_t fileMode, mode_t folderMode,
                           QString* error = nullptr);

}  // namespace host
