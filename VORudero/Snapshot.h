#pragma once
// Snapshots: a packed YUYV 4:2:2 picture (Y0 Cb Y1 Cr) converted to RGB on the
// CPU and written as a JPEG file at the highest quality. Buffers are sized from
// the picture, so any picture size the decoder gives can be saved.
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace snapshot {

// One pixel of the conversion: Y with the pair's Cb and Cr, computed in double
// precision, truncated toward zero and clamped to 0..255.
struct Rgb {
    uint8_t r, g, b;
};
Rgb yuvToRgb(int y, int u, int v);

// Converts w x h pixels of YUYV (at most bytes bytes are read) into 32-bit
// pixels 0xFFRRGGBB, w per row, rows top to bottom. Pixels the source does not
// cover stay black.
void yuyvToRgb32(const uint8_t* yuyv, std::size_t bytes, int width, int height, uint32_t* out);

// The picture as an image; null for an empty picture.
QImage imageFromYuyv(const uint8_t* yuyv, std::size_t bytes, int width, int height);

// JPEG at quality 100, made only where no file is: a taken name gives way to the
// next free one in its form (base/NewFile.h). The path written, or none.
std::optional<std::string> saveAsJpegWithName(const QString& path, const QImage& image);

// "Image-yyyyMMdd-HHmmss.jpeg" for the current local time (vor::WallNow()).
QString fileNameForNow();

// Creates the folder when needed and saves the image in it under fileNameForNow(),
// or the next free second's: the path written, or none when nothing could be written.
std::optional<std::string> saveToFolder(const std::string& folder, const QImage& image);

}  // namespace snapshot
