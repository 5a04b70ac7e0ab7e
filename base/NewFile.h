#pragma once
// Files made for the user (recordings, snapshots, downloads) never take the
// place of a file that is there: each is created only where no file is, in one
// step with the system (no look first, so two writers at once each get a file).
// A taken name gives way to the next free one in the same form, so that the
// name still reads as the file's time: a name whose last part before the
// extension is a "yyyyMMdd-HHmmss" stamp takes the next second's stamp, the way
// the local pages read it; any other name takes "-1", "-2", ... before the
// extension. A later name taken is logged.
//
// The calendar time those names are made from comes from WallNow(), which tests
// can set.
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

namespace vor {

struct NewFile {
    int fd = -1;       // open for writing; the caller owns it (-1: none made)
    std::string path;  // the name the file was made under, or the one that failed
    int error = 0;     // the system's error number when none was made
};

// Creates the file at path, or at the next free name in its form (mode as
// open() takes it). Gives up after a day of names (86,400), all taken.
NewFile CreateNewFile(const std::string& path, mode_t mode = 0644);

// The name `step` places after `path` in its form (step 0: path itself),
// without looking at the disk.
std::string NameInForm(const std::string& path, unsigned step);

// "yyyyMMdd-HHmmss" of t in local time.
std::string LocalStamp(std::time_t t);

// The calendar time the program names its files by: the system's, unless a
// test set a clock. An empty function restores the system's.
std::time_t WallNow();
using WallClock = std::function<std::time_t()>;
void SetWallClock(WallClock clock);

}  // namespace vor
