// P2P datagrams through every reader of the wire codec and the fragment
// reassembly: the input is a run of datagrams, each a 2-byte little-endian
// length and its bytes. Whatever arrives, every span a reader gives lies inside
// the datagram, texts stay terminated within their fields, and reassembly never
// writes beyond its 16 pieces (ASan).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "FuzzCheck.h"
#include "p2p/NatFragments.h"
#include "p2p/NatWire.h"

namespace {

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void readAll(std::span<const uint8_t> d, p2p::FragAssembler& assembler, p2p::FragSendState& sender) {
    using namespace p2p;
    AddrReply a;
    if (ReadAddrReply(d, &a)) VOR_FUZZ_CHECK(strnlen(a.ip, sizeof a.ip) < sizeof a.ip);
    int32_t v;
    ReadHeartbeatReply(d, &v);
    ReadLoginResult(d, &v);
    ConnectMsg c;
    if (ReadConnect(d, &c)) VOR_FUZZ_CHECK(strnlen(c.local, sizeof c.local) < sizeof c.local);
    ConnectResult cr;
    ReadConnectResult(d, &cr);
    char id[kIdSize];
    if (ReadUuid(d, id, sizeof id)) VOR_FUZZ_CHECK(strnlen(id, sizeof id) < sizeof id);
    AttachReply ar;
    if (ReadAttachReply(d, &ar)) {
        VOR_FUZZ_CHECK(inside(ar.data, d));
        VOR_FUZZ_CHECK(ar.n <= 0 ? ar.data.empty() : ar.data.size() <= static_cast<size_t>(ar.n));
    }
    Handshake h;
    ReadHandshake(d, &h);
    DataMsg dm;
    if (ReadData(d, &dm)) VOR_FUZZ_CHECK(inside(dm.data, d) && dm.data.size() <= kDataMax);
    LoginMsg l;
    if (ReadLogin(d, &l)) VOR_FUZZ_CHECK(strnlen(l.passwd, sizeof l.passwd) < sizeof l.passwd);
    ProxyRegister g;
    ReadProxyRegister(d, &g);
    PieceAck ack;
    if (ReadPieceAck(d, &ack)) {
        uint8_t missing[kPieceMaxCount];
        const int n = sender.OnAck(ack, missing);
        VOR_FUZZ_CHECK(n <= static_cast<int>(sender.count()));
        for (int i = 0; i < n; ++i) VOR_FUZZ_CHECK(!sender.piece(missing[i]).empty());
    }
    PieceMsg p;
    if (ReadPiece(d, &p)) {
        VOR_FUZZ_CHECK(inside(p.data, d));
        const FragAssembler::Outcome o = assembler.Accept(p);
        const PieceAck back = assembler.Ack();
        VOR_FUZZ_CHECK(back.count <= kPieceMaxCount);
        if (o.completed) {
            VOR_FUZZ_CHECK(assembler.message().size() <= kFragmentMax);
            VOR_FUZZ_CHECK(PieceCount(assembler.message().size()) == back.count);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto assembler = std::make_unique<p2p::FragAssembler>();
    static auto sender = std::make_unique<p2p::FragSendState>();
    assembler->Reset();
    static const uint8_t message[p2p::kFragmentMax] = {};
    sender->Prepare(0, 0, message, 2601);  // a set of 3 for acknowledgements to name
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at] | data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = size - at;
        // A datagram of its own, so ASan sees a read past its end.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(copy.get(), data + at, n);
        readAll({copy.get(), n}, *assembler, *sender);
        at += n;
    }
    return 0;
}
