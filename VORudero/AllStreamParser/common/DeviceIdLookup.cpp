/*
 * Asks a registration server over TCP where a device can be reached and turns the reply into an
 * address and port. LookupDeviceId clears the outputs, refuses an ID that is too long, connects,
 * sends, gathers the reply and closes the socket before it reads the bytes. The request builder
 * and the reply reader touch no socket and hold the field offsets between them. The caller's
 * status is set for a refused ID, a missing server, a failed connect and a reply that is not
 * "found", but not when creating the socket, sending or receiving fails.
 */
#include "VORudero/AllStreamParser/common/DeviceIdLookup.h"

#include <algorithm>
#include <cstring>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "base/ByteBuffer.h"
#include "base/Log.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"

namespace vor {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Gathers reply bytes until the fields that are read are there, the server closes,
// the receive limit passes or a stop comes. The number of bytes, or -1 on a
// receive error before any byte.
int gatherReply(int fd, ByteBuffer& reply, const StopSignal& stop) {
    const ReadResult r =
        ReadUntil(fd, reply, RecvDeadline(), stop, [&] { return reply.size() >= kLookupReplyFields; });
    // An error after some bytes still counts as a reply; ReadDeviceIdReply() reads the part that
    // did not come as zeros.
    if (r == ReadResult::Error && reply.empty()) return -1;
    return static_cast<int>(reply.size());
}

}  // namespace

std::array<uint8_t, kLookupRequestSize> BuildDeviceIdRequest(std::string_view deviceId) {
    std::array<uint8_t, kLookupRequestSize> r{};
    r[0] = static_cast<uint8_t>(kLookupRequestType);
    // Cutting at 199 keeps byte 203 zero, so the ID that starts at byte 4 ends in a zero before
    // the letters at 204.
    const size_t n = std::min(deviceId.size(), kLookupMaxId);
    std::memcpy(r.data() + 4, deviceId.data(), n);
    r[204] = 'p';
    r[205] = 'c';
    return r;
}

DeviceIdReply ReadDeviceIdReply(std::span<const uint8_t> reply) {
    uint8_t b[kLookupReplyFields] = {};
    // Copying into a zeroed array lets the fixed offsets below be read whatever the length: a
    // reply of 100 bytes gives port 0.
    std::memcpy(b, reply.data(), std::min(reply.size(), sizeof b));
    DeviceIdReply r;
    r.type = le32(b);
    const char* text = reinterpret_cast<const char*>(b + 4);
    // The field need not hold a zero; keep the text inside it.
    r.address.assign(text, strnlen(text, kLookupAddressField));
    const uint32_t port = le32(b + 224);
    r.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
    return r;
}

int LookupDeviceId(IUSParser* caller, const char* deviceId, char* resolvedAddress, int* resolvedPort,
                   const DeviceIdLookupOptions& options) {
    if (resolvedAddress) std::memset(resolvedAddress, 0, kResolvedAddressSize);
    if (resolvedPort) *resolvedPort = 0;
    const std::string_view id = deviceId ? deviceId : "";
    if (id.size() > kLookupMaxId) {
        VOR_LOG_WARN("device-id lookup: an ID of %zu characters does not fit the request", id.size());
        if (caller) caller->SetStatus(options.unreachableStatus);
        return 0;
    }
    const auto request = BuildDeviceIdRequest(id);
    const int fd = SysSocketCreate();
    if (fd < 0) return -1;
    if (options.host.empty()) {
        VOR_LOG_WARN("device-id lookup: no registration server configured");
        SysCloseSocket(fd);
        if (caller) caller->SetStatus(options.unreachableStatus);
        return -1;
    }
    static const StopSignal never;  // for a caller without a stop
    const StopSignal& stop = options.stop ? *options.stop : never;
    const int connected = options.session ? options.session->connect(fd, options.host, options.port, stop)
                                          : ConnectServer(fd, options.host.c_str(), options.port, stop);
    if (connected != 0) {
        // The failed connect has closed the socket.
        if (caller) caller->SetStatus(options.unreachableStatus);
        return -1;
    }
    if (SysSend(fd, request.data(), static_cast<int>(request.size())) <= 0) {
        SysCloseSocket(fd);
        return 0;
    }
    ByteBuffer buf(kLookupRequestSize);
    const int n = gatherReply(fd, buf, stop);
    SysCloseSocket(fd);
    // Zero stands for a close, a passed time limit and a stop alike, all before any byte came.
    if (n <= 0) return 0;
    const DeviceIdReply reply = ReadDeviceIdReply(buf.view());
    if (reply.type != kLookupFoundType) {
        VOR_LOG_INFO("device-id lookup: device not found (reply type %u)", reply.type);
        if (caller) caller->SetStatus(options.notFoundStatus);
        return 0;
    }
    // No terminator is copied: the address has at most 220 bytes and the 256-byte buffer was
    // cleared on entry, so a zero follows it.
    if (resolvedAddress) std::memcpy(resolvedAddress, reply.address.data(), reply.address.size());
    if (resolvedPort) *resolvedPort = reply.port;
    VOR_LOG_DEBUG("device-id lookup: found at %s:%d", reply.address.c_str(), reply.port);
    return 1;
}

}  // namespace vor
