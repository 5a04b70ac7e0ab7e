// Reliable-UDP datagrams from a peer through the receiver, and acknowledgements
// through the sender: the input is a run of datagrams (2-byte little-endian
// length and bytes), each given to the receiver and, when it is an
// acknowledgement, to the sender. Frames never exceed the frame buffer, every
// acknowledgement is 12 bytes, the slots stay within their 128, and nothing reads
// or writes out of bounds (ASan).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "p2p/UdpSafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vor::SetLogLevel(vor::LogLevel::Error);
    auto r = std::make_unique<p2p::UdpSafeRecvHelper>();
    auto s = std::make_unique<p2p::CUdpSafeSendHelper>();
    uint32_t now = 0;
    s->SetClock([&] { return now; });
    static const uint8_t message[20000] = {};
    s->InputData(message, sizeof message, 1, 1);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at] | data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = size - at;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(copy.get(), data + at, n);
        at += n;
        const int got = r->InputData(copy.get(), static_cast<int>(n));
        VOR_FUZZ_CHECK(got == 1 || got == -1);
        uint32_t seq;
        if (got < 0 && p2p::IsSliceAck(copy.get(), n, &seq)) s->OnRecvAck(static_cast<int>(seq), 1);
        int len = 0;
        while (const uint8_t* f = r->GetFrame(&len)) {
            VOR_FUZZ_CHECK(len >= 0 && len <= p2p::UdpSafeRecvHelper::kFrameMax);
            volatile uint8_t last = len ? f[len - 1] : 0;
            (void)last;
        }
        VOR_FUZZ_CHECK(len >= -1);
        while (r->GetAck(&len)) VOR_FUZZ_CHECK(len == 12);
        VOR_FUZZ_CHECK(r->slotsUsed() <= p2p::UdpSafeRecvHelper::kSlots);
        now += 97;  // each datagram a little later: some slices fall due again
        for (int k = 0; k < 64 && s->GetSendSlice(&len); ++k) VOR_FUZZ_CHECK(len >= 12 && len <= 1280);
        s->InputData(message, static_cast<int>(n % 3000), 1, 1);
    }
    return 0;
}
