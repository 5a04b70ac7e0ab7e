#pragma once
// Pixels and screenshots for the shell's GUI suites.
#include <gtest/gtest.h>

#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <QWidget>
#include <cstdlib>

#include "tests/kit/Slowdown.h"

// Waits (processing events) until the condition holds; a gtest failure when it
// never does. QTRY_* report to QtTest, which these suites do not run.
#define ASSERT_EVENTUALLY(cond) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(cond); }, kit::kWaitLimitMs)) << "never: " #cond
#define EXPECT_EVENTUALLY(cond) EXPECT_TRUE(QTest::qWaitFor([&] { return bool(cond); }, kit::kWaitLimitMs)) << "never: " #cond

namespace guitest {

struct Rgb {
    int r, g, b;
};

inline Rgb at(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return {qRed(p), qGreen(p), qBlue(p)};
}

inline bool near(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::ostream& operator<<(std::ostream& os, Rgb c) { return os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kGrey{204, 204, 204};
constexpr Rgb kGreen{0, 255, 0};
// The accent colour of the toolbar images.
constexpr Rgb kAccent{0x2a, 0x7a, 0xd0};

inline int countNear(const QImage& image, Rgb colour, int tolerance) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += near(at(image, x, y), colour, tolerance);
    return n;
}

// The widget as drawn now (GL tiles included), as RGB32.
inline QImage grab(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// What the X server shows of a shown widget: what the user sees, other windows
// on top included.
inline QImage screenGrab(QWidget* w) {
    QWidget* top = w->window();
    const QPoint at = w->mapTo(top, QPoint(0, 0));
    return top->screen()->grabWindow(top->winId(), at.x(), at.y(), w->width(), w->height()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Every column of a table is wide enough to draw its header and each of its
// cells whole, by the margins the style takes before it elides a text: the
// header label's margin on each side, the cell text's margin on each side and
// the grid line. Headers are measured bold, as a highlighted section draws.
// And the columns fit in the table's view: none is cut off at its edge.
inline void expectColumnsShowTheirTextsWhole(const QTableView* table) {
    const QHeaderView* header = table->horizontalHeader();
    EXPECT_LE(header->length(), table->viewport()->width()) << "the columns run past the table's edge";
    const QAbstractItemModel* model = table->model();
    QFont bold = header->font();
    bold.setBold(true);
    const QFontMetrics headerMetrics(bold);
    const int headerMargin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const int cellMargin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const int grid = table->showGrid() ? 1 : 0;
    for (int c = 0; c < model->columnCount(); ++c) {
        const int width = header->sectionSize(c);
        const QString title = model->headerData(c, Qt::Horizontal).toString();
        EXPECT_GE(width - 2 * headerMargin, headerMetrics.horizontalAdvance(title)) << "header \"" << qPrintable(title) << "\"";
        for (int r = 0; r < model->rowCount(); ++r) {
            const QString text = model->index(r, c).data().toString();
            EXPECT_GE(width - grid - 2 * cellMargin, table->fontMetrics().horizontalAdvance(text))
                << "column \"" << qPrintable(title) << "\", row " << r << " \"" << qPrintable(text) << "\"";
        }
    }
}

// Saves a screenshot under the build's screenshot folder.
inline void saveScreenshot(const QImage& image, const QString& name) {
    QDir().mkpath(VOR_SCREENSHOT_DIR);
    const QString path = QString(VOR_SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(image.save(path)) << qPrintable(path);
}

}  // namespace guitest
