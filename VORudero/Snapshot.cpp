/*
 * Turns a packed YUYV picture into a 32-bit image and stores images as JPEG files. The conversion
 * goes pixel pair by pixel pair through yuvToRgb into a QImage's own memory. Saving makes the
 * folder, builds a name from the clock, encodes in memory and then writes through a raw
 * descriptor. Failures come back as a null image or an empty optional, and those met while saving
 * are also logged. No state is kept between calls.
 */
#include "Snapshot.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Log.h"
#include "base/NewFile.h"

namespace snapshot {

namespace {

uint8_t clampByte(double v) {
    // The range check works on a long because a double outside 0..255 cannot be converted directly
    // to uint8_t with a defined result: 300.7 becomes 300, then 255.
    const long t = static_cast<long>(v);  // toward zero first, then into range
    return static_cast<uint8_t>(std::clamp(t, 0L, 255L));
}

}  // namespace

Rgb yuvToRgb(int y, int u, int v) {
    const double Y = y, U = u - 128, V = v - 128;
    // Chroma is centred on 128, so u = v = 128 gives grey. With y = 100, u = 128, v = 228: r =
    // 237.5 -> 237, g = 29.6875 -> 29, b = 100.
    return {clampByte(Y + 1.375 * V), clampByte(Y - 0.34375 * U - 0.703125 * V), clampByte(Y + 1.734375 * U)};
}

void yuyvToRgb32(const uint8_t* yuyv, std::size_t bytes, int width, int height, uint32_t* out) {
    if (!yuyv || !out || width <= 0 || height <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    uint8_t y0 = 0, u = 128, y1 = 0, v = 128;
    for (std::size_t r = 0; r < h; ++r) {
        for (std::size_t c = 0; c < w; ++c) {
            const std::size_t i = r * w + c;
            if (c % 2 == 0) {
                const std::size_t at = 2 * i;
                // Four bytes carry two pixels, so a group cut short by the end of the data
                // blackens both. The extra ++c skips the second one, which would otherwise be
                // computed from the previous group's samples.
                if (at + 4 > bytes) {
                    out[i] = 0xFF000000u;
                    if (c + 1 < w) out[i + 1] = 0xFF000000u;
                    ++c;
                    continue;
                }
                y0 = yuyv[at];
                u = yuyv[at + 1];
                y1 = yuyv[at + 2];
                v = yuyv[at + 3];
            }
            const Rgb p = yuvToRgb(c % 2 == 0 ? y0 : y1, u, v);
            out[i] = 0xFF000000u | (uint32_t{p.r} << 16) | (uint32_t{p.g} << 8) | p.b;
        }
    }
}

QImage imageFromYuyv(const uint8_t* yuyv, std::size_t bytes, int width, int height) {
    if (!yuyv || width <= 0 || height <= 0) return {};
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull()) return {};
    // Rows of a 32-bit image are contiguous: width x 4 bytes each.
    yuyvToRgb32(yuyv, bytes, width, height, reinterpret_cast<uint32_t*>(image.bits()));
    return image;
}

std::optional<std::string> saveAsJpegWithName(const QString& path, const QImage& image) {
    if (image.isNull()) return std::nullopt;
    // Encoded in memory first, so that a failed write reads as the system tells it
    // ("No space left on device"), not as the encoder's "Unknown error".
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(100);
        if (!writer.write(image)) {
            VOR_LOG_ERROR("Image %s not written: %s", qPrintable(path), qPrintable(writer.errorString()));
            return std::nullopt;
        }
    }
    // Never over a file that is there: a taken name gives way to the next in its form.
    const vor::NewFile made = vor::CreateNewFile(QFile::encodeName(path).toStdString(), 0644);
    if (made.fd < 0) {
        VOR_LOG_ERROR("Image %s not written: %s", made.path.c_str(), std::strerror(made.error));
        return std::nullopt;
    }
    int error = 0;
    // write() may take only part of the data, so at advances by what was accepted; an interrupted
    // call is simply repeated.
    for (qsizetype at = 0; at < jpeg.size() && !error;) {
        const ssize_t w = ::write(made.fd, jpeg.constData() + at, static_cast<std::size_t>(jpeg.size() - at));
        if (w > 0) at += w;
        else if (w == 0) error = EIO;
        else if (errno != EINTR) error = errno;
    }
    // close() can be the first to report a failed write, so its result counts too, but an earlier
    // error is kept as the cause.
    if (::close(made.fd) != 0 && !error && errno != EINTR) error = errno;
    if (error) {
        // Ours, made a moment ago: no part of a picture is left behind.
        ::unlink(made.path.c_str());
        VOR_LOG_ERROR("Image %s not written: %s", made.path.c_str(), std::strerror(error));
        return std::nullopt;
    }
    // This may differ from the requested path, so callers should use the returned one.
    return QFile::decodeName(QByteArray::fromStdString(made.path)).toStdString();
}

QString fileNameForNow() {
    return QStringLiteral("Image-%1.jpeg").arg(QString::fromStdString(vor::LocalStamp(vor::WallNow())));
}

std::optional<std::string> saveToFolder(const std::string& folder, const QImage& image) {
    // Checked before mkpath so that an empty image leaves no new folder behind.
    if (image.isNull()) return std::nullopt;
    const QString dir = QString::fromStdString(folder);
    if (!QDir().mkpath(dir)) {
        VOR_LOG_ERROR("Folder %s cannot be created", folder.c_str());
        return std::nullopt;
    }
    const QString path = QDir(dir).filePath(fileNameForNow());
    VOR_LOG_INFO("Save Image Path %s", qPrintable(path));
    return saveAsJpegWithName(path, image);
}

}  // namespace snapshot
