/*
 * Keeps a process-wide table of text settings, seeded with defaults on first use and guarded by
 * one mutex; readers get copies, so text already read does not change when a later set replaces
 * it.
 */
#include "base/ProtocolSettings.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vor {
namespace {

std::mutex g_mutex;

std::map<std::string, std::string>& values() {
    static std::map<std::string, std::string> v = {
        {kDvripLookupHost, ""},
        {kDvripLookupPort, "15000"},
        {kOwspHttpDdnsDomain, ""},
        {kOwspHttpDdnsHost, ""},
        {kOwspHttpDdnsPort, "80"},
        {kOwspQueryDdnsDomain, ""},
        {kOwspQueryDdnsPort, "6060"},
        {kOwspQueryAnswerRule, ""},
        {kRegistrationHost, ""},
        {kRegistrationPort, "10088"},
        {kKestCommandPort, "5050"},
        {kSdvrLoginSalt, "5344565220d1a83f7c4e9b0265f3a1c8"},
        {kQqzmLoginKey, ""},
        {kBxsRelayHostName, ""},
        {kBxsRegistrationHost, ""},
        {kBxsRegistrationPort, "10088"},
        {kBxsLoginHost, ""},
        {kBxsLoginPort, "6180"},
    };
    return v;
}

}  // namespace

std::string ProtocolSetting(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = values().find(key);
    return it == values().end() ? std::string() : it->second;
}

// Parses its own copy of the text, so the lock is already released by then.
int ProtocolSettingInt(const std::string& key, int fallback) {
    const std::string v = ProtocolSetting(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number: "80x" stops at the x and gives the fallback. Where long has
    // 64 bits, "4294967296" parses but fails the range test.
    return (end && *end == 0 && n >= INT32_MIN && n <= INT32_MAX) ? static_cast<int>(n) : fallback;
}

void SetProtocolSetting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    values()[key] = value;
}

}  // namespace vor
