#pragma once
// Settings the protocol classes read: service hosts and ports that the device
// makers' clients had built in. The application fills them from its stored
// settings at start-up; an empty host makes the feature fail cleanly.
#include <string>

namespace vor {

// Keys and their defaults.
inline constexpr const char* kDvripLookupHost = "DvripSerialLookupHost";  // default: empty
inline constexpr const char* kDvripLookupPort = "DvripSerialLookupPort";  // default: "15000"
// OWSP DDNS look-ups: the domain texts that select each service (empty: never
// selected), the HTTP service's web host and port, the query service's port and
// how its answer word is derived (empty: that look-up fails).
inline constexpr const char* kOwspHttpDdnsDomain = "OwspHttpDdnsDomain";    // default: empty
inline constexpr const char* kOwspHttpDdnsHost = "OwspHttpDdnsHost";        // default: empty
inline constexpr const char* kOwspHttpDdnsPort = "OwspHttpDdnsPort";        // default: "80"
inline constexpr const char* kOwspQueryDdnsDomain = "OwspQueryDdnsDomain";  // default: empty
inline constexpr const char* kOwspQueryDdnsPort = "OwspQueryDdnsPort";      // default: "6060"
inline constexpr const char* kOwspQueryAnswerRule = "OwspQueryAnswerRule";  // default: empty
// Registration server of the device-ID lookup (HzZl devices given by ID).
inline constexpr const char* kRegistrationHost = "RegistrationServerHost";  // default: empty
inline constexpr const char* kRegistrationPort = "RegistrationServerPort";  // default: "10088"
// Kest command connection port (live, search and playback).
inline constexpr const char* kKestCommandPort = "KestCommandPort";  // default: "5050"
// SDVR login digest salt: 16 bytes as 32 hex digits (any fixed value the devices share).
// The key text is what stored settings already hold.
inline constexpr const char* kSdvrLoginSalt = "HbLoginSalt";  // default: "5344565220d1a83f7c4e9b0265f3a1c8"
// QQZM login: the two-key triple-DES key as 32 hexadecimal digits (empty: the login fails).
inline constexpr const char* kQqzmLoginKey = "QqzmLoginKey";  // default: empty
// BXS relay service: the host name that selects the device-ID lookup (empty: never
// selected), the registration server of the lookup and the login server.
inline constexpr const char* kBxsRelayHostName = "BxsRelayHostName";                  // default: empty
inline constexpr const char* kBxsRegistrationHost = "BxsRegistrationServerHost";      // default: empty
inline constexpr const char* kBxsRegistrationPort = "BxsRegistrationServerPort";      // default: "10088"
inline constexpr const char* kBxsLoginHost = "BxsLoginServerHost";                    // default: empty
inline constexpr const char* kBxsLoginPort = "BxsLoginServerPort";                    // default: "6180"

std::string ProtocolSetting(const std::string& key);
int ProtocolSettingInt(const std::string& key, int fallback);
void SetProtocolSetting(const std::string& key, const std::string& value);

}  // namespace vor
