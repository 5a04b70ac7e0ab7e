// Transaction client: reassembly and dispatch throughput beside a plain copy of
// the same bytes, and request/reply round trips against the fake platform
// beside a minimal blocking client doing the same exchange with the same server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SMP_COM_TRANS.h"
#include "tests/fakes/PlatformFake.h"
#include "tests/kit/Bytes.h"

namespace {

using fakes::PlatformFake;
using fakes::PlatformReply;

// About 4 MiB of pushed messages of 40 to 4040 bytes.
const kit::Bytes& PushStream() {
    static const kit::Bytes s = [] {
        kit::Bytes out;
        uint32_t x = 12345;
        // Stops after the message that reaches 4 MiB, so the stream ends on a whole message and
        // can be up to 4,039 bytes longer.
        while (out.size() < (4u << 20)) {
            // The fixed seed gives the same stream on every run, with x wrapping modulo 2^32. The
            // first step gives x = 3554416254: its top four bits (13) make 0x4000D, and (x >> 8) %
            // 4001 makes a body of 968 bytes, 1,008 with the 40-byte header.
            x = x * 1103515245u + 12345u;
            const kit::Bytes m = PlatformFake::Message(0x40000 + (x >> 28), 0, 0, 0, 0, kit::Bytes((x >> 8) % 4001, 0x5A));
            out.insert(out.end(), m.begin(), m.end());
        }
        return out;
    }();
    return s;
}

int CountMessage(void* user, const char*, int) {
    ++*static_cast<size_t*>(user);
    return 0;
}

void TransReassembly(benchmark::State& state) {
    const kit::Bytes& s = PushStream();
    size_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass gets a new client, made and stopped outside the timing. The message count is
        // not reset between passes, so the counter below divides it by their number.
        PLQ_H_SMP_COM_TRANS_CLIENT c = plq::trans::MakeDetached(&CountMessage, &messages);
        state.ResumeTiming();
        for (size_t at = 0; at < s.size(); at += plq::trans::kRecvChunk)
            plq::trans::FeedDetached(c, s.data() + at, std::min(plq::trans::kRecvChunk, s.size() - at));
        state.PauseTiming();
        PLQ_F_SMP_COM_TRANS_StopClient(c);
        state.ResumeTiming();
    }
    state.counters["msgs/pass"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(TransReassembly)->Unit(benchmark::kMillisecond);

void CopyPushStream(benchmark::State& state) {
    const kit::Bytes& s = PushStream();
    std::vector<uint8_t> dst(s.size());
    for (auto _ : state) {
        // The piece size is written out here, so a change to kRecvChunk does not carry over to
        // this copy.
        for (size_t at = 0; at < s.size(); at += 4096)
            std::memcpy(dst.data() + at, s.data() + at, std::min<size_t>(4096, s.size() - at));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(CopyPushStream)->Unit(benchmark::kMillisecond);

PlatformFake& EchoFake() {
    static PlatformFake fake;
    // The benchmark library may call a function several times to settle its iteration count, and
    // two benchmarks share this fake; the static registers the handler just once.
    static const bool once = [] {
        fake.registerHandler(0x30105, [](const fakes::PlatformRequest& q) { return PlatformReply::Ok(q.body); });
        return true;
    }();
    (void)once;
    return fake;
}

// One call per iteration through the client library.
void TransRoundTrip(benchmark::State& state) {
    PlatformFake& fake = EchoFake();
    PLQ_H_SMP_COM_TRANS_CLIENT c = PLQ_F_SMP_COM_TRANS_StartClient("127.0.0.1", fake.port(), nullptr, nullptr, 2000);
    const char body[12] = "twelve byte";
    // Buffer and capacity start empty and go to each call by address, so their values carry over
    // between iterations. The buffer is released once after the loop, which the error break also
    // reaches.
    char* buf = nullptr;
    int cap = 0, len = 0, result = 0;
    for (auto _ : state) {
        if (PLQ_F_SMP_COM_TRANS_CallRemoteProcess(c, 0x30105, body, 12, &result, &buf, &cap, &len, 2000) != 0) {
            state.SkipWithError("call failed");
            break;
        }
    }
    PLQ_F_SMP_COM_TRANS_FreeBuf(buf);
    PLQ_F_SMP_COM_TRANS_StopClient(c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Wall time, because the calling thread's CPU time would leave out its wait for the reply.
BENCHMARK(TransRoundTrip)->UseRealTime();

// The same 52-byte request and 52-byte reply on a blocking socket, no threads.
void RawRoundTrip(benchmark::State& state) {
    PlatformFake& fake = EchoFake();
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(fake.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int one = 1;
    // Without this, Nagle's algorithm could hold back small writes and lengthen the round trip.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t seq = 0;
    uint8_t reply[52];
    for (auto _ : state) {
        const kit::Bytes req = PlatformFake::Message(0x30105, 0, 0x80000000u | seq, seq, 0, kit::ToBytes("twelve byte!"));
        ++seq;
        // MSG_NOSIGNAL makes a send on a broken connection return an error instead of raising
        // SIGPIPE, which by default ends the process.
        if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
        size_t got = 0;
        // TCP may deliver the 52 bytes in parts, say 40 and then 12. A close or an error leaves
        // only this inner loop; the length check after it then ends the run.
        while (got < sizeof reply) {
            const ssize_t n = recv(s, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != sizeof reply) {
            state.SkipWithError("short reply");
            break;
        }
    }
    close(s);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(RawRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    PLQ_F_LOG_SetConsolePrint(0);
    PLQ_F_LOG_SetLogDir("/tmp/plq-trans-bench-log");
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    // A reporter passed in here takes the place of the one --benchmark_format would choose; this
    // one writes to stderr.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
