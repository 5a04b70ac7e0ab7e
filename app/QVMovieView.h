#pragma once
// The movie view of the local recordings page: an MP4 file's pictures in an
// OpenDisplay tile (QVMovie plays them), under it the controls a movie view
// carries: play/pause (the button, or Space), the elapsed time, a position
// slider that seeks where it is clicked or dragged, and the movie's length.
// The last picture stays when the movie ends.
//
// Threads: the movie hands its pictures to the tile on its own thread; the
// controls follow its status on the GUI thread (one refresh queued at a time).
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/QVMovie.h"

class OpenDisplay;
class QLabel;
class QPushButton;
class QVSlider;

class QVMovieView : public QWidget {
    Q_OBJECT
public:
    explicit QVMovieView(QWidget* parent = nullptr);
    ~QVMovieView() override;

    // Opens the file; on success it becomes the view's movie and starts playing,
    // on failure the view keeps what it had and *error says why.
    bool openMovie(const QString& path, QString* error);
    // The clock of the movies opened from now on (tests decide when pictures are due).
    void setClock(std::shared_ptr<MovieClock> clock) { _clock = std::move(clock); }

    // Play when paused or ended, else pause.
    void togglePlay();

    QVMovie* movie() const { return _movie.get(); }
    OpenDisplay* display() const { return _display.get(); }
    QPushButton* playButton() const { return _playButton; }
    QVSlider* positionSlider() const { return _positionSlider; }
    QLabel* elapsedLabel() const { return _elapsedLabel; }
    QLabel* durationLabel() const { return _durationLabel; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The controls from the movie's status (GUI thread).
    void refresh();
    void placeChildren();

    std::unique_ptr<OpenDisplay> _display;
    std::shared_ptr<MovieClock> _clock;
    std::unique_ptr<QVMovie> _movie;
    std::atomic<bool> _refreshQueued{false};
    // The row under the picture.
    QWidget* _controls = nullptr;
    QPushButton* _playButton = nullptr;
    QLabel* _elapsedLabel = nullptr;
    QVSlider* _positionSlider = nullptr;
    QLabel* _durationLabel = nullptr;
};

// A movie time as the controls show it: minutes and seconds ("01:05"), with
// hours in front from one hour on ("1:02:03").
QString movieTimeText(std::int64_t milliseconds);
