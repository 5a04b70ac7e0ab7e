// P2P wire codec rates: the 352-byte connect message and a full 1400-byte data
// message built and read back, and a fragmented message of 2601 and 20800 bytes
// cut into pieces and reassembled. The reference for the fragments is copying
// the same bytes twice (into the pieces and out again), in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "p2p/NatFragments.h"
#include "p2p/NatWire.h"

namespace {

using namespace p2p;

// Times building and reading together, so the rate is for the pair. The message is filled once,
// outside the timed loop.
void ConnectBuildRead(benchmark::State& state) {
    ConnectMsg m;
    m.msgid = 7;
    std::strcpy(m.src, "0123456789abcdef");
    std::strcpy(m.dest, "fedcba9876543210");
    std::strcpy(m.ip, "203.0.113.7");
    std::strcpy(m.local, "192.168.1.10,10.0.0.2");
    std::strcpy(m.proxy, "198.51.100.9");
    m.proxyPort = 8001;
    vor::ByteBuffer b(kRecvBufferSize);
    ConnectMsg back;
    for (auto _ : state) {
        b.clear();
        BuildConnect(m, b);
        ReadConnect(b.view(), &back);
        // Keeps the compiler from dropping a read whose result is not otherwise used.
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
    // Each iteration counts the message size once, although the bytes are both written and read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kConnectSize));
}
BENCHMARK(ConnectBuildRead);

void DataBuildRead(benchmark::State& state) {
    std::vector<uint8_t> payload(kDataMax, 0x5a);
    // One buffer serves every iteration, so its construction is not timed; clear empties it before
    // each build.
    vor::ByteBuffer b(kRecvBufferSize);
    DataMsg back{};
    for (auto _ : state) {
        b.clear();
        BuildData(0, payload.data(), payload.size(), b);
        ReadData(b.view(), &back);
        benchmark::DoNotOptimize(back.data.data());
    }
    // Counts payload bytes only, not the header around them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataMax));
}
BENCHMARK(DataBuildRead);

// Each piece is parsed from its wire form before the assembler gets it. Both states live across
// iterations, so the assembler must take the same message again and again, with the same arguments
// to Prepare.
void FragmentRoundTrip(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> msg(len, 0x33);
    auto send = std::make_unique<FragSendState>();
    auto recv = std::make_unique<FragAssembler>();
    size_t done = 0;
    for (auto _ : state) {
        send->Prepare(0, 0, msg.data(), len);
        for (size_t i = 0; i < send->count(); ++i) {
            PieceMsg p{};
            ReadPiece(send->piece(i), &p);
            done += recv->Accept(p).completed;
        }
    }
    // One completion is expected per iteration; any other total reports an error, as the rate
    // would then describe work that was not done.
    if (static_cast<int64_t>(done) != state.iterations()) state.SkipWithError("a message was not reassembled");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(FragmentRoundTrip)->Arg(2601)->Arg(20800);

void CopyTwiceReference(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> msg(len, 0x33), pieces(len), out(len);
    for (auto _ : state) {
        std::memcpy(pieces.data(), msg.data(), len);
        // A compiler barrier, meant to keep the two copies from being merged or removed.
        benchmark::ClobberMemory();
        std::memcpy(out.data(), pieces.data(), len);
        benchmark::ClobberMemory();
    }
    // Counts len once for two copies, as FragmentRoundTrip does for its round trip, so the two
    // rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(CopyTwiceReference)->Arg(2601)->Arg(20800);

}  // namespace

// Written out instead of using the library's main so that the report goes to stderr, apart from
// anything printed to stdout.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
