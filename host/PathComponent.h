#pragma once
// Texts that come from outside (a device address, a device's file name) become
// part of a local path only through this: one component, never a path.
#include <QString>

namespace host {

// The text as a single safe file-name component: "/" and NUL become "_", and
// "", "." and ".." become "_". Ordinary names (addresses, host names) pass unchanged.
QString SafePathComponent(const QString& text);

}  // namespace host
