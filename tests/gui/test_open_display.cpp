// Real tiles under X, checked by reading back what they drew.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TileTestSupport.h"
#include "VORudero/VORuderoDescription.h"

namespace {

using namespace tiletest;

constexpr Rgb kGrey{204, 204, 204};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlack{0, 0, 0};

// Every pixel of the outermost ring has the colour.
void expectFrame(const QImage& image, Rgb colour) {
    const int w = image.width(), h = image.height();
    int wrong = 0;
    for (int x = 0; x < w; ++x)
        for (int y : {0, h - 1}) wrong += !near(pixel(image, x, y), colour, 1);
    for (int y = 0; y < h; ++y)
        for (int x : {0, w - 1}) wrong += !near(pixel(image, x, y), colour, 1);
    EXPECT_EQ(wrong, 0) << "frame pixels not " << colour << ", e.g. corner " << pixel(image, 0, 0);
}

// The frame is one pixel wide: the ring inside it is black on an idle tile.
void expectBlackInsideFrame(const QImage& image) {
    int wrong = 0;
    for (int x = 1; x < image.width() - 1; ++x)
        for (int y : {1, image.height() - 2}) wrong += !near(pixel(image, x, y), kBlack, 1);
    for (int y = 1; y < image.height() - 1; ++y)
        for (int x : {1, image.width() - 2}) wrong += !near(pixel(image, x, y), kBlack, 1);
    EXPECT_EQ(wrong, 0);
}

TEST(TileFrame, GreyThenGreenWhenSelected) {
    auto tile = shownTile(120, 90);
    ASSERT_TRUE(tile->isValid());
    const QImage fresh = grab(*tile);
    ASSERT_EQ(fresh.size(), QSize(120, 90));
    expectFrame(fresh, kGrey);
    expectBlackInsideFrame(fresh);
    tile->setSelected(true);
    const QImage selected = grab(*tile);
    expectFrame(selected, kGreen);
    expectBlackInsideFrame(selected);
    tile->setSelected(false);
    expectFrame(grab(*tile), kGrey);
}

// The grid places tiles inside itself.
TEST(TileFrame, PlacedInParentByDisplayArea) {
    QWidget grid;
    grid.resize(400, 300);
    OpenDisplay tile(QRectF(), &grid);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    tile.setDisplayArea(QRectF(10, 20, 200, 100));
    EXPECT_EQ(tile.view()->geometry(), QRect(10, 20, 200, 100));
    const QImage image = grab(tile);
    ASSERT_EQ(image.size(), QSize(200, 100));
    expectFrame(image, kGrey);
}

// ---- pictures (also run with the YCbCr texture extension switched off in the driver)

bool extensionSwitchedOff() {
    const char* override = std::getenv("MESA_EXTENSION_OVERRIDE");
    return override && std::strstr(override, "-GL_MESA_ycbcr_texture");
}

// Pictures go up on the texture path the driver allows.
TEST(TilePicture, PathFollowsDriver) {
    auto tile = shownTile(40, 30);
    ASSERT_TRUE(tile->isValid());
    auto* view = static_cast<QOpenGLWidget*>(tile->view());
    const bool has = view->context()->hasExtension("GL_MESA_ycbcr_texture");
    if (extensionSwitchedOff()) {
        EXPECT_FALSE(has) << "the override did not reach the driver";
    }
    EXPECT_EQ(tile->usesYcbcrTexture(), has);
}

// 75% colour bars in BT.601 limited range and their RGB values.
struct Bar {
    Ycc ycc;
    Rgb rgb;
};
const Bar kBars[] = {
    {{180, 128, 128}, {191, 191, 191}}, {{162, 44, 142}, {191, 191, 0}}, {{131, 156, 44}, {0, 191, 191}},
    {{112, 72, 58}, {0, 191, 0}},       {{84, 184, 198}, {191, 0, 191}}, {{65, 100, 212}, {191, 0, 0}},
    {{35, 212, 114}, {0, 0, 191}},      {{16, 128, 128}, {0, 0, 0}},     {{235, 128, 128}, {255, 255, 255}},
};
constexpr int kBarCount = int(std::size(kBars));

TEST(TilePicture, Bt601ColourBarsOnePixelPerPixel) {
    constexpr int kBarWidth = 24, kHeight = 20;
    const int width = kBarCount * kBarWidth;
    const auto bars = picture(width, kHeight, [](int x, int) { return kBars[x / kBarWidth].ycc; });
    auto tile = shownTile(width + 2, kHeight + 2);
    ASSERT_TRUE(tile->isValid());
    tile->resizeTexture(float(width), float(kHeight));
    tile->displayYUV422(bars.data());
    const QImage image = grab(*tile);
    for (int i = 0; i < kBarCount; ++i) {
        int wrong = 0;
        Rgb example{};
        for (int x = i * kBarWidth; x < (i + 1) * kBarWidth; ++x)
            for (int y = 0; y < kHeight; ++y)
                if (!near(pixel(image, x + 1, y + 1), kBars[i].rgb, 2)) example = pixel(image, x + 1, y + 1), ++wrong;
        EXPECT_EQ(wrong, 0) << "bar " << i << " should be " << kBars[i].rgb << ", has " << example;
    }
    expectFrame(image, kGrey);
}

// Stretched over the inside of the frame whatever the aspect ratio, first row on top.
TEST(TilePicture, FillsInsideOfFrameUpright) {
    const Bar& red = kBars[5];
    const Bar& green = kBars[3];
    const Bar& blue = kBars[6];
    const Bar& white = kBars[0];
    const auto quadrants = picture(64, 48, [&](int x, int y) {
        return (y < 24 ? (x < 32 ? red : green) : (x < 32 ? blue : white)).ycc;
    });
    auto tile = shownTile(302, 62);  // inside: 300 x 60, far from 4:3
    tile->displayYUV422(quadrants.data(), 64, 48);
    const QImage image = grab(*tile);
    EXPECT_TRUE(near(pixel(image, 1, 1), red.rgb, 3)) << pixel(image, 1, 1);
    EXPECT_TRUE(near(pixel(image, 300, 1), green.rgb, 3)) << pixel(image, 300, 1);
    EXPECT_TRUE(near(pixel(image, 1, 60), blue.rgb, 3)) << pixel(image, 1, 60);
    EXPECT_TRUE(near(pixel(image, 300, 60), white.rgb, 3)) << pixel(image, 300, 60);
    EXPECT_TRUE(near(pixel(image, 0, 0), kGrey, 1));
    EXPECT_TRUE(near(pixel(image, 301, 61), kGrey, 1));
}


bool insideIs(const QImage& image, Rgb colour, int tolerance) {
    for (int y = 1; y < image.height() - 1; ++y)
        for (int x = 1; x < image.width() - 1; ++x)
            if (!near(pixel(image, x, y), colour, tolerance)) return false;
    return true;
}

TEST(TilePicture, ShownUntilClearedAndNotBeforeASize) {
    const Bar& white = kBars[8];
    const auto picture = uniform(32, 24, white.ycc);
    auto tile = shownTile(60, 40);

    // No size yet: an empty texture, nothing drawn.
    tile->displayYUV422(picture.data());
    EXPECT_TRUE(insideIs(grab(*tile), kBlack, 1));
    EXPECT_FALSE(tile->isCleared());

    tile->resizeTexture(32, 24);
    tile->displayYUV422(picture.data());
    EXPECT_TRUE(insideIs(grab(*tile), white.rgb, 2));

    // The texture still holds the picture, but a cleared tile does not draw it.
    tile->clear();
    EXPECT_TRUE(insideIs(grab(*tile), kBlack, 1));

    tile->displayYUV422(picture.data());
    EXPECT_TRUE(insideIs(grab(*tile), white.rgb, 2));
}

// Moving the view into another window (full screen, another grid) gives it a
// new GL context; the picture shown must come along.
TEST(TilePicture, KeptWhenMovedToAnotherWindow) {
    const Bar& green = kBars[3];
    const auto picture = uniform(32, 24, green.ycc);
    QWidget first, second;
    first.resize(200, 150);
    second.resize(300, 200);
    OpenDisplay tile(QRectF(0, 0, 100, 80), &first);
    first.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    tile.displayYUV422(picture.data(), 32, 24);
    EXPECT_TRUE(insideIs(grab(tile), green.rgb, 2));

    tile.view()->setParent(&second);
    tile.view()->show();
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    EXPECT_TRUE(tile.isValid());
    EXPECT_TRUE(insideIs(grab(tile), green.rgb, 2));
}

// ---- captions

struct Areas {
    bool status, deviceName, number, recordingMark;
    bool operator==(const Areas&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Areas& a) {
    return os << "{status " << a.status << ", device " << a.deviceName << ", number " << a.number << ", mark "
              << a.recordingMark << "}";
}

// Which caption areas of a 400 x 300 tile show text: white for the captions,
// red for the recording mark. The tile is black inside (no picture, or a black one).
Areas captionsShown(const QImage& image) {
    auto count = [&](QRect area, auto test) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) n += test(pixel(image, x, y));
        return n;
    };
    auto white = [](Rgb c) { return c.r > 180 && c.g > 180 && c.b > 180; };
    auto red = [](Rgb c) { return c.r > 150 && c.g < 80 && c.b < 80; };
    return {count(QRect(2, 2, 190, 36), white) > 5, count(QRect(200, 260, 198, 38), white) > 5,
            count(QRect(150, 100, 100, 100), white) > 5, count(QRect(250, 2, 148, 36), red) > 5};
}

struct CaptionCase {
    const char* name;
    std::function<void(OpenDisplay&)> act;
    Areas shown;
};

std::string text(int status) { return VORuderoDescription::localizedDescriptionWithCode(status); }

void PrintTo(const CaptionCase& c, std::ostream* os) { *os << c.name; }

class TileCaptions : public testing::TestWithParam<CaptionCase> {};

// In a window, as the grid holds tiles: the framebuffer, a grab of the window
// (what screenshots are made of) and the screen show the same captions.
TEST_P(TileCaptions, ShowWhereExpected) {
    const QRect place(20, 30, 400, 300);
    auto window = blackWindow(440, 340);
    OpenDisplay tile(QRectF(place), window.get());
    tile.setIndex("7");
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    GetParam().act(tile);
    tile.setNeedsDisplay();
    const Areas expected = GetParam().shown;
    EXPECT_EQ(captionsShown(grab(tile)), expected) << "framebuffer";
    EXPECT_EQ(captionsShown(windowGrab(window.get()).copy(place)), expected) << "window grab";
    QImage screen;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            screen = screenGrab(window.get()).copy(place);
            return near(pixel(screen, 0, 0), kGrey, 1) && captionsShown(screen) == expected;
        },
        kScreenWait))
        << "on screen: " << captionsShown(screen);
}

const auto blackPicture = uniform(16, 16, {16, 128, 128});

INSTANTIATE_TEST_SUITE_P(
    Cases, TileCaptions,
    testing::Values(
        CaptionCase{"NumberOnIdleTile", [](OpenDisplay&) {}, {false, false, true, false}},
        CaptionCase{"StatusHidesNumber", [](OpenDisplay& t) { t.setTitle(text(4)); }, {true, false, false, false}},
        CaptionCase{"ErrorStatus", [](OpenDisplay& t) { t.setTitle(text(-9)); }, {true, false, false, false}},
        CaptionCase{"ReadyShowsNoStatus",
                    [](OpenDisplay& t) {
                        t.setTitle(text(4));
                        t.setTitle(text(0));
                    },
                    {false, false, true, false}},
        CaptionCase{"PlayingShowsNoStatus",
                    [](OpenDisplay& t) {
                        t.setTitle(text(4));
                        t.setTitle(text(1));
                    },
                    {false, false, true, false}},
        CaptionCase{"NoStatusText",
                    [](OpenDisplay& t) {
                        t.setTitle(text(4));
                        t.setTitle(std::nullopt);
                    },
                    {false, false, true, false}},
        CaptionCase{"DeviceName", [](OpenDisplay& t) { t.setDeviceName("192.168.1.10/CH1"); },
                    {false, true, false, false}},
        CaptionCase{"HiddenDeviceNameStillHidesNumber",
                    [](OpenDisplay& t) {
                        t.setShowTitle(false);
                        t.setDeviceName("192.168.1.10/CH1");
                    },
                    {false, false, false, false}},
        CaptionCase{"RecordingMark", [](OpenDisplay& t) { t.setRecording(true); }, {false, false, true, true}},
        CaptionCase{"RecordingMarkOffAgain",
                    [](OpenDisplay& t) {
                        t.setRecording(true);
                        t.setRecording(false);
                    },
                    {false, false, true, false}},
        CaptionCase{"NoNumberOverAPicture",
                    [](OpenDisplay& t) { t.displayYUV422(blackPicture.data(), 16, 16); },
                    {false, false, false, false}},
        CaptionCase{"ClearRemovesCaptionsAndShowsNumber",
                    [](OpenDisplay& t) {
                        t.setTitle(text(-10));
                        t.setDeviceName("192.168.1.10/CH1");
                        t.setRecording(true);
                        t.displayYUV422(blackPicture.data(), 16, 16);
                        t.clear();
                    },
                    {false, false, true, true}}),
    [](const testing::TestParamInfo<CaptionCase>& info) { return std::string(info.param.name); });

// ---- tiles in a window, placed as the grid places them (also run with the
// YCbCr texture extension switched off)

namespace inwindow {

int countWhere(const QImage& image, QRect area, bool (*test)(Rgb)) {
    int n = 0;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += test(pixel(image, x, y));
    return n;
}
bool whiteish(Rgb c) { return c.r > 180 && c.g > 180 && c.b > 180; }
bool redish(Rgb c) { return c.r > 150 && c.g < 80 && c.b < 80; }

// A 200 x 150 tile with its frame, the picture's colour inside, the recording
// mark (top right) and the device name (bottom right).
std::string pictureAndCaptionsMissing(const QImage& image, Rgb colour) {
    std::string missing;
    if (image.size() != QSize(200, 150)) return "size";
    if (!near(pixel(image, 0, 0), kGrey, 1) || !near(pixel(image, 199, 149), kGrey, 1)) missing += " frame";
    if (!near(pixel(image, 60, 75), colour, 3)) missing += " picture";
    if (countWhere(image, QRect(100, 2, 98, 30), redish) <= 5) missing += " recording-mark";
    if (countWhere(image, QRect(60, 120, 138, 28), whiteish) <= 5) missing += " device-name";
    return missing;
}

// The ink of white text on black: pixels brighter than mid grey, placed
// relative to the top-left corner of their bounding box.
QImage ink(const QImage& image, QRect area) {
    area &= image.rect();
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) > 128) box |= QRect(x, y, 1, 1);
    QImage mask(box.size().expandedTo(QSize(1, 1)), QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (qGray(image.pixel(x, y)) > 128) mask.setPixel(x - box.left(), y - box.top(), qRgb(255, 255, 255));
    return box.isEmpty() ? QImage() : mask;
}

// Shared ink over all ink (1 for the same shapes, 0 for nothing in common).
double overlap(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull()) return 0;
    int both = 0, either = 0;
    for (int y = 0; y < std::max(a.height(), b.height()); ++y)
        for (int x = 0; x < std::max(a.width(), b.width()); ++x) {
            const bool inA = x < a.width() && y < a.height() && qGray(a.pixel(x, y)) > 128;
            const bool inB = x < b.width() && y < b.height() && qGray(b.pixel(x, y)) > 128;
            both += inA && inB;
            either += inA || inB;
        }
    return either ? double(both) / either : 0;
}

// The number as Qt draws it in the font the number caption's family list
// resolves to on this machine (Palatino where installed, whatever fontconfig
// gives for it otherwise), the way the tile makes its captions: white text on a
// transparent image, laid over black. Thin serif strokes come out differently
// on an opaque surface, so drawing on black directly would not match every font.
QImage numberInk(const QString& text) {
    QFont wanted;
    wanted.setFamilies({QStringLiteral("Palatino"), QStringLiteral("Palatino Linotype"), QStringLiteral("TeX Gyre Pagella"),
                        QStringLiteral("P052"), QStringLiteral("serif")});
    wanted.setStyleHint(QFont::Serif);
    wanted.setPixelSize(42);
    QFont font(QFontInfo(wanted).family());
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(42);
    const QFontMetrics metrics(font);
    const QSize size(metrics.horizontalAdvance(text) + 20, metrics.height() + 20);
    QImage caption(size, QImage::Format_RGBA8888_Premultiplied);
    caption.fill(Qt::transparent);
    QPainter p(&caption);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(10, 10 + metrics.ascent(), text);
    p.end();
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter over(&image);
    over.drawImage(0, 0, caption);
    over.end();
    return ink(image, image.rect());
}

// Pixels of the inside of two tile images that differ visibly.
int differingInside(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height();
    int n = 0;
    for (int y = 1; y < a.height() - 1; ++y)
        for (int x = 1; x < a.width() - 1; ++x) n += !near(pixel(a, x, y), pixel(b, x, y), 48);
    return n;
}

}  // namespace inwindow

// The grid shrinks the tiles it takes out to nothing, or hides them, and gives
// them their place back later: the tile must show its last picture and its
// captions again, on the screen too, without being handed a new picture.
TEST(TileInWindow, LastPictureBackAfterResizesAndHiding) {
    using namespace inwindow;
    const QRect place(20, 10, 200, 150);
    struct Step {
        QRect area;
        bool visible;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"to nothing and back", {{QRect(20, 10, 0, 0), true}, {place, true}}},
        {"to no width and back", {{QRect(20, 10, 0, 150), true}, {place, true}}},
        {"to no height and back", {{QRect(20, 10, 200, 0), true}, {place, true}}},
        {"hidden at nothing, shown in its place", {{QRect(), false}, {place, true}}},
        {"hidden and shown", {{place, false}, {place, true}}},
        {"to nothing, another size, back", {{QRect(20, 10, 0, 0), true}, {QRect(5, 5, 120, 90), true}, {place, true}}},
        {"twice to nothing and back",
         {{QRect(), true}, {place, true}, {QRect(), false}, {QRect(), true}, {place, true}}},
    };
    const Bar& blue = kBars[6];
    const auto picture = uniform(32, 24, blue.ycc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = blackWindow(300, 200);
        OpenDisplay tile(QRectF(place), window.get());
        tile.setDeviceName("10.0.0.1/CH1");
        tile.setRecording(true);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        tile.displayYUV422(picture.data(), 32, 24);
        QImage screen;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return pictureAndCaptionsMissing(screen = screenGrab(window.get()).copy(place), blue.rgb).empty(); },
            kScreenWait))
            << "before: missing" << pictureAndCaptionsMissing(screen, blue.rgb);
        for (const Step& step : c.steps) {
            tile.setDisplayArea(QRectF(step.area));
            tile.view()->setVisible(step.visible);
            QTest::qWait(30);  // drawn and composed in between
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return pictureAndCaptionsMissing(screen = screenGrab(window.get()).copy(place), blue.rgb).empty(); },
            kScreenWait))
            << "on screen, missing" << pictureAndCaptionsMissing(screen, blue.rgb);
        EXPECT_EQ(pictureAndCaptionsMissing(grab(tile), blue.rgb), "") << "framebuffer";
        EXPECT_EQ(pictureAndCaptionsMissing(windowGrab(window.get()).copy(place), blue.rgb), "") << "window grab";
        EXPECT_EQ(tile.pictureCount(), 1u);
    }
}

// Sixteen idle tiles in one window, made and shown the grid's way: every tile
// shows its own number, glyph for glyph, on the screen, in a window grab and in
// its framebuffer, as a tile alone shows it. Several cell sizes, since which
// glyphs come out wrong depends on where they fall.
TEST(TileInWindow, SixteenNumbersInOneWindow) {
    using namespace inwindow;
    constexpr int kTiles = 16;
    std::vector<QImage> expectedInk;
    for (int i = 0; i < kTiles; ++i) expectedInk.push_back(numberInk(QString::number(i + 1)));

    for (const QSize cell : {QSize(200, 150), QSize(250, 185), QSize(161, 121), QSize(230, 171)}) {
        SCOPED_TRACE(testing::Message() << "cells " << cell.width() << "x" << cell.height());
        const QRect inside(2, 2, cell.width() - 4, cell.height() - 4);  // clear of the grey frame

        std::vector<QImage> alone;
        {
            auto window = blackWindow(cell.width(), cell.height());
            OpenDisplay tile(QRectF(QPointF(0, 0), QSizeF(cell)), window.get());
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            for (int i = 0; i < kTiles; ++i) {
                tile.setIndex(std::to_string(i + 1));
                tile.setNeedsDisplay();
                alone.push_back(grab(tile));
            }
        }

        auto grid = blackWindow(4 * cell.width(), 4 * cell.height());
        std::vector<std::unique_ptr<OpenDisplay>> tiles;
        for (int i = 0; i < kTiles; ++i) {
            tiles.push_back(std::make_unique<OpenDisplay>(QRectF(), grid.get()));
            tiles.back()->setIndex(std::to_string(i + 1));
            tiles.back()->view()->hide();
        }
        grid->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
        std::vector<QRect> cells;
        for (int i = 0; i < kTiles; ++i) {
            cells.emplace_back(QPoint((i % 4) * cell.width(), (i / 4) * cell.height()), cell);
            tiles[i]->setDisplayArea(QRectF(cells.back()));
            tiles[i]->view()->show();
        }

        // Until the screen shows what the tiles alone show; the checks below say what differs.
        QImage screen;
        (void)QTest::qWaitFor(
            [&] {
                screen = screenGrab(grid.get());
                for (int i = 0; i < kTiles; ++i)
                    if (differingInside(screen.copy(cells[i]), alone[i])) return false;
                return true;
            },
            kScreenWait);
        const QImage shot = windowGrab(grid.get());
        for (int i = 0; i < kTiles; ++i) {
            const struct {
                const char* name;
                QImage image;
            } views[] = {{"screen", screen.copy(cells[i])}, {"window grab", shot.copy(cells[i])}, {"framebuffer", grab(*tiles[i])}};
            for (const auto& v : views) {
                EXPECT_GT(overlap(ink(v.image, inside), expectedInk[i]), 0.8) << v.name << ", tile " << i + 1;
                EXPECT_EQ(differingInside(v.image, alone[i]), 0) << v.name << ", tile " << i + 1;
            }
            EXPECT_GT(overlap(ink(alone[i], inside), expectedInk[i]), 0.8) << "alone, tile " << i + 1;
        }
    }
}

}  // namespace
