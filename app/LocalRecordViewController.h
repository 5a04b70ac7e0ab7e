#pragma once
// The local recordings page: the search form in a fixed pane on the left (280
// points, wider when its result table needs it), the movie view on the right.
// "StartLocalRecordNotification" from the form plays its record's file; a file
// that cannot be opened is reported and the view keeps what it showed.
#include "app/BaseViewController.h"

class QSplitter;
class QVMovieView;
class RecSearchViewController;
struct VideoFileInfo;

class LocalRecordViewController : public BaseViewController {
    Q_OBJECT
public:
    // The narrowest the file pane gets.
    static constexpr int kFilePaneWidth = 280;

    explicit LocalRecordViewController(QWidget* parent = nullptr);
    ~LocalRecordViewController() override;

    // Plays the record's file in the movie view.
    void startRecord(const VideoFileInfo& record);

    RecSearchViewController* fileViewController() const { return _fileViewController; }
    QVMovieView* movieView() const { return _movieView; }
    QSplitter* mainLayoutSplitView() const { return _mainLayoutSplitView; }

protected:
    void windowDidResize() override;

private:
    QSplitter* _mainLayoutSplitView = nullptr;
    QWidget* _fileLayoutView = nullptr;
    QVMovieView* _movieView = nullptr;
    RecSearchViewController* _fileViewController = nullptr;
    host::NotificationCenter::Token _token = 0;
};
