// Platform client API: reading a device-list reply of 1000 nodes into the
// caller's record list, beside a plain copy of the same nodes into a list of
// 92-byte records (the same allocations, without the field-by-field reads).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "plq/PLQ_MPI_MON_CLT.h"
#include "plq/PLQ_TOOLS.h"
#include "tests/kit/Bytes.h"

namespace {

constexpr int kNodes = 1000;

const kit::Bytes& Reply() {
    // Built once, on the first call, which both benchmarks make before their timed loop.
    static const kit::Bytes r = [] {
        kit::ByteWriter w;
        // A 12-byte header, then per node 12 bytes of integers, two 32-byte texts, four single
        // bytes and 12 more bytes of integers: 12 + 64 + 4 + 12 = 92, so 1000 nodes make 92,012
        // bytes in all.
        w.le32(0).le32(0).le32(kNodes);
        for (uint32_t i = 0; i < kNodes; ++i) {
            w.le32(i + 1).le32(i / 10).le32(i % 3);
            w.fixedText("node name " + std::to_string(i), 32).fixedText("DEV" + std::to_string(i), 32);
            w.u8(1).u8(2).u8(3).u8(0).le32(i).le32(2 * i).le32(3 * i);
        }
        return kit::Bytes(w);
    }();
    return r;
}

void DevListRead(benchmark::State& state) {
    const kit::Bytes& r = Reply();
    std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes;
    for (auto _ : state) {
        plq::mon::ReadDevListReply(r.data(), r.size(), &nodes);
        PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateList();
        for (const auto& n : nodes) PLQ_F_TOOLS_LIST_AddData(list, &n, sizeof n);
        benchmark::DoNotOptimize(PLQ_F_TOOLS_LIST_MoveFirst(list));
        PLQ_F_TOOLS_LIST_DestroyList(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(DevListRead)->Unit(benchmark::kMicrosecond);

void DevListCopy(benchmark::State& state) {
    const kit::Bytes& r = Reply();
    std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes(kNodes);
    for (auto _ : state) {
        // Skips the header and copies 92,000 bytes in one go. The record must be at least 92
        // bytes, or the copy would run past the vector, and exactly 92 for each node to land in
        // its own record.
        std::memcpy(nodes.data(), r.data() + 12, static_cast<size_t>(kNodes) * 92);
        PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateList();
        for (const auto& n : nodes) PLQ_F_TOOLS_LIST_AddData(list, &n, sizeof n);
        benchmark::DoNotOptimize(PLQ_F_TOOLS_LIST_MoveFirst(list));
        PLQ_F_TOOLS_LIST_DestroyList(list);
    }
    // Counts the whole reply, header included, as DevListRead does, so the two rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(DevListCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
