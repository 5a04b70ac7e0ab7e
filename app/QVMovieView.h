#pragma once
// The movie view of the local recordings page: plays an MP4 file (its H.264
// track) into an OpenDisplay tile. The file is read with libavformat, its
// samples turned into start-code access units and decoded by the player's own
// decoder, paced by the track's frame rate on a thread of the view's movie.
// The last picture stays when the movie ends.
#include <QString>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class OpenDisplay;

class QVMovie {
public:
    // The movie of the file; none (and *error says why) when it cannot be opened
    // as a movie with an H.264 track.
    static std::unique_ptr<QVMovie> open(const QString& path, QString* error);
    ~QVMovie();
    QVMovie(const QVMovie&) = delete;
    QVMovie& operator=(const QVMovie&) = delete;

    // Plays from the start into the tile (which must outlive stop()).
    void play(OpenDisplay* tile);
    // Ends playing and waits for the movie's thread.
    void stop();

    QString path() const { return _path; }
    int width() const { return _width; }
    int height() const { return _height; }
    double frameRate() const { return _frameRate; }
    // Pictures handed to the tile so far, and whether the end was reached.
    int picturesShown() const { return _shown; }
    bool finished() const { return _finished; }

private:
    struct Media;
    QVMovie();
    void run(OpenDisplay* tile);

    QString _path;
    std::unique_ptr<Media> _media;
    int _width = 0, _height = 0;
    double _frameRate = 25;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::atomic<int> _shown{0};
    std::atomic<bool> _finished{false};
};

class QVMovieView : public QWidget {
    Q_OBJECT
public:
    explicit QVMovieView(QWidget* parent = nullptr);
    ~QVMovieView() override;

    // Opens the file; on success it becomes the view's movie and starts playing,
    // on failure the view keeps what it had and *error says why.
    bool openMovie(const QString& path, QString* error);
    QVMovie* movie() const { return _movie.get(); }
    OpenDisplay* display() const { return _display.get(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::unique_ptr<OpenDisplay> _display;
    std::unique_ptr<QVMovie> _movie;
};
