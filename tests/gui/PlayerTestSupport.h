#pragma once
// What the player-into-tile suites share: fixtures, ffmpeg's own decode of a
// fixture's picture as the reference, the difference between a tile and that
// picture, and a delegate that takes the feedback a live test does not look at.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "VORudero/VORudero.h"
#include "tests/kit/QuietDelegate.h"

namespace tiletest {

inline std::string fixture(const char* name) { return std::string(VOR_FIXTURE_DIR) + "/" + name; }

// The fixture's picture n as RGB, decoded and converted by the ffmpeg command line.
inline QImage referencePicture(const std::string& path, int n, int width, int height) {
    const std::string out = "/tmp/vor-ref-" + std::to_string(::getpid()) + ".rgb";
    const std::string cmd = "ffmpeg -v error -y -i '" + path + "' -vf 'select=eq(n\\," + std::to_string(n) +
                            ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    QImage img(width, height, QImage::Format_RGB888);
    FILE* f = std::fopen(out.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f) {
        for (int y = 0; y < height; ++y) EXPECT_EQ(std::fread(img.scanLine(y), 3, width, f), size_t(width));
        std::fclose(f);
    }
    std::remove(out.c_str());
    return img.convertToFormat(QImage::Format_RGB32);
}

// Mean absolute difference per channel between the tile's inside (one pixel of
// border) and a picture.
inline double meanDifference(const QImage& tile, const QImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb a = tile.pixel(x + 1, y + 1), b = picture.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    return sum / (3.0 * picture.width() * picture.height());
}

using NoFeedback = kit::QuietDelegate;

}  // namespace tiletest
