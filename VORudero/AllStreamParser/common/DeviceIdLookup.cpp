#include "VORudero/AllStreamParser/common/DeviceIdLookup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "base/Log.h"
#include "base/SysLayer.h"
#include "base/SysLimits.h"

namespace vor {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Gathers reply bytes until the fields that are read are there, the server closes
// or the receive limit passes. The number of bytes, or -1 on a receive error.
int gatherReply(int fd, uint8_t* buf, size_t cap, const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(Limits().recvMs.load());
    size_t fill = 0;
    while (fill < kLookupReplyFields && !(cancel && cancel->load())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = SysWaitReadable(fd, static_cast<int>(std::min<long long>(left, 50)));
        if (ready < 0) return fill > 0 ? static_cast<int>(fill) : -1;
        if (ready == 0) continue;
        const int n = SysRecv(fd, buf + fill, static_cast<int>(cap - fill), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return fill > 0 ? static_cast<int>(fill) : -1;
        }
        fill += static_cast<size_t>(n);
    }
    return static_cast<int>(fill);
}

}  // namespace

std::array<uint8_t, kLookupRequestSize> BuildDeviceIdRequest(std::string_view deviceId) {
    std::array<uint8_t, kLookupRequestSize> r{};
    r[0] = static_cast<uint8_t>(kLookupRequestType);
    const size_t n = std::min(deviceId.size(), kLookupMaxId);
    std::memcpy(r.data() + 4, deviceId.data(), n);
    r[204] = 'p';
    r[205] = 'c';
    return r;
}

DeviceIdReply ReadDeviceIdReply(std::span<const uint8_t> reply) {
    uint8_t b[kLookupReplyFields] = {};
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
    if (SysConnectServerCancel(fd, options.host.c_str(), options.port, options.cancel) != 0) {
        // The failed connect has closed the socket.
        if (caller) caller->SetStatus(options.unreachableStatus);
        return -1;
    }
    if (SysSend(fd, request.data(), static_cast<int>(request.size())) <= 0) {
        SysCloseSocket(fd);
        return 0;
    }
    uint8_t buf[kLookupRequestSize] = {};
    const int n = gatherReply(fd, buf, sizeof buf, options.cancel);
    SysCloseSocket(fd);
    if (n <= 0) return 0;
    const DeviceIdReply reply = ReadDeviceIdReply({buf, static_cast<size_t>(n)});
    if (reply.type != kLookupFoundType) {
        VOR_LOG_INFO("device-id lookup: device not found (reply type %u)", reply.type);
        if (caller) caller->SetStatus(options.notFoundStatus);
        return 0;
    }
    if (resolvedAddress) std::memcpy(resolvedAddress, reply.address.data(), reply.address.size());
    if (resolvedPort) *resolvedPort = reply.port;
    VOR_LOG_DEBUG("device-id lookup: found at %s:%d", reply.address.c_str(), reply.port);
    return 1;
}

}  // namespace vor
