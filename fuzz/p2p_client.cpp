// Datagrams through the client's own handlers, as its threads receive them, on
// a client that is not started (its sends go nowhere): the main socket, an
// established record and one still handshaking. Each input datagram is a
// selector byte (low bits: which socket; next bits: from the server, the settled
// peer or a stranger), a 2-byte little-endian length and its bytes. Every
// callback gets data inside what arrived, and nothing reads or writes out of
// bounds (ASan).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "p2p/NatClient.h"

namespace {

sockaddr_in at(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

void checkLength(const uint8_t* d, int n, int limit) {
    VOR_FUZZ_CHECK(n >= 0 && n <= limit);
    VOR_FUZZ_CHECK(n == 0 || d != nullptr);
    volatile uint8_t last = n ? d[n - 1] : 0;  // the whole payload is readable
    (void)last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vor::SetLogLevel(vor::LogLevel::Error);
    const sockaddr_in server = at("127.0.0.9", 8000);
    const sockaddr_in peer = at("127.0.0.5", 4000);
    const sockaddr_in stranger = at("127.0.0.6", 5000);
    auto c = std::make_unique<p2p::NatClientState>();
    p2p::NatCallbacks cb;
    cb.data = [](int, const uint8_t* d, int n) { checkLength(d, n, p2p::kFragmentMax); };
    cb.typedData = [](int, int, const uint8_t* d, int n) { checkLength(d, n, p2p::kDataMax); };
    cb.fragmentedData = [](int, int, int, const uint8_t* d, int n) { checkLength(d, n, p2p::kFragmentMax); };
    cb.loginCheck = [](int, const char* u, const char* p) {
        VOR_FUZZ_CHECK(strlen(u) < 32 && strlen(p) < 36);
        return 1;
    };
    c->SetCallbacksForTest(cb);
    c->SetServerAddressForTest(server);
    c->PrepareRecordForTest(0, "DEV", 7, true, peer);
    c->PrepareRecordForTest(1, "DEV", 7, false, sockaddr_in{});
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t sel = data[pos];
        size_t n = data[pos + 1] | data[pos + 2] << 8;
        pos += 3;
        if (n > size - pos) n = size - pos;
        if (n > p2p::kRecvBufferSize) n = p2p::kRecvBufferSize;  // the receive call cuts longer datagrams
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(copy.get(), data + pos, n);
        const std::span<const uint8_t> d(copy.get(), n);
        const int from = (sel >> 2) % 3;
        const sockaddr_in& src = from == 0 ? server : from == 1 ? peer : stranger;
        switch (sel & 3) {
        case 0: c->HandleMainDatagram(d, src); break;
        case 1: c->HandleConnDatagram(0, d, src); break;
        default: c->HandleConnDatagram(1, d, src); break;
        }
        pos += n;
    }
    return 0;
}
