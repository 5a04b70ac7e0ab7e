// The shell's GUI suites run real windows on the X server of the test run, in a
// private home. Listing the tests needs no display, so discovery works headless.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "host/GuiThread.h"

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer, which cannot see its own locking; its
// internal hand-overs between its threads would show as races. Every access of
// our own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libxcb.so.1\n"
           "race:libglib-2.0.so.0\n"
           "called_from_lib:libQt6DBus.so.6\n";
}
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Never the real home, also for what Qt itself reads at start.
    QTemporaryDir home;
    setenv("HOME", qPrintable(home.path()), 1);
    setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    // The software rasteriser's worker threads synchronise the same invisible way.
    // Qt's own event loop in place of the uninstrumented GLib one, for the same reason.
    if (kThreadSanitizer) {
        qputenv("LP_NUM_THREADS", "0");
        qputenv("QT_NO_GLIB", "1");
    }
    QApplication app(argc, argv);
    host::installGuiThreadQueue();
    return RUN_ALL_TESTS();
}
