// Alarms from several session threads at once: the shared manager is made once,
// each addition and each write is whole, and the page's copy is consistent.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "app/FilePathManager.h"
#include "app/QVAlarmManager.h"

namespace {

TEST(AlarmThreads, ConcurrentAddsAndSaves) {
    apptest::TempHome home;
    QDir().mkpath(QFileInfo(FilePathManager::alarmFilePath()).absolutePath());
    constexpr int kThreads = 6, kEach = 60;
    std::atomic<bool> go{false};
    std::vector<std::shared_ptr<QVAlarmManager>> seen(kThreads);
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            seen[t] = QVAlarmManager::shareManager();
            for (int i = 0; i < kEach; ++i) {
                AlarmInfo a{};
                a.nAlarmType = 2;
                a.Channel = int16_t(i);
                a.AlarmTime = {2013, 5, 1, 10, 0, 0, 0};
                QVAlarmItem item(a);
                item.setDevName(QString("Dev%1").arg(t));
                if (seen[t]->addAlarm(item) && ++added % 8 == 0) seen[t]->save();
                // The same alarm again from this thread is always a repeat.
                EXPECT_FALSE(seen[t]->addAlarm(item));
                const QVAlarmList copy = seen[t]->alarms();
                EXPECT_LE(copy.size(), QVAlarmManager::kMaxHeld + 1);
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    for (const auto& m : seen) EXPECT_EQ(m, seen[0]);
    EXPECT_EQ(added, kThreads * kEach);
    const QVAlarmList held = seen[0]->alarms();
    // Every thread ended with a repeat, which still cuts the list to 300 first.
    EXPECT_EQ(held.size(), QVAlarmManager::kMaxHeld);
    // Every write was whole: the file reads as a list, and after a last save as this one.
    EXPECT_FALSE(readAlarmListFromFile(FilePathManager::alarmFilePath()).isEmpty());
    ASSERT_TRUE(seen[0]->save());
    EXPECT_EQ(readAlarmListFromFile(FilePathManager::alarmFilePath()), held);
}

}  // namespace
