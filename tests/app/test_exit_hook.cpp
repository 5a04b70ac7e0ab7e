// What runs before the program ends.
#include <gtest/gtest.h>

#include <QFile>
#include <string>

#include "AppTestSupport.h"
#include "host/ExitHook.h"

namespace {

// Exit tasks run by stage, once each, before the exit handler, and a setting written lazily
// reaches its file through the SyncSettings task. The handler set here only records its status, so
// the test carries on after exitApplication.
TEST(ExitHook, RecordingsFirstThenSettingsOnceEach) {
    apptest::TempHome home;
    std::string order;
    int endedWith = -1;
    host::setExitHandler([&](int status) {
        order += "end ";
        endedWith = status;
    });
    auto settings = ConfigParamTool::settings();
    settings->setIntegerLater("PTZSpeed", 7);  // not flushed by itself
    host::addExitTask(host::ExitStage::SyncSettings, [&] {
        order += "settings ";
        settings->sync();
    });
    // Added after the settings task yet expected before it: the stage decides, not the order of
    // adding.
    host::addExitTask(host::ExitStage::FinishRecordings, [&] { order += "recording1 "; });
    const auto dropped = host::addExitTask(host::ExitStage::FinishRecordings, [&] { order += "dropped "; });
    host::addExitTask(host::ExitStage::FinishRecordings, [&] { order += "recording2 "; });
    host::removeExitTask(dropped);

    QFile file(settings->fileName());
    EXPECT_FALSE(file.exists() && file.open(QIODevice::ReadOnly) && file.readAll().contains("PTZSpeed"));
    host::exitApplication(3);
    EXPECT_EQ(order, "recording1 recording2 settings end ");
    EXPECT_EQ(endedWith, 3);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("PTZSpeed=7"));

    // A second way out runs nothing twice.
    host::runExitTasks();
    // Only the handler runs again, adding the second "end".
    host::exitApplication(0);
    EXPECT_EQ(order, "recording1 recording2 settings end end ");
    // The handler refers to locals of this test, so it must not outlive them.
    host::setExitHandler(nullptr);
}

}  // namespace
