// The GL side of the hand-off: one tile showing 720p YUYV pictures on whatever GL
// the X server offers (Mesa's software rasteriser under Xvfb). Each picture is
// uploaded, drawn and read back (the read-back makes the drawing really happen);
// drawing and reading back the same picture again is measured too, and the
// difference is the upload. The reference is copying the picture once.
// Run under X; MESA_EXTENSION_OVERRIDE=-GL_MESA_ycbcr_texture measures the shader path.
#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VORudero/OpenDisplay.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int w = 1280, h = 720, frames = 200;
    OpenDisplay tile(QRectF(0, 0, w + 2, h + 2));
    tile.view()->show();
    for (int i = 0; i < 50 && !tile.isValid(); ++i) app.processEvents();
    if (!tile.isValid()) {
        std::fprintf(stderr, "no GL tile (is there an X server?)\n");
        return 2;
    }
    std::vector<uint8_t> pictures[2] = {std::vector<uint8_t>(size_t(w) * h * 2, 0x80),
                                        std::vector<uint8_t>(size_t(w) * h * 2, 0x40)};
    using Clock = std::chrono::steady_clock;
    auto perFrame = [&](bool newPicture) {
        const auto t0 = Clock::now();
        for (int i = 0; i < frames; ++i) {
            if (newPicture) tile.displayYUV422(pictures[i & 1].data(), w, h);
            tile.grabFramebuffer();
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / frames;
    };
    const double withUpload = perFrame(true);
    const double drawOnly = perFrame(false);
    std::vector<uint8_t> copy(pictures[0].size());
    const auto c0 = Clock::now();
    for (int i = 0; i < frames; ++i) std::memcpy(copy.data(), pictures[i & 1].data(), copy.size());
    const double copyMs = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / frames;
    std::printf("720p tile (%s): upload, draw and read back %.2f ms; draw and read back %.2f ms; upload %.2f ms; "
                "one copy of the picture %.3f ms\n",
                tile.usesYcbcrTexture() ? "YCbCr texture" : "conversion shader", withUpload, drawOnly,
                withUpload - drawOnly, copyMs);
    return 0;
}
