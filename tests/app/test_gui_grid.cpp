// The grid's widget under X: real clicks select tiles (the grid counts y
// upwards, Qt downwards), layouts 6 and 8 place the tiles where they belong and
// leave the uncovered strips black, double clicks toggle exclusive mode, and
// Escape leaves full screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "GuiTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/DisplayManager.h"
#include "host/NotificationCenter.h"

namespace {

using guitest::at;
using guitest::kBlack;
using guitest::kGreen;
using guitest::kGrey;

// Keeps each reported change as a (from, to) pair in the order it came, so a test can compare the
// whole sequence of selections at once.
class Delegate : public DisplayManagerDelegate {
public:
    void selectChangeFrom(int from, int to) override { heard.emplace_back(from, to); }
    std::vector<std::pair<int, int>> heard;
};

// Waits for the window to be exposed and then for its size, because the window system applies both
// after show() returns and the tests count in exact pixels. The checks are EXPECT rather than
// ASSERT since a function returning a value cannot use ASSERT; on a timeout the failure is
// recorded and the grid is returned all the same.
std::unique_ptr<QVDisplayManager> shownGrid(int w, int h) {
    auto grid = std::make_unique<QVDisplayManager>();
    grid->resize(w, h);
    grid->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return grid->size() == QSize(w, h); }, kit::kWaitLimitMs));
    return grid;
}

QRect viewRect(DisplayManager& grid, int tile) { return grid.displayAtChannel(tile)->view()->geometry(); }

// Lists the visible tiles among channels 0 to 15 in ascending order. isVisible() is also false
// when an ancestor is hidden, so the grid itself must be on show.
std::vector<int> visibleTiles(DisplayManager& grid) {
    std::vector<int> v;
    for (int i = 0; i < 16; ++i)
        if (grid.displayAtChannel(i)->view()->isVisible()) v.push_back(i);
    return v;
}

// Both images agree on every tile's frame and everywhere outside the tiles
// (inside, what a tile draws over its picture is the tile's own business).
bool sameFramesAndBackground(const QImage& a, const QImage& b, const std::vector<QRect>& tiles) {
    // Must come first: below, b is read at a's coordinates.
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            bool interior = false;
            // Shrinks the tile by one pixel on each side, so its outermost pixels still count as
            // frame and are compared. A tile of 600 x 450 at (0, 0) leaves out only x 1 to 598 and
            // y 1 to 448.
            for (const QRect& r : tiles) interior = interior || r.adjusted(1, 1, -1, -1).contains(x, y);
            if (!interior && !guitest::near(at(a, x, y), at(b, x, y), 8)) return false;
        }
    return true;
}

// Takes a point in the grid's coordinates and sends the click to the top-level native window, so
// Qt itself finds the widget under the mouse.
void click(DisplayManager& grid, QPoint at) {
    QTest::mouseClick(grid.window()->windowHandle(), Qt::LeftButton, {}, grid.mapTo(grid.window(), at));
}

TEST(GridWidget, ClicksSelectTheTileUnderTheMouse) {
    auto grid = shownGrid(800, 600);
    Delegate delegate;
    grid->setDelegate(&delegate);
    grid->setLayout(4);
    ASSERT_EQ(grid->currentLayout(), 4);
    // Position 2 is the bottom-left cell: Qt's lower half.
    struct Case {
        QPoint at;
        unsigned tile;
    };
    // The cells are 400 x 300, so (100, 500) falls in the left column and lower row, tile 2, while
    // (700, 599) tries the very last pixel row. Each click picks a tile other than the selected
    // one, so each adds one change to the delegate's list.
    for (const Case& c : {Case{{100, 500}, 2}, Case{{700, 100}, 1}, Case{{700, 599}, 3}, Case{{1, 1}, 0}}) {
        click(*grid, c.at);
        EXPECT_EQ(grid->currentSelected(), c.tile) << c.at.x() << "," << c.at.y();
    }
    // The first pair starts from 0: tile 0 is selected before any click.
    EXPECT_EQ(delegate.heard, (std::vector<std::pair<int, int>>{{0, 2}, {2, 1}, {1, 3}, {3, 0}}));
    click(*grid, {100, 500});
    // What is on the screen: tile 2's frame green, the others grey.
    QImage shot;
    // Painting comes later than the click, so the grab is repeated until it shows the new frame;
    // the checks below read that last grab. Tile 2 covers rows 300 to 599, which makes (200, 300)
    // its top edge.
    ASSERT_EVENTUALLY((shot = guitest::grab(grid.get()), guitest::near(at(shot, 200, 300), kGreen)));
    EXPECT_TRUE(guitest::near(at(shot, 0, 599), kGreen)) << at(shot, 0, 599);
    EXPECT_TRUE(guitest::near(at(shot, 200, 0), kGrey)) << at(shot, 200, 0);
    EXPECT_TRUE(guitest::near(at(shot, 600, 599), kGrey)) << at(shot, 600, 599);
    EXPECT_TRUE(guitest::near(at(shot, 200, 450), kBlack)) << at(shot, 200, 450);
    // The delegate is declared after the grid and so destroyed before it; the grid must not keep
    // its address.
    grid->setDelegate(nullptr);
}

// One layout at one window size. The strip points lie outside all the rectangles; the list is
// empty where the cells fill the window.
struct LayoutCase {
    int layout;
    int w, h;
    std::vector<QRect> rects;  // Qt rectangles of positions 0 ..
    std::vector<QPoint> blackStrip;
    const char* screenshot;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << "layout " << c.layout; }

class GridLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(GridLayouts, TilesWhereTheLayoutPutsThem) {
    const LayoutCase& c = GetParam();
    auto grid = shownGrid(c.w, c.h);
    grid->setLayout(c.layout);
    std::vector<int> expectedVisible;
    for (size_t p = 0; p < c.rects.size(); ++p) {
        EXPECT_EQ(viewRect(*grid, int(p)), c.rects[p]) << "position " << p;
        expectedVisible.push_back(int(p));
    }
    EXPECT_EQ(visibleTiles(*grid), expectedVisible);
    QImage shot;
    // Each tile's frame where its rectangle starts; the selected one green.
    ASSERT_EVENTUALLY((shot = guitest::grab(grid.get()), guitest::near(at(shot, c.rects[0].left(), c.rects[0].top()), kGreen)));
    for (size_t p = 1; p < c.rects.size(); ++p) {
        const QRect r = c.rects[p];
        EXPECT_TRUE(guitest::near(at(shot, r.left() + r.width() / 2, r.top()), kGrey)) << "position " << p;
        // QRect's right() and bottom() are the last pixels inside: a tile 333 wide from x 0 has
        // right() 332.
        EXPECT_TRUE(guitest::near(at(shot, r.right(), r.bottom()), kGrey)) << "position " << p;
    }
    for (QPoint p : c.blackStrip) EXPECT_TRUE(guitest::near(at(shot, p.x(), p.y()), kBlack)) << p.x() << "," << p.y();
    // The screen shows the same.
    QImage screen;
    ASSERT_EVENTUALLY((screen = guitest::screenGrab(grid.get()), sameFramesAndBackground(shot, screen, c.rects)));
    guitest::saveScreenshot(screen, c.screenshot);
}

// Layout 8 divides 800 x 600 into 4 x 4 cells of 200 x 150 with nothing left over; its large tile
// takes 3 x 3 of them, 600 x 450. The test names are built from the layout number, so a second
// case with the same layout would clash.
INSTANTIATE_TEST_SUITE_P(
    Layouts, GridLayouts,
    testing::Values(
        // 1001 x 601: cells 333 x 200, a 2-pixel strip on the right and a 1-pixel
        // strip at the top stay black.
        LayoutCase{6, 1001, 601,
                   {{0, 1, 666, 400}, {666, 1, 333, 200}, {666, 201, 333, 200}, {0, 401, 333, 200},
                    {333, 401, 333, 200}, {666, 401, 333, 200}},
                   {{999, 300}, {1000, 100}, {500, 0}, {800, 0}},
                   "grid-layout-6"},
        LayoutCase{8, 800, 600,
                   {{0, 0, 600, 450}, {600, 0, 200, 150}, {600, 150, 200, 150}, {600, 300, 200, 150},
                    {0, 450, 200, 150}, {200, 450, 200, 150}, {400, 450, 200, 150}, {600, 450, 200, 150}},
                   {},
                   "grid-layout-8"}),
    [](const auto& info) { return "layout" + std::to_string(info.param.layout); });

TEST(GridWidget, DoubleClickShowsTheTileAloneAndBack) {
    auto grid = shownGrid(800, 600);
    grid->setLayout(9);
    QTest::mouseDClick(grid->windowHandle(), Qt::LeftButton, {}, QPoint(700, 550));  // position 8
    EXPECT_EQ(grid->currentSelected(), 8u);
    EXPECT_TRUE(grid->isExclusiveMode());
    EXPECT_EQ(visibleTiles(*grid), std::vector<int>{8});
    EXPECT_EQ(viewRect(*grid, 8), QRect(0, 0, 800, 600));
    QImage shot;
    // Alone, without the selection frame.
    ASSERT_EVENTUALLY((shot = guitest::grab(grid.get()), guitest::near(at(shot, 400, 0), kGrey)));
    // In the layout of nine this point belongs to tile 0, but tile 8 now covers the whole grid and
    // receives it, so the selection stays at 8.
    QTest::mouseDClick(grid->windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(grid->isExclusiveMode());
    EXPECT_EQ(grid->currentSelected(), 8u);
    EXPECT_EQ(visibleTiles(*grid).size(), 9u);
    ASSERT_EVENTUALLY((shot = guitest::grab(grid.get()), guitest::near(at(shot, 700, 599), kGreen)));
    // Every tile is drawn on the screen again, not only the one that was alone.
    std::vector<QRect> cells;
    for (int i = 0; i < 9; ++i) cells.push_back(viewRect(*grid, i));
    QImage screen;
    EXPECT_EVENTUALLY((screen = guitest::screenGrab(grid.get()), sameFramesAndBackground(shot, screen, cells)));


    // Four quick presses on a tile, as Qt delivers them (the 2nd and the 4th as
    // double-click events): the 2nd enters, the 3rd changes nothing, the 4th leaves.
    QWidget* view = grid->displayAtChannel(4)->view();
    const QPointF inView = view->rect().center();
    const QPointF global = view->mapToGlobal(inView);
    const QEvent::Type presses[] = {QEvent::MouseButtonPress, QEvent::MouseButtonDblClick, QEvent::MouseButtonPress,
                                    QEvent::MouseButtonDblClick};
    const bool exclusiveAfter[] = {false, true, true, false};
    // Made-up times in milliseconds put the presses 70 apart (100050, 100120, ...), independent of
    // how fast the test runs.
    ulong ts = 100000;
    for (int i = 0; i < 4; ++i) {
        QMouseEvent press(presses[i], inView, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        press.setTimestamp(ts += 50);
        QMouseEvent release(QEvent::MouseButtonRelease, inView, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        release.setTimestamp(ts += 20);
        // sendEvent delivers straight to the view before returning, so the event types arrive
        // exactly as listed and the mode can be checked at once.
        QApplication::sendEvent(view, &press);
        QApplication::sendEvent(view, &release);
        EXPECT_EQ(grid->isExclusiveMode(), exclusiveAfter[i]) << "press " << i + 1;
        EXPECT_EQ(grid->currentSelected(), 4u);
    }
}

TEST(GridWidget, FullScreenAndEscapeBack) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    layout->addWidget(new QLabel("above the grid"));
    auto* grid = new QVDisplayManager();
    // The layout makes the page the grid's parent, and so its owner.
    layout->addWidget(grid);
    page.resize(900, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    grid->setLayout(4);
    // Waits until the layout has given the grid its share of the page; the geometry kept next is
    // what leaving full screen must restore.
    ASSERT_EVENTUALLY(grid->height() > 500);
    const QRect before = grid->geometry();

    int posted = 0;
    const auto token = host::NotificationCenter::defaultCenter().addObserver(
        "WindowDidResizeNotification", [&](const host::Notification&) { ++posted; });
    grid->fullScreen();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(grid->isFullScreen());
    EXPECT_TRUE(grid->isWindow());
    // The grid is now a window of its own and has to be exposed anew.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(grid));
    ASSERT_EVENTUALLY((grid->size()) == (screen.size()));
    ASSERT_EVENTUALLY((viewRect(*grid, 0)) == (QRect(0, 0, screen.width() / 2, screen.height() / 2)));
    EXPECT_EQ(viewRect(*grid, 3), QRect(screen.width() / 2, screen.height() / 2, screen.width() / 2, screen.height() / 2));
    EXPECT_EQ(posted, 0);
    QImage shot;
    ASSERT_EVENTUALLY((shot = guitest::grab(grid), guitest::near(at(shot, 10, 0), kGreen)));
    const QSize half = screen.size() / 2;
    // In the grid's own coordinates, which now start at the screen's corner.
    const std::vector<QRect> quarters = {QRect(QPoint(0, 0), half), QRect(QPoint(half.width(), 0), half),
                                         QRect(QPoint(0, half.height()), half), QRect(QPoint(half.width(), half.height()), half)};
    QImage onScreen;
    ASSERT_EVENTUALLY((onScreen = guitest::screenGrab(grid), sameFramesAndBackground(shot, onScreen, quarters)));
    guitest::saveScreenshot(onScreen, "grid-full-screen");

    QTest::keyClick(grid, Qt::Key_Escape);
    EXPECT_FALSE(grid->isFullScreen());
    EXPECT_FALSE(grid->isWindow());
    EXPECT_EQ(grid->parentWidget(), &page);
    // Back in its old place below the label; indexOf would give -1 for a widget outside the
    // layout.
    EXPECT_EQ(layout->indexOf(grid), 1);
    // Going to full screen posted nothing; coming back posts exactly one notification.
    EXPECT_EQ(posted, 1);
    ASSERT_EVENTUALLY((grid->geometry()) == (before));
    ASSERT_EVENTUALLY((viewRect(*grid, 0)) == (QRect(0, 0, before.width() / 2, before.height() / 2)));
    EXPECT_TRUE(grid->isVisible());
    // Drawn again inside the page.
    ASSERT_EVENTUALLY((shot = guitest::grab(grid), guitest::near(at(shot, 10, 0), kGreen)));
    // The observer writes to the local posted, so it is removed before that goes out of scope.
    host::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
