// Shared services used from several threads at once: the notification centre
// and the settings store (pages read settings on worker threads while the
// settings page writes).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "host/NotificationCenter.h"

namespace {

// Four threads add, post and remove on one name at the same time. The permanent observer adds the
// posted 1 for each post, so 4 * 500 posts must total 2000 however the threads interleave, and
// with the temporary observers gone one is left.
TEST(Threads, NotificationsPostedAddedAndRemovedConcurrently) {
    host::NotificationCenter center;
    std::atomic<int> delivered{0};
    center.addObserver("tick", [&](const host::Notification& n) { delivered += n.object.toInt(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const auto token = center.addObserver("tick", [](const host::Notification&) {});
                center.post("tick", 1);
                center.removeObserver(token);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 4 * 500);
    EXPECT_EQ(center.observerCount("tick"), 1);
}

TEST(Threads, SettingsReadWhileWritten) {
    apptest::TempHome home;
    auto settings = ConfigParamTool::settings();
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            // The readers run until the flag is set after the last write, so reads overlap the
            // whole run of writes. Written values are multiples of 60, so a half-written one would
            // show as a bad read.
            while (!stop) {
                const int v = ConfigParamTool::maxSecondRecord();
                if (v != 900 && (v % 60) != 0) ++badReads;
                (void)ConfigParamTool::isShowTitle();
            }
        });
    for (int i = 1; i <= 100; ++i) ConfigParamTool::setMaxSecondRecord(i * 60);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(badReads.load(), 0);
    home.use("vZavikSuper");
    // The last write was 100 * 60 = 6000, and it must survive the call to use.
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 6000);
}

}  // namespace
