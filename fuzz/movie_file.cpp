// A local recording as the movie view reads it: any file is refused or read to
// its end (within a bound on the pictures it may claim), every picture it gives
// has a size and the bytes for it; a seek half way gives pictures of the same
// kind, never a crash.
#include <QFile>
#include <cstdio>

#include "FuzzCheck.h"
#include "Scratch.h"
#include "app/QVMovie.h"

namespace {

const QString& filePath() {
    static const fuzzkit::Scratch scratch("movie");
    static const QString path = QString::fromStdString(scratch.path() + "/movie.mp4");
    return path;
}

// More than a damaged file may make the reader go through.
constexpr int kMostPictures = 400;

void readSome(MovieReader& reader, int most) {
    MoviePicture p;
    for (int i = 0; i < most && reader.next(p); ++i) {
        VOR_FUZZ_CHECK(p.picture && p.picture->width > 0 && p.picture->height > 0);
        VOR_FUZZ_CHECK(p.picture->bytes.size() >= std::size_t(p.picture->width) * 2 * std::size_t(p.picture->height));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString& path = filePath();
    std::FILE* f = std::fopen(QFile::encodeName(path).constData(), "wb");
    VOR_FUZZ_CHECK(f && std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
    QString error;
    std::unique_ptr<MovieReader> reader = MovieReader::open(path, &error);
    if (!reader) {
        VOR_FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    VOR_FUZZ_CHECK(reader->duration() >= 0 && reader->frameDuration() > 0);
    readSome(*reader, kMostPictures);
    if (reader->seekBefore(reader->duration() / 2)) readSome(*reader, 8);
    return 0;
}
