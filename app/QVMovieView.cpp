#include "QVMovieView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>
#include <limits>

#include "VORudero/OpenDisplay.h"
#include "app/QVControls.h"
#include "host/Localized.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

// A step of the slider's keys: a second with the arrows, ten with page up and down.
constexpr int kSingleStep = 1000;
constexpr int kPageStep = 10000;

}  // namespace

QString movieTimeText(std::int64_t milliseconds) {
    const std::int64_t s = std::max<std::int64_t>(milliseconds, 0) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QChar('0'))
            .arg(s % 60, 2, 10, QChar('0'));
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}

QVMovieView::QVMovieView(QWidget* parent) : QWidget(parent), _clock(MovieClock::system()) {
    // A click on the picture gives the view the keys (Space plays and pauses).
    setFocusPolicy(Qt::ClickFocus);
    _display = std::make_unique<OpenDisplay>(QRectF(), this);
    _display->setShowTitle(false);
    if (QWidget* v = _display->view()) v->setParent(this);

    _controls = new QWidget(this);
    _playButton = new QPushButton(tr_("Pause"), _controls);
    // As wide as its wider caption, so the controls beside it never move.
    const int pauseWidth = _playButton->sizeHint().width();
    _playButton->setText(tr_("Play"));
    _playButton->setMinimumWidth(std::max(pauseWidth, _playButton->sizeHint().width()));
    _elapsedLabel = new QLabel(movieTimeText(0), _controls);
    _durationLabel = new QLabel(movieTimeText(0), _controls);
    for (QLabel* l : {_elapsedLabel, _durationLabel}) {
        l->setAlignment(Qt::AlignCenter);
        l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")));
    }
    _positionSlider = new QVSlider(Qt::Horizontal, _controls);
    _positionSlider->setSingleStep(kSingleStep);
    _positionSlider->setPageStep(kPageStep);
    auto* row = new QHBoxLayout(_controls);
    row->setContentsMargins(4, 2, 4, 2);
    row->addWidget(_playButton);
    row->addWidget(_elapsedLabel);
    row->addWidget(_positionSlider, 1);
    row->addWidget(_durationLabel);

    connect(_playButton, &QPushButton::clicked, this, [this] { togglePlay(); });
    // Every move the user makes (a click on the groove, a drag, a key) seeks
    // there; the view's own updates come with the slider's signals blocked.
    connect(_positionSlider, &QSlider::valueChanged, this, [this](int value) {
        if (_movie) _movie->seek(value);
    });
    refresh();
}

QVMovieView::~QVMovieView() {
    // The movie draws into the tile and reports to this view: it ends first.
    _movie.reset();
    _display.reset();
}

bool QVMovieView::openMovie(const QString& path, QString* error) {
    std::unique_ptr<QVMovie> movie = QVMovie::open(path, error, _clock);
    if (!movie) return false;
    _movie.reset();
    _movie = std::move(movie);
    _display->clear();
    OpenDisplay* tile = _display.get();
    _movie->start([tile](const SharedPicture& picture, std::int64_t) { tile->displayPicture(picture); },
                  [this] {
                      if (_refreshQueued.exchange(true)) return;
                      QMetaObject::invokeMethod(
                          this,
                          [this] {
                              _refreshQueued = false;
                              refresh();
                          },
                          Qt::QueuedConnection);
                  });
    refresh();
    return true;
}

void QVMovieView::togglePlay() {
    if (!_movie) return;
    _movie->togglePlay();
    refresh();
}

void QVMovieView::refresh() {
    const bool have = _movie != nullptr;
    for (QWidget* w : std::initializer_list<QWidget*>{_playButton, _positionSlider}) w->setEnabled(have);
    const QVMovie::Status st = have ? _movie->status() : QVMovie::Status{};
    _playButton->setText(tr_(st.state == QVMovie::State::Playing ? "Pause" : "Play"));
    const std::int64_t length = have ? std::max(_movie->duration(), st.position) : 0;
    _elapsedLabel->setText(movieTimeText(st.position));
    _durationLabel->setText(movieTimeText(length));
    // Held by the user, the slider stays where the user has it.
    if (_positionSlider->isSliderDown()) return;
    const QSignalBlocker block(_positionSlider);
    _positionSlider->setRange(0, int(std::min<std::int64_t>(length, std::numeric_limits<int>::max())));
    _positionSlider->setValue(int(std::min<std::int64_t>(st.position, std::numeric_limits<int>::max())));
}

void QVMovieView::placeChildren() {
    const int bar = _controls->sizeHint().height();
    _controls->setGeometry(0, std::max(0, height() - bar), width(), bar);
    _display->setDisplayArea(QRectF(0, 0, width(), std::max(0, height() - bar)));
}

void QVMovieView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChildren();
}

void QVMovieView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        if (!event->isAutoRepeat()) togglePlay();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
