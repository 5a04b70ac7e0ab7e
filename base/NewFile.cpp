#include "base/NewFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Log.h"

namespace vor {
namespace {

// A folder that holds a day of names in one form is not one to keep trying.
constexpr unsigned kMaxNames = 86400;
constexpr std::size_t kStampLength = 15;  // yyyyMMdd-HHmmss

// Where the name's extension begins (its last dot, not at the name's start), or
// the path's end when it has none.
std::size_t extensionAt(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of('.');
    return dot != std::string::npos && dot > name ? dot : path.size();
}

bool digits(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int number(const std::string& s, std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// The calendar fields of the stamp that ends at `end` in path, if one does.
bool stampBefore(const std::string& path, std::size_t end, std::tm* out) {
    const std::size_t slash = path.find_last_of('/', end == 0 ? 0 : end - 1);
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (end < name + kStampLength) return false;
    const std::size_t at = end - kStampLength;
    if (!digits(path, at, 8) || path[at + 8] != '-' || !digits(path, at + 9, 6)) return false;
    std::tm t{};
    t.tm_year = number(path, at, 4) - 1900;
    t.tm_mon = number(path, at + 4, 2) - 1;
    t.tm_mday = number(path, at + 6, 2);
    t.tm_hour = number(path, at + 9, 2);
    t.tm_min = number(path, at + 11, 2);
    t.tm_sec = number(path, at + 13, 2);
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 59)
        return false;
    *out = t;
    return true;
}

std::mutex& ClockMutex() {
    static std::mutex m;
    return m;
}
WallClock& Clock() {
    static WallClock clock;
    return clock;
}

}  // namespace

std::string NameInForm(const std::string& path, unsigned step) {
    if (step == 0) return path;
    const std::size_t ext = extensionAt(path);
    std::tm t{};
    if (stampBefore(path, ext, &t)) {
        // Calendar arithmetic on the text itself (as if universal time): the next
        // stamp is the next second's whatever the zone's clock changes do.
        t.tm_sec += static_cast<int>(step);
        const std::time_t moved = timegm(&t);
        std::tm next{};
        gmtime_r(&moved, &next);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &next);
        return path.substr(0, ext - kStampLength) + stamp + path.substr(ext);
    }
    return path.substr(0, ext) + "-" + std::to_string(step) + path.substr(ext);
}

NewFile CreateNewFile(const std::string& path, mode_t mode) {
    NewFile made;
    for (unsigned step = 0; step < kMaxNames; ++step) {
        made.path = NameInForm(path, step);
        int fd;
        do fd = ::open(made.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (step > 0) Log(LogLevel::Info, "%s is taken: the file is made as %s", path.c_str(), made.path.c_str());
            made.fd = fd;
            made.error = 0;
            return made;
        }
        made.error = errno;
        if (made.error != EEXIST) return made;
    }
    Log(LogLevel::Error, "%s and the %u names after it are taken", path.c_str(), kMaxNames - 1);
    made.path = path;
    return made;
}

std::string LocalStamp(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::time_t WallNow() {
    std::lock_guard<std::mutex> l(ClockMutex());
    return Clock() ? Clock()() : std::time(nullptr);
}

void SetWallClock(WallClock clock) {
    std::lock_guard<std::mutex> l(ClockMutex());
    Clock() = std::move(clock);
}

}  // namespace vor
