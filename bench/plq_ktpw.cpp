// KTPW camera media path without sockets: a pushed media message read, its
// payload appended to a frame list, taken out and released, by payload size.
// The reference copies the same payload into a fresh block and frees it, which
// is the least the path must do, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "plq/PLQ_VPI_KTPW_MSG.h"
#include "plq/PLQ_VPI_TOOLS.h"

namespace {

namespace ktpw = plq::ktpw;

std::vector<uint8_t> MediaMessage(size_t payload) {
    std::vector<uint8_t> m(ktpw::kMediaPayloadAt + payload, 0x5a);
    const uint32_t id = ktpw::kMsgMediaData;
    for (int i = 0; i < 4; ++i) m[ktpw::kMsgIdAt + i] = static_cast<uint8_t>(id >> (8 * i));
    return m;
}

void KtpwMediaThroughList(benchmark::State& state) {
    const auto msg = MediaMessage(static_cast<size_t>(state.range(0)));
    PLQ_S_VPI_TOOLS_MFL_FRAMELIST* list = PLQ_F_VPI_TOOLS_MFL_CreateFrameList(1024);
    for (auto _ : state) {
        const ktpw::Pushed p = ktpw::ReadPushed(ktpw::Bytes(msg.data(), msg.size()));
        PLQ_F_VPI_TOOLS_MFL_AddFrameData(list, &p.head, p.payload, static_cast<int>(p.payloadLen));
        PLQ_S_VPI_FRAME* f = PLQ_F_VPI_TOOLS_MFL_GetFrame(list, 0);
        benchmark::DoNotOptimize(f->pData);
        PLQ_F_VPI_TOOLS_MFL_FreeFrame(f);
    }
    PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(list);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(KtpwMediaThroughList)->Arg(1024)->Arg(16384)->Arg(131072);

void ReferenceCopyPayload(benchmark::State& state) {
    const auto msg = MediaMessage(static_cast<size_t>(state.range(0)));
    const size_t n = msg.size() - ktpw::kMediaPayloadAt;
    for (auto _ : state) {
        char* block = static_cast<char*>(std::malloc(n));
        std::memcpy(block, msg.data() + ktpw::kMediaPayloadAt, n);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(ReferenceCopyPayload)->Arg(1024)->Arg(16384)->Arg(131072);

}  // namespace

BENCHMARK_MAIN();
