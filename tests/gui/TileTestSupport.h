#pragma once
// Pictures, shown tiles and pixel checks shared by the tile suites.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "VORudero/OpenDisplay.h"
#include "tests/kit/Slowdown.h"

namespace tiletest {

struct Ycc {
    std::uint8_t y, cb, cr;
};

struct Rgb {
    int r, g, b;
};

// A YUYV picture whose pixel (x, y) has the colour colourAt(x, y); pixel pairs
// share their chroma, so colours should change on even columns only.
template <class F>
std::vector<std::uint8_t> picture(int width, int height, F colourAt) {
    std::vector<std::uint8_t> p(std::size_t(width) * height * 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            const Ycc c = colourAt(x, y);
            std::uint8_t* q = &p[(std::size_t(y) * width + x) * 2];
            q[0] = c.y;
            q[1] = c.cb;
            q[2] = colourAt(x + 1, y).y;
            q[3] = c.cr;
        }
    return p;
}

inline std::vector<std::uint8_t> uniform(int width, int height, Ycc c) {
    return picture(width, height, [c](int, int) { return c; });
}

inline Rgb pixel(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return {qRed(p), qGreen(p), qBlue(p)};
}

inline bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::ostream& operator<<(std::ostream& os, Rgb c) { return os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

// A tile shown as its own window of exactly width x height pixels.
inline std::unique_ptr<OpenDisplay> shownTile(int width, int height) {
    auto tile = std::make_unique<OpenDisplay>(QRectF(0, 0, width, height));
    QWidget* view = tile->view();
    EXPECT_NE(view, nullptr);
    if (!view) return tile;
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    return tile;
}

// The tile as drawn now, after any pending repaint requests.
inline QImage grab(OpenDisplay& tile) {
    QCoreApplication::processEvents();
    return tile.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
}

constexpr int kScreenWait = 8000 * kit::kSlow;  // ms

// A black window to hold tiles, as the grid is.
inline std::unique_ptr<QWidget> blackWindow(int width, int height) {
    auto w = std::make_unique<QWidget>();
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, Qt::black);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
    w->resize(width, height);
    return w;
}

// What the X server shows of a shown widget (the composed window, not a
// repaint made for the occasion). Suites running at the same time share the X
// server and may cover the window for a while: read it back until it shows
// what is expected, with time to spare (kScreenWait).
inline QImage screenGrab(QWidget* w) {
    QWidget* top = w->window();
    const QPoint at = w->mapTo(top, QPoint(0, 0));
    return top->screen()
        ->grabWindow(top->winId(), at.x(), at.y(), w->width(), w->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// A window grab: what screenshots of the application are made of.
inline QImage windowGrab(QWidget* w) {
    QCoreApplication::processEvents();
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace tiletest
