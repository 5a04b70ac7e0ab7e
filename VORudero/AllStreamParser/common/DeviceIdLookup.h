#pragma once
// Device-ID lookup on a registration server: one fixed 600-byte request over TCP
// and one reply with the device's current address and port. The codec is pure;
// LookupDeviceId runs the exchange for any protocol class, which chooses the
// statuses it reports.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class IUSParser;

// Status set when the registration server does not know the device ID (no text).
constexpr int Statue_DEVICE_NOT_FOUND = -17;

namespace vor {

class SessionHost;
class StopSignal;

constexpr size_t kLookupRequestSize = 600;
constexpr size_t kLookupRecordSize = 232;
constexpr size_t kLookupIdField = 200;
constexpr size_t kLookupMaxId = kLookupIdField - 1;  // the field keeps a terminating zero
constexpr uint32_t kLookupRequestType = 101;
constexpr uint32_t kLookupFoundType = 107;
constexpr int kLookupDefaultPort = 10088;
constexpr size_t kLookupReplyFields = 228;  // reply bytes that are read
constexpr size_t kLookupAddressField = 220;
constexpr size_t kResolvedAddressSize = 256;

// The whole request for a device ID of at most kLookupMaxId characters (longer
// texts are cut; callers refuse them first).
std::array<uint8_t, kLookupRequestSize> BuildDeviceIdRequest(std::string_view deviceId);

struct DeviceIdReply {
    uint32_t type = 0;
    std::string address;  // up to the first zero, at most the 220 bytes of the field
    int port = 0;         // 0 when the reply's port is not a TCP port
};
// Bytes past the end of a short reply read as 0.
DeviceIdReply ReadDeviceIdReply(std::span<const uint8_t> reply);

struct DeviceIdLookupOptions {
    std::string host;  // empty: no server configured, the lookup fails as unreachable
    int port = kLookupDefaultPort;
    int unreachableStatus = 3;   // set when the server cannot be reached
    int notFoundStatus = Statue_DEVICE_NOT_FOUND;  // set when the reply is not "found"
    const StopSignal* stop = nullptr;  // cuts the connect and the wait short
    // The session the lookup belongs to: the server's name is looked up once for
    // it. None: looked up for this lookup alone.
    SessionHost* session = nullptr;
};

// 1 found (address and port set), 0 no send, no reply, not found or an ID that is
// too long, -1 no socket or the server unreachable. The resolved address (256 bytes)
// is cleared and the port set to 0 first.
int LookupDeviceId(IUSParser* caller, const char* deviceId, char* resolvedAddress, int* resolvedPort,
                   const DeviceIdLookupOptions& options);

}  // namespace vor
