// The device-serial lookup reply: 16-byte header and XML text, read from an
// allocation of exactly the received size.
#include <cstring>
#include <memory>

#include "DvripFuzz.h"
#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/dvrip/Dvrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dvripfuzz::Quiet();
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    const dvrip::SerialReply r = dvrip::ReadSerialReply(exact.get(), size);
    if (r.result == dvrip::SerialReply::Ok) {
        VOR_FUZZ_CHECK(!r.address.empty() && r.address.size() <= dvrip::kMaxLookupAddress);
        VOR_FUZZ_CHECK(r.port >= 1 && r.port <= 65535);
    }
    return 0;
}
