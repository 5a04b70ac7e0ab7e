// The local recordings scanner over a folder whose file names come from the
// input: the first four bytes are the day asked for (year little-endian, month,
// day) and a flags byte follows (bit 0: a link back to the folder, bit 1: the
// names go into the channel-1 folder); the rest is names, one a line, written
// to disk as raw bytes. Whatever the names, the scan ends, every recording it
// gives lies in the folder, is of the day asked for and has a name long enough
// for its fields; the image listing gives only files of its extensions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Scratch.h"
#include "app/QVLocalFolderEntity.h"

namespace {

const std::string& base() {
    static const fuzzkit::Scratch scratch("names");
    return scratch.path();
}

bool validUtf8(const std::string& s) {
    const QByteArray b(s.data(), qsizetype(s.size()));
    return QString::fromUtf8(b).toUtf8() == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    TimeInfo day{};
    day.year = static_cast<int16_t>(data[0] | data[1] << 8);
    day.month = data[2];
    day.day = data[3];
    const uint8_t flags = data[4];

    std::error_code ec;
    std::filesystem::remove_all(base(), ec);
    const std::string folder = base() + "/dev";
    const std::string target = (flags & 2) ? folder + "/1" : folder;
    std::filesystem::create_directories(target, ec);
    VOR_FUZZ_CHECK(!ec);
    if (flags & 1) (void)symlink(folder.c_str(), (target + "/loop").c_str());

    // Names as a file system takes them: no "/", no NUL, at most 255 bytes.
    std::string name;
    int files = 0;
    auto flush = [&] {
        if (name.size() > 255) name.resize(255);
        if (!name.empty() && name != "." && name != ".." && files < 64) {
            const int fd = ::open((target + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            if (fd >= 0) {
                (void)::write(fd, name.data(), name.size() % 7);
                ::close(fd);
                ++files;
            }
        }
        name.clear();
    };
    for (size_t i = 5; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') flush();
        else name += (c == '/' || c == '\0') ? '_' : c;
    }
    flush();

    const QString qfolder = QString::fromStdString(folder);
    QVLocalFolderEntity scanner(qfolder);
    scanner.setFilters({QStringLiteral("mp4")});
    const QList<BoxedVideoFileInfo> found = scanner.childrenWithStart(day, day, (flags & 2) ? 1 : 0);
    VOR_FUZZ_CHECK(found.size() <= files);
    for (const BoxedVideoFileInfo& b : found) {
        const VideoFileInfo& r = b.record();
        VOR_FUZZ_CHECK(r.pFileName != nullptr);
        const QString path = b.path();
        VOR_FUZZ_CHECK(path.startsWith(qfolder + QLatin1Char('/')));
        const QString leaf = path.section(QLatin1Char('/'), -1);
        VOR_FUZZ_CHECK(leaf.endsWith(QStringLiteral(".mp4")) && leaf.size() >= 18);
        VOR_FUZZ_CHECK(r.StartTime.year == day.year && r.StartTime.month == day.month && r.StartTime.day == day.day);
        VOR_FUZZ_CHECK(r.nFileType == 1 && r.nParam1 == 1);
        const std::string raw(r.pFileName, r.nFileNameLength);
        if (validUtf8(raw)) {
            struct stat st{};
            VOR_FUZZ_CHECK(lstat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode));
            VOR_FUZZ_CHECK(r.nFileSize == static_cast<uint32_t>(st.st_size));
        }
    }

    QVLocalFolderEntity images(QString::fromStdString(target));
    images.setFilters({QStringLiteral("jpg"), QStringLiteral("bmp")});
    const auto listed = images.childrenImage();
    VOR_FUZZ_CHECK(listed.has_value());
    for (const LocalFileItem& item : *listed) {
        const QString leaf = item.imageTitle();
        VOR_FUZZ_CHECK(leaf.endsWith(QStringLiteral(".jpg")) || leaf.endsWith(QStringLiteral(".bmp")));
        VOR_FUZZ_CHECK(item.fileNameLength() == leaf.size());
    }
    return 0;
}
