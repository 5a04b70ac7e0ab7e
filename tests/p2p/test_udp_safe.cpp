// Reliable UDP: the sender's slices, time-outs, acknowledgements and ring; the
// receiver's ordering, acknowledgements and frames; a seeded soak through a
// lossy channel.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <random>

#include "p2p/UdpSafe.h"
#include "tests/kit/Bytes.h"

namespace {

using kit::Bytes;
using kit::ByteWriter;
using namespace p2p;

Bytes pattern(size_t n, uint8_t seed = 1) { return kit::Ramp(n, seed, 31); }

// The sender reads the time through a callback that captures this, so time stands still until a
// test changes now. Moving a Clocked would leave the callback reading the old object.
struct Clocked {
    uint32_t now = 1000;
    std::unique_ptr<CUdpSafeSendHelper> s = std::make_unique<CUdpSafeSendHelper>();
    Clocked() { s->SetClock([this] { return now; }); }
    // Copies the slice out of the sender; an empty result stands for a null pointer, which is what
    // the draining loops below stop on.
    Bytes next() {
        int len = -1;
        const uint8_t* p = s->GetSendSlice(&len);
        return p ? Bytes(p, p + len) : Bytes{};
    }
};

// A data slice as the wire table has it.
Bytes slice(uint32_t seq, uint8_t flags, const Bytes& payload) {
    // The header is 4 + 4 + 1 + 1 + 2 = 12 bytes, with the sequence number at offset 4. A full
    // payload of 1268 bytes therefore makes a slice of 1280.
    return ByteWriter().text("XMIP").le32(seq).u8(1).u8(flags).zeros(2).bytes(payload);
}

TEST(UdpSafeSender, MessagesBecomeSlices) {
    Clocked c;
    // Starts non-zero so that the check below shows the call itself wrote 0.
    int len = 7;
    EXPECT_EQ(c.s->GetSendSlice(&len), nullptr);
    EXPECT_EQ(len, 0) << "before any input";
    EXPECT_EQ(c.s->GetSendSlice(nullptr), nullptr);
    // 2536 is 2 * 1268, exactly two full slices: the first carries the start flag and the second
    // the end flag, with no empty slice after them.
    const Bytes msg = pattern(2536);
    EXPECT_EQ(c.s->InputData(msg.data(), 2536, 1, 1), 2536);
    EXPECT_EQ(c.next(), slice(0, kSliceData | kSliceStart, Bytes(msg.begin(), msg.begin() + 1268)));
    EXPECT_EQ(c.next(), slice(1, kSliceData | kSliceEnd, Bytes(msg.begin() + 1268, msg.end())));
    EXPECT_TRUE(c.next().empty()) << "nothing new, nothing overdue";
    EXPECT_EQ(c.s->InputData(msg.data(), 0, 1, 1), 0);
    EXPECT_EQ(c.s->InputData(nullptr, 10, 1, 1), -1);
    // With both trailing arguments 0 the slice gets neither the start nor the end flag. Its number
    // is 2, so the empty and the null input before it used up no sequence number.
    EXPECT_EQ(c.s->InputData(msg.data(), 5, 0, 0), 5);
    EXPECT_EQ(c.next(), slice(2, kSliceData, Bytes(msg.begin(), msg.begin() + 5)));
}

TEST(UdpSafeSender, SettingsAreClamped) {
    struct Case {
        int mtu, mtuSet, buf, bufSet;
    };
    // The first two rows ask for values below and above both limits, for example an MTU of 10
    // becomes 50 and 5000 becomes 1280; the third lies inside both ranges and is kept as it is.
    for (const Case& k : std::vector<Case>{{10, 50, 1, 10240}, {5000, 1280, 1000000, 163840}, {600, 600, 20000, 20000}}) {
        CUdpSafeSendHelper s;
        EXPECT_EQ(s.SetMTUSize(k.mtu), 0);
        EXPECT_EQ(s.SetBufSize(k.buf), 0);
        EXPECT_EQ(s.mtuSize(), k.mtuSet);
        EXPECT_EQ(s.bufSize(), k.bufSet);
    }
}

TEST(UdpSafeSender, OverdueSlicesWaitLongerTheFurtherBack) {
    // With the initial averages the k-th unacknowledged slice is due after 500,
    // 700, 900, 1100, 1300 and then 1500 ms.
    const uint32_t due[] = {500, 700, 900, 1100, 1300, 1500, 1500};
    const Bytes msg = pattern(7 * 1268);
    // Each position gets a fresh sender, because draining the overdue slices sends the earlier
    // ones again. For i = 2 the poll at 899 ms may return slices 0 and 1 but not 2, and the poll
    // at 900 ms must return 2.
    for (uint32_t i = 0; i < 7; ++i) {
        Clocked c;
        ASSERT_EQ(c.s->InputData(msg.data(), static_cast<int>(msg.size()), 1, 1), static_cast<int>(msg.size()));
        for (int k = 0; k < 7; ++k) ASSERT_FALSE(c.next().empty());
        const uint32_t start = c.now;
        auto dueNow = [&] {
            std::set<uint32_t> seqs;
            for (Bytes b = c.next(); !b.empty(); b = c.next()) seqs.insert(kit::ByteReader(b).le32(4));
            return seqs;
        };
        c.now = start + due[i] - 1;
        EXPECT_EQ(dueNow().count(i), 0u) << i;
        c.now = start + due[i];
        EXPECT_EQ(dueNow().count(i), 1u) << i;
        // Sending a slice again must not count as new, so the counter stays at the seven first
        // sendings.
        EXPECT_EQ(c.s->cntNew(), 7);
    }
}

TEST(UdpSafeSender, AcknowledgementsAcrossTheWrapAndOutsideTheWindow) {
    Clocked c;
    // The four slices are numbered 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, so the acknowledged range
    // below has to be compared modulo 2^32.
    c.s->SetStartSeq(0xFFFFFFFEu);
    const Bytes msg = pattern(4 * 1268);
    ASSERT_GT(c.s->InputData(msg.data(), static_cast<int>(msg.size()), 1, 1), 0);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(c.next().empty());  // the 4th is never handed out
    c.s->OnRecvAck(static_cast<int>(0xFFFFFFFEu - 100001u), 1);  // far below: nothing
    c.s->OnRecvAck(static_cast<int>(0xFFFFFFFFu), 2);             // ...FFFF and 0 across the wrap
    c.s->OnRecvAck(1, 1);                                          // never handed out: acknowledged all the same
    // Ten seconds is far beyond the longest initial wait of 1500 ms, so whatever was handed out
    // and not acknowledged must come back now.
    c.now += 10000;
    const Bytes again = c.next();
    ASSERT_EQ(again.size(), 1280u);
    EXPECT_EQ(kit::ByteReader(again).le32(4), 0xFFFFFFFEu) << "only the first is still unacknowledged";
    EXPECT_TRUE(c.next().empty());
}

// Unacknowledged slices as the sender would send them again, by sequence number.
std::map<uint32_t, Bytes> unacked(Clocked& c) {
    std::map<uint32_t, Bytes> out;
    // The jump makes every slice already handed out overdue, and the loop also collects those
    // never sent before. The clock stays advanced for the caller.
    c.now += 100000;
    for (Bytes b = c.next(); !b.empty(); b = c.next()) out[kit::ByteReader(b).le32(4)] = b;
    return out;
}

TEST(UdpSafeSender, TheRingNeverOverwritesAnUnacknowledgedSlice) {
    Clocked c;
    const Bytes big = pattern(1268, 9);
    ASSERT_EQ(c.s->InputData(big.data(), 1, 1, 1), 1);
    ASSERT_EQ(c.s->InputData(big.data(), 1248, 1, 1), 1248);
    for (int i = 0; i < 61; ++i) ASSERT_EQ(c.s->InputData(big.data(), 1268, 1, 1), 1268) << i;
    const std::map<uint32_t, Bytes> before = unacked(c);
    // One slice of 1 byte, one of 1248 and 61 full ones make 63, numbered 0 to 62.
    ASSERT_EQ(before.size(), 63u);
    c.s->OnRecvAck(0, 1);
    c.s->OnRecvAck(1, 1);
    // 1292 bytes are free at the base: a 1268-byte slice would take 1312 of them.
    const Bytes other = pattern(1268, 77);
    EXPECT_EQ(c.s->InputData(other.data(), 1268, 1, 1), -2);
    EXPECT_EQ(c.s->InputData(other.data(), 100, 1, 1), -2);
    std::map<uint32_t, Bytes> after = unacked(c);
    // The lookup with at() also fails the test if a refused input left a slice behind, since its
    // number would not be in the earlier map.
    for (const auto& [seq, bytes] : after) EXPECT_EQ(bytes, before.at(seq)) << "slice " << seq << " was overwritten";
    EXPECT_EQ(after.size(), 61u);

    // Once more is released, the writer goes on at the base.
    c.s->OnRecvAck(2, 1);
    EXPECT_EQ(c.s->InputData(other.data(), 1268, 1, 1), 1268);
    after = unacked(c);
    // Number 63 follows directly on 62, which shows that the two refused inputs took no sequence
    // number.
    EXPECT_EQ(after.at(63), slice(63, kSliceData | kSliceStart | kSliceEnd, other));
    EXPECT_EQ(after.at(3), before.at(3));
}

TEST(UdpSafeSender, AMessageIsQueuedWholeOrNotAtAll) {
    Clocked c;
    c.s->SetBufSize(10240);
    const Bytes msg = pattern(20000);
    // 20000 bytes cannot fit in a ring of 10240. The refusal must leave no slices listed, or the
    // receiver would get the start of a message that never ends.
    EXPECT_EQ(c.s->InputData(msg.data(), 20000, 1, 1), -2);
    EXPECT_EQ(c.s->listed(), 0u);
    EXPECT_EQ(c.s->InputData(msg.data(), 5000, 1, 1), 5000);
}

TEST(UdpSafeSender, SlicesKeepTheRingsSizeAfterAnMtuChange) {
    Clocked c;
    c.s->SetMTUSize(300);
    const Bytes msg = pattern(1000);
    // This first input comes while the MTU is 300; raising it to 1280 afterwards must not make
    // later slices larger than 300 bytes.
    ASSERT_EQ(c.s->InputData(msg.data(), 10, 1, 1), 10);
    c.s->SetMTUSize(1280);
    ASSERT_EQ(c.s->InputData(msg.data(), 1000, 1, 1), 1000);
    size_t payload = 0;
    for (Bytes b = c.next(); !b.empty(); b = c.next()) {
        EXPECT_LE(b.size(), 300u);
        payload += b.size() - 12;
    }
    // 10 + 1000 bytes, counted without the 12-byte headers: the smaller slices still carry both
    // messages in full.
    EXPECT_EQ(payload, 1010u);
}

// ---- receiver ----

std::vector<uint32_t> acks(UdpSafeRecvHelper& r) {
    std::vector<uint32_t> out;
    int len = 0;
    while (const uint8_t* p = r.GetAck(&len)) {
        EXPECT_EQ(len, 12);
        // The sequence number is taken from the packet itself, so this checks just the fixed
        // fields; the callers compare the returned numbers.
        EXPECT_EQ(Bytes(p, p + 12), ByteWriter().text("XMIP").le32(kit::ByteReader(p, 12).le32(4)).u8(1).u8(1).zeros(2).data());
        out.push_back(kit::ByteReader(p, 12).le32(4));
    }
    return out;
}

int input(UdpSafeRecvHelper& r, const Bytes& b) { return r.InputData(b.data(), static_cast<int>(b.size())); }

// An empty result can mean no frame or a frame of length 0. Callers that must tell them apart need
// the length or the raw pointer; the initial -7 shows whether the length was written.
Bytes frame(UdpSafeRecvHelper& r, int* lenOut = nullptr) {
    int len = -7;
    const uint8_t* p = r.GetFrame(&len);
    if (lenOut) *lenOut = len;
    return p ? Bytes(p, p + len) : Bytes{};
}

TEST(UdpSafeReceiver, OrdersSlicesAndJoinsFrames) {
    auto r = std::make_unique<UdpSafeRecvHelper>();
    const Bytes a = pattern(1268, 1), b = pattern(700, 2);
    EXPECT_EQ(input(*r, slice(1, kSliceData | kSliceEnd, b)), 1);
    int len = -7;
    EXPECT_TRUE(frame(*r, &len).empty());
    EXPECT_EQ(len, 0) << "the head must be the start slice";
    EXPECT_EQ(input(*r, slice(0, kSliceData | kSliceStart, a)), 1);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(frame(*r), joined);
    // Acknowledgements come out in the order of arrival, 1 before 0, not in sequence order.
    EXPECT_EQ(acks(*r), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(r->slotsUsed(), 0);

    // Duplicates and stale slices are acknowledged again; only one copy is kept.
    EXPECT_EQ(input(*r, slice(3, kSliceData | kSliceEnd, b)), 1);
    EXPECT_EQ(input(*r, slice(3, kSliceData | kSliceEnd, b)), 1);
    EXPECT_EQ(r->slotsUsed(), 1);
    // Frame 0..1 has been taken, so slice 0 is stale and refused with -1. It is still
    // acknowledged, otherwise a sender that lost the first acknowledgement would keep sending it.
    EXPECT_EQ(input(*r, slice(0, kSliceData | kSliceStart, a)), -1);
    EXPECT_EQ(acks(*r), (std::vector<uint32_t>{3, 3, 0}));
    // A start-and-end slice without payload is a frame of length 0.
    EXPECT_EQ(input(*r, slice(2, kSliceData | kSliceStart | kSliceEnd, {})), 1);
    int len0 = -7;
    // Calls GetFrame directly because the frame helper would return the same empty Bytes for a
    // null pointer.
    EXPECT_NE(r->GetFrame(&len0), nullptr);
    EXPECT_EQ(len0, 0);
}

TEST(UdpSafeReceiver, RefusesWhatIsNoDataSlice) {
    auto r = std::make_unique<UdpSafeRecvHelper>();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each case breaks one condition for a fresh receiver that expects slice 0: 11 bytes is one
    // short of the header, 12 + 1389 gives 1401, and number 128 lies just past the window 0..127.
    const std::vector<Case> cases = {
        {"acknowledgement", slice(0, kSliceAck, {})},
        {"ack and data bits", slice(0, kSliceAck | kSliceData | kSliceStart | kSliceEnd, {})},
        {"no data bit", slice(0, kSliceStart | kSliceEnd, {})},
        {"8 bytes", Bytes{'X', 'M', 'I', 'P', 0, 0, 0, 0}},
        {"11 bytes", Bytes{'X', 'M', 'I', 'P', 0, 0, 0, 0, 1, kSliceData | kSliceStart | kSliceEnd, 0}},
        {"1401 bytes", slice(0, kSliceData | kSliceStart | kSliceEnd, pattern(1389))},
        {"wrong magic", ByteWriter().text("XMIQ").le32(0).u8(1).u8(0x0e).zeros(2)},
        {"beyond the window", slice(128, kSliceData | kSliceStart | kSliceEnd, {1})},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(input(*r, k.bytes), -1) << k.name;
        uint32_t seq;
        EXPECT_EQ(IsSliceAck(k.bytes.data(), k.bytes.size(), &seq), k.bytes == slice(0, kSliceAck, {})) << k.name;
    }
    // A refused packet must leave no trace: an acknowledgement would make the sender drop data
    // that was never stored.
    EXPECT_TRUE(acks(*r).empty());
    EXPECT_EQ(r->slotsUsed(), 0);
    EXPECT_EQ(r->Reserved(5), -1);
}

TEST(UdpSafeReceiver, ALostHeadSliceDoesNotDeadlockTheLink) {
    auto r = std::make_unique<UdpSafeRecvHelper>();
    // Frames of one slice each; slice 0 is lost, 1..127 arrive, then more.
    for (uint32_t s = 1; s < 200; ++s) input(*r, slice(s, kSliceData | kSliceStart | kSliceEnd, {uint8_t(s)}));
    EXPECT_EQ(r->slotsUsed(), 127);
    EXPECT_TRUE(frame(*r).empty());
    EXPECT_EQ(input(*r, slice(0, kSliceData | kSliceStart | kSliceEnd, {0})), 1) << "a slot is left for the head";
    for (uint32_t s = 0; s < 128; ++s) EXPECT_EQ(frame(*r), Bytes{uint8_t(s)}) << s;
    // Taking the 128 frames moved the window on, so number 128, turned away in the loop above, is
    // now accepted.
    EXPECT_EQ(input(*r, slice(128, kSliceData | kSliceStart | kSliceEnd, {128})), 1);
    EXPECT_EQ(frame(*r), Bytes{128});
}

// ---- soak ----

struct Lossy {
    // A fixed seed makes losses, duplicates and delays the same on each run.
    std::mt19937 rng;
    int lossPercent;
    std::deque<std::pair<uint32_t, Bytes>> inFlight;  // due time, bytes
    Lossy(uint32_t seed, int loss) : rng(seed), lossPercent(loss) {}
    void send(const uint8_t* p, int n, uint32_t now) {
        if (int(rng() % 100) < lossPercent) return;
        const int copies = rng() % 100 < 3 ? 2 : 1;  // duplicates
        for (int i = 0; i < copies; ++i) {
            // Each copy draws its own delay of 5 to 24 ms, so a later packet can overtake an
            // earlier one.
            const uint32_t due = now + 5 + rng() % 20;  // varying delays reorder
            inFlight.push_back({due, Bytes(p, p + n)});
        }
    }
    template <class F>
    void deliver(uint32_t now, F f) {
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            // The signed difference stays right when the clock wraps: with now 0xFFFFFFF0 and a
            // due time of 0x10 it is -32, not yet due.
            if (int32_t(now - it->first) >= 0) {
                const Bytes b = std::move(it->second);
                // The packet is moved out before its entry is erased. The callback must not send
                // into this same channel, as push_back would invalidate the iterator.
                it = inFlight.erase(it);
                f(b);
            } else {
                ++it;
            }
        }
    }
};

class UdpSafeSoak : public ::testing::TestWithParam<int> {};

TEST_P(UdpSafeSoak, EveryMessageOnceAndInOrder) {
    const int loss = GetParam();
    std::mt19937 sizes(1234 + loss);
    std::vector<Bytes> messages;
    for (int i = 0; i < 300; ++i) messages.push_back(pattern(1 + sizes() % 30000, uint8_t(i)));
    // The clock wraps after 4096 ms, early in the run at 5 ms a step.
    uint32_t now = 0xFFFFF000u;
    CUdpSafeSendHelper s;
    s.SetClock([&] { return now; });
    const uint32_t start = 0xFFFFFF00u;  // sequence numbers cross 2^32
    s.SetStartSeq(start);
    UdpSafeRecvHelper r;
    // Both ends must start from the same number, or the receiver would wait for a slice that is
    // never sent.
    r.SetFirstSeq(start);
    Lossy data(42 + loss, loss), back(77 + loss, loss);
    size_t queued = 0, received = 0;
    // The step limit turns a stalled link into a failed count at the end instead of an endless
    // loop.
    for (int step = 0; step < 400000 && received < messages.size(); ++step) {
        // A message that does not fit stays at the front and is tried again in the next step, once
        // acknowledgements have freed room.
        while (queued < messages.size() &&
               s.InputData(messages[queued].data(), static_cast<int>(messages[queued].size()), 1, 1) > 0)
            ++queued;
        int len = 0;
        for (int k = 0; k < 64; ++k) {
            const uint8_t* p = s.GetSendSlice(&len);
            if (!p) break;
            data.send(p, len, now);
        }
        data.deliver(now, [&](const Bytes& b) { r.InputData(b.data(), static_cast<int>(b.size())); });
        while (const uint8_t* a = r.GetAck(&len)) back.send(a, len, now);
        back.deliver(now, [&](const Bytes& b) {
            uint32_t seq;
            // A fatal assertion in a lambda leaves just the lambda, so the step loop itself goes
            // on.
            ASSERT_TRUE(IsSliceAck(b.data(), b.size(), &seq));
            s.OnRecvAck(static_cast<int>(seq), 1);
        });
        while (const uint8_t* f = r.GetFrame(&len)) {
            ASSERT_LT(received, messages.size()) << "more messages than were sent";
            ASSERT_EQ(Bytes(f, f + len), messages[received]) << "message " << received;
            ++received;
        }
        now += 5;
    }
    EXPECT_EQ(received, messages.size());
    // Without loss a resend is neither required nor forbidden, so nothing is asserted for that
    // case.
    if (loss > 0) {
        EXPECT_GT(s.cntRetry(), 0);
    }
    std::printf("loss %d%%: %zu messages, %d slices, %d sent again\n", loss, received, s.cntNew(), s.cntRetry());
}

INSTANTIATE_TEST_SUITE_P(Loss, UdpSafeSoak, ::testing::Values(0, 1, 5),
                         [](const auto& info) { return "Percent" + std::to_string(info.param); });

}  // namespace
