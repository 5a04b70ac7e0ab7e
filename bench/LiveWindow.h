#pragma once
// The program's own window for the benchmarks that run it: the window the
// edition's delegate opens, with its live page laid out for a number of tiles.
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <cstdio>

#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"

namespace bench {

// Runs the event loop for about ms milliseconds.
inline void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Opens the main window at 1600 x 1000 and lays its live page out for `tiles`
// tiles; null, with a line on out, when the window or the page is missing.
inline LiveViewController* openLivePage(QVSAppDelegate& delegate, int tiles, FILE* out) {
    registerLivePages();
    delegate.applicationDidFinishLaunching();
    QMainWindow* window = delegate.windowController();
    if (!window) {
        std::fprintf(out, "no main window\n");
        return nullptr;
    }
    window->resize(1600, 1000);
    spin(500);
    auto* live = window->findChild<LiveViewController*>();
    if (!live) {
        std::fprintf(out, "no live page\n");
        return nullptr;
    }
    live->displayManager()->setLayout(tiles);
    spin(300);
    return live;
}

}  // namespace bench
