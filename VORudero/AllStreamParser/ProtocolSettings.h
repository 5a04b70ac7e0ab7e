#pragma once
// Settings the protocol classes read: service hosts and ports that the device
// makers' clients had built in. The application fills them from its stored
// settings at start-up; an empty host makes the feature fail cleanly.
#include <string>

namespace vor {

// Keys and their defaults.
inline constexpr const char* kDvripLookupHost = "DvripSerialLookupHost";  // default: empty
inline constexpr const char* kDvripLookupPort = "DvripSerialLookupPort";  // default: "15000"

std::string ProtocolSetting(const std::string& key);
int ProtocolSettingInt(const std::string& key, int fallback);
void SetProtocolSetting(const std::string& key, const std::string& value);

}  // namespace vor
