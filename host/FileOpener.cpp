/*
 * Turns local paths and web addresses into URLs for one process-wide opener, which is swapped and
 * fetched under a mutex but called after the lock is released, through the caller's own
 * shared_ptr, so a replacement cannot destroy it mid-call.
 */
#include "FileOpener.h"

#include <QDesktopServices>
#include <mutex>

namespace host {
namespace {

class DesktopOpener : public FileOpener {
public:
    bool openUrl(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

std::mutex g_mutex;
std::shared_ptr<FileOpener> g_opener;

}  // namespace

std::shared_ptr<FileOpener> fileOpener() {
    std::lock_guard lock(g_mutex);
    if (!g_opener) g_opener = std::make_shared<DesktopOpener>();
    return g_opener;
}

void setFileOpener(std::shared_ptr<FileOpener> opener) {
    std::lock_guard lock(g_mutex);
    g_opener = opener ? std::move(opener) : std::make_shared<DesktopOpener>();
}

bool openFolder(const QString& path) { return fileOpener()->openUrl(QUrl::fromLocalFile(path)); }

bool openFile(const QString& path) { return fileOpener()->openUrl(QUrl::fromLocalFile(path)); }

bool openWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // A bare host name parses as a valid relative URL, so the scheme has to be checked as well.
    if (address.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return false;
    return fileOpener()->openUrl(url);
}

}  // namespace host
