/*
 * Puts a search form and a movie view side by side and links them through the notification centre
 * instead of a direct call. A posted record is unpacked, its file name becomes a path, and the
 * movie view tries to open it; a failure ends in an alert. The observer lives exactly as long as
 * the page.
 */
#include "LocalRecordViewController.h"

#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/NotificationNames.h"
#include "app/QVLocalFolderEntity.h"
#include "app/QVMovieView.h"
#include "app/RecSearchViewController.h"
#include "host/AlertPresenter.h"
#include "host/Localized.h"

LocalRecordViewController::LocalRecordViewController(QWidget* parent) : BaseViewController(parent) {
    _mainLayoutSplitView = new QSplitter(Qt::Horizontal, this);
    _fileLayoutView = new QWidget(_mainLayoutSplitView);
    _fileViewController = new RecSearchViewController(_fileLayoutView);
    auto* pane = new QVBoxLayout(_fileLayoutView);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->addWidget(_fileViewController);
    // Wide enough for the whole result table.
    _fileLayoutView->setFixedWidth(std::max(kFilePaneWidth, _fileLayoutView->minimumSizeHint().width()));
    _movieView = new QVMovieView(_mainLayoutSplitView);
    _mainLayoutSplitView->addWidget(_fileLayoutView);
    _mainLayoutSplitView->addWidget(_movieView);
    // The divider stays where the pane ends and cannot be dragged.
    _mainLayoutSplitView->setChildrenCollapsible(false);
    // Handle 1 is the one between the two widgets; handle 0 exists in every splitter but stays
    // hidden.
    _mainLayoutSplitView->handle(1)->setEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_mainLayoutSplitView);

    _token = host::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification::kStartLocalRecord), this, [this](const host::Notification& n) {
            // A notification carrying any other kind of object is ignored.
            if (n.object.canConvert<BoxedVideoFileInfo>()) startRecord(n.object.value<BoxedVideoFileInfo>().record());
        });
}

LocalRecordViewController::~LocalRecordViewController() {
    // The observer captures this page, so it must be gone before the page is.
    host::NotificationCenter::defaultCenter().removeObserver(_token);
}

void LocalRecordViewController::windowDidResize() {
    const int pane = _fileLayoutView->width();
    // The movie view takes all width beyond the pane: 1000 wide with a pane of 280 gives 280 and
    // 720, and never less than 0.
    _mainLayoutSplitView->setSizes({pane, std::max(0, width() - pane)});
}

void LocalRecordViewController::startRecord(const VideoFileInfo& record) {
    // The name is read by its stored length, not up to a terminator. A null name gives an empty
    // path, which still goes to the movie view.
    const QString path =
        record.pFileName ? QString::fromUtf8(record.pFileName, qsizetype(record.nFileNameLength)) : QString();
    QString error;
    if (_movieView->openMovie(path, &error)) return;
    host::Alert a;
    // Only the last path component is shown, so "/a/b/c.mp4" is reported as "c.mp4".
    a.messageText = QStringLiteral("The file \u201c%1\u201d couldn't be opened.").arg(path.section('/', -1));
    a.informativeText = error;
    a.buttons = {QString::fromStdString(host::Localized("", "OK"))};
    a.style = host::Alert::Style::Critical;
    host::alertPresenter()->present(std::move(a));
}
