// GUI suites run real widgets on the X server of the test run. Listing the
// tests needs no display, so discovery works on headless builds.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/kit/QtTestSetup.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    kit::prepareQtForSanitizers();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
