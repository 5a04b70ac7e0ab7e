// Platform client API reply readers on arbitrary reply bodies: the first byte
// picks the reader (login, device list, node information), the rest is the body.
// Every node and text read stays inside the body and its record, terminated.
#include "FuzzCheck.h"
#include "plq/PLQ_MPI_MON_CLT.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0];
    // An exact-size copy, so a read past the body is seen by the sanitizers.
    std::vector<uint8_t> body(data + 1, data + size);
    const uint8_t* p = body.empty() ? nullptr : body.data();
    const size_t n = body.size();
    switch (which % 3) {
        case 0: {
            uint32_t id = 0;
            const bool ok = plq::mon::ReadLoginReply(p, n, &id);
            VOR_FUZZ_CHECK(ok == (n >= 196));
            break;
        }
        case 1: {
            std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes;
            int32_t count = 0;
            const bool ok = plq::mon::ReadDevListReply(p, n, &nodes, &count);
            VOR_FUZZ_CHECK(ok == (n >= 12));
            const size_t held = n >= 12 ? (n - 12) / 92 : 0;
            VOR_FUZZ_CHECK(nodes.size() <= held);
            VOR_FUZZ_CHECK(count > 0 || nodes.empty());
            if (count > 0) VOR_FUZZ_CHECK(nodes.size() == (held < size_t(count) ? held : size_t(count)));
            for (size_t i = 0; i < nodes.size(); ++i) {
                const auto& node = nodes[i];
                VOR_FUZZ_CHECK(std::memchr(node.szNodeName, 0, sizeof node.szNodeName) != nullptr);
                VOR_FUZZ_CHECK(std::memchr(node.szDevId, 0, sizeof node.szDevId) != nullptr);
                VOR_FUZZ_CHECK(node.byPad == 0);
                VOR_FUZZ_CHECK(std::memcmp(&node.dwNodeId, p + 12 + i * 92, 4) == 0);
            }
            break;
        }
        default: {
            PLQ_S_MPI_MON_DEV_INFO info;
            std::memset(&info, 0x5A, sizeof info);
            plq::mon::ReadDevNodeInfoReply(p, n, &info);
            VOR_FUZZ_CHECK(std::memchr(info.szText1, 0, sizeof info.szText1) != nullptr);
            VOR_FUZZ_CHECK(std::memchr(info.szText2, 0, sizeof info.szText2) != nullptr);
            // The last value lies at 1608..1611: what the body does not reach reads 0.
            if (n <= 1608) VOR_FUZZ_CHECK(info.dwValues[6] == 0);
            break;
        }
    }
    return 0;
}
