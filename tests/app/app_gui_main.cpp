// The shell's GUI suites run real windows on the X server of the test run, in a
// private home. Listing the tests needs no display, so discovery works headless.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "host/GuiThread.h"
#include "host/Localized.h"
#include "tests/kit/QtTestSetup.h"

namespace {

// A text the program showed through the localisation tables without an English
// entry fails the run: the user would have read the bare key.
class EveryShownTextHasAnEntry : public testing::Environment {
    void TearDown() override {
        for (const auto& [table, key] : host::LocalizationMisses())
            ADD_FAILURE() << "no English text for \"" << key << "\" in table \"" << table << "\"";
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new EveryShownTextHasAnEntry);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Never the real home, also for what Qt itself reads at start.
    QTemporaryDir home;
    setenv("HOME", qPrintable(home.path()), 1);
    setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    kit::prepareQtForSanitizers();
    QApplication app(argc, argv);
    host::installGuiThreadQueue();
    return RUN_ALL_TESTS();
}
