// On a platform without GL widgets (offscreen, as on a headless machine) a tile
// must not be a GL widget: it gets a plain placeholder view, reports itself
// invalid and draws nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <thread>

#include "VORudero/OpenDisplay.h"

namespace {

TEST(TileOffscreen, PlaceholderInsteadOfGlView) {
    QWidget grid;
    grid.resize(400, 300);
    auto tile = std::make_unique<OpenDisplay>(QRectF(), &grid);
    ASSERT_NE(tile->view(), nullptr);
    EXPECT_EQ(tile->view()->parentWidget(), &grid);
    grid.show();
    QCoreApplication::processEvents();

    tile->setDisplayArea(QRectF(0, 0, 200, 150));
    EXPECT_EQ(tile->view()->geometry(), QRect(0, 0, 200, 150));
    EXPECT_FALSE(tile->isValid());
    EXPECT_TRUE(tile->grabFramebuffer().isNull());

    // A decode thread still hands pictures over; they are kept, not drawn.
    std::thread decode([&] {
        const std::vector<unsigned char> picture(64 * 48 * 2, 0x80);
        tile->resizeTexture(64, 48);
        for (int i = 0; i < 10; ++i) tile->displayYUV422(picture.data());
        tile->setDisplayArea(QRectF(200, 0, 200, 150));
    });
    decode.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(tile->pictureCount(), 10u);
    EXPECT_EQ(tile->view()->geometry(), QRect(200, 0, 200, 150));
    tile->clear();
    EXPECT_TRUE(tile->isCleared());
    tile.reset();
    EXPECT_TRUE(grid.findChildren<QWidget*>().isEmpty());
}

// The grid may delete its children before the tiles go.
TEST(TileOffscreen, ViewDeletedByItsParentFirst) {
    auto grid = std::make_unique<QWidget>();
    OpenDisplay tile(QRectF(), grid.get());
    grid.reset();
    EXPECT_EQ(tile.view(), nullptr);
    tile.setDisplayArea(QRectF(0, 0, 10, 10));
    tile.setSelected(true);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
