// GUI suites run real widgets on the X server of the test run. Listing the
// tests needs no display, so discovery works on headless builds.
#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer, which cannot see its locking (futexes):
// its internal hand-overs, such as posted events made on one thread and freed on
// another, would show as races. Its calls into the sanitizer's interceptors are
// ignored; every access of our own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libxcb.so.1\n"
           "race:libglib-2.0.so.0\n";
}
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // The software rasteriser's worker threads synchronise the same invisible
    // way; one thread draws the same pixels.
    if (kThreadSanitizer) qputenv("LP_NUM_THREADS", "0");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
