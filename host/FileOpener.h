#pragma once
// Opening a folder in the file manager, a file in its application, or a web
// address in the browser. Pages go through fileOpener(), so tests can put a
// recording opener in its place.
#include <QString>
#include <QUrl>
#include <memory>

namespace host {

class FileOpener {
public:
    virtual ~FileOpener() = default;
    virtual bool openUrl(const QUrl& url) = 0;
};

std::shared_ptr<FileOpener> fileOpener();
// Null restores the desktop's opener.
void setFileOpener(std::shared_ptr<FileOpener> opener);

bool openFolder(const QString& path);
bool openFile(const QString& path);
// An empty or malformed address opens nothing and answers false.
bool openWebAddress(const QString& address);

}  // namespace host
