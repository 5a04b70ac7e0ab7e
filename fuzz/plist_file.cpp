// Property-list bytes (XML or binary) as the configuration files hold them: any
// input reads as a value or as "not a property list", never a crash; a value
// read is written back as XML that reads again to the same XML.
#include <QByteArray>

#include "FuzzCheck.h"
#include "host/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto value = host::propertyListFromData(bytes);
    if (!value) return 0;
    const auto xml = host::propertyListToXml(*value);
    VOR_FUZZ_CHECK(xml.has_value());
    const auto again = host::propertyListFromData(*xml);
    VOR_FUZZ_CHECK(again.has_value());
    const auto xml2 = host::propertyListToXml(*again);
    VOR_FUZZ_CHECK(xml2.has_value());
    VOR_FUZZ_CHECK(*xml2 == *xml);
    return 0;
}
