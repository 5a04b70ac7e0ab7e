// The reliable-UDP helpers from the threads that use them in a link: messages
// queued on one thread, slices pumped on another, acknowledgements and frames on
// a third. Every message arrives once, in order (and clean under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/UdpSafe.h"

namespace {

TEST(UdpSafeThreads, QueuePumpAndAcknowledgeOnTheirOwnThreads) {
    p2p::CUdpSafeSendHelper sender;
    p2p::UdpSafeRecvHelper receiver;
    constexpr int kMessages = 200;
    std::atomic<int> got{0};
    std::atomic<bool> bad{false};
    std::thread queue([&] {
        std::vector<uint8_t> msg(3000);
        // The index advances only when the message was accepted, so a full ring means another try
        // with the same bytes. With 200 messages each fill byte is unique.
        for (int i = 0; i < kMessages;) {
            msg.assign(msg.size(), static_cast<uint8_t>(i));
            if (sender.InputData(msg.data(), static_cast<int>(msg.size()), 1, 1) > 0) ++i;
            else std::this_thread::yield();
        }
    });
    std::mutex wire;
    std::vector<std::vector<uint8_t>> inFlight;
    std::thread pump([&] {
        uint8_t slice[2048];
        // Runs until all frames have arrived, not until the queue is empty, because unacknowledged
        // slices may have to be sent again.
        while (got < kMessages) {
            // Copies the slice into this thread's own buffer, so no pointer into the sender is
            // held while another thread acknowledges.
            const int n = sender.CopySendSlice(slice, sizeof slice);
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            std::lock_guard<std::mutex> lk(wire);
            inFlight.emplace_back(slice, slice + n);
        }
    });
    std::thread link([&] {
        while (got < kMessages) {
            std::vector<std::vector<uint8_t>> batch;
            {
                std::lock_guard<std::mutex> lk(wire);
                // Swapping keeps the lock short: the receiver works on the batch while the pump
                // goes on adding.
                batch.swap(inFlight);
            }
            for (const auto& d : batch) receiver.InputData(d.data(), static_cast<int>(d.size()));
            int len = 0;
            while (const uint8_t* a = receiver.GetAck(&len)) {
                uint32_t seq;
                if (p2p::IsSliceAck(a, static_cast<size_t>(len), &seq)) sender.OnRecvAck(static_cast<int>(seq), 1);
            }
            while (const uint8_t* f = receiver.GetFrame(&len)) {
                // The length is tested first so that f[2999] is read only in a full frame. A
                // mismatch sets the flag and still counts, which lets the other threads finish.
                if (len != 3000 || f[0] != static_cast<uint8_t>(got.load()) || f[2999] != f[0]) bad = true;
                ++got;
            }
            if (batch.empty()) std::this_thread::yield();
        }
    });
    queue.join();
    pump.join();
    link.join();
    EXPECT_EQ(got, kMessages);
    EXPECT_FALSE(bad);
}

}  // namespace
