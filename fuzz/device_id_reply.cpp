// A registration server's reply to the device-ID lookup, of any length: the
// address stays within its field and the port is a TCP port or 0.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "VORudero/AllStreamParser/common/DeviceIdLookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vor::DeviceIdReply r = vor::ReadDeviceIdReply({data, size});
    VOR_FUZZ_CHECK(r.address.size() <= vor::kLookupAddressField);
    VOR_FUZZ_CHECK(r.address.find('\0') == std::string::npos);
    VOR_FUZZ_CHECK(r.port >= 0 && r.port <= 65535);
    if (size >= 4) {
        uint32_t type;
        std::memcpy(&type, data, 4);
        VOR_FUZZ_CHECK(r.type == type);
    }
    return 0;
}
