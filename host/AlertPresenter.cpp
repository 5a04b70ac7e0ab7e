/*
 * Queues alerts from any thread and shows them as message boxes on the GUI thread, one after the
 * other. present() puts the alert in a mutex-guarded queue and posts a showNext() to the GUI
 * thread; showNext() takes the front alert, builds its box and returns while the box is open. The
 * box's finished signal reports the answer, then posts the next showNext(), which keeps the chain
 * going until the queue is empty. Without a QApplication the alert is printed to the log instead.
 */
#include "AlertPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <cstdio>
#include <deque>
#include <mutex>

#include "host/GuiThread.h"
#include "base/Log.h"

namespace host {
namespace {

std::mutex g_presenterMutex;
std::shared_ptr<AlertPresenter> g_presenter;

void printAlert(const Alert& a) {
    VOR_LOG_INFO("alert: %s%s%s", qPrintable(a.messageText), a.messageText.isEmpty() ? "" : " ",
                 qPrintable(a.informativeText));
}

}  // namespace

// Made on the first call. The caller's shared_ptr keeps its presenter alive even if
// setAlertPresenter() swaps in another meanwhile.
std::shared_ptr<AlertPresenter> alertPresenter() {
    std::lock_guard lock(g_presenterMutex);
    if (!g_presenter) g_presenter = MessageBoxPresenter::create();
    return g_presenter;
}

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    std::lock_guard lock(g_presenterMutex);
    g_presenter = presenter ? std::move(presenter) : MessageBoxPresenter::create();
}

struct MessageBoxPresenter::State {
    mutable std::mutex mutex;
    std::deque<Alert> waiting;  // guarded by mutex
    QPointer<QMessageBox> current;  // GUI thread only
};

MessageBoxPresenter::MessageBoxPresenter() : _state(std::make_unique<State>()) {}

MessageBoxPresenter::~MessageBoxPresenter() {
    // Widgets may be deleted only on the GUI thread, while the last reference can go on another
    // one.
    if (_state->current && onGuiThread()) delete _state->current.data();
}

std::shared_ptr<MessageBoxPresenter> MessageBoxPresenter::create() {
    auto p = std::shared_ptr<MessageBoxPresenter>(new MessageBoxPresenter());
    if (onGuiThread()) installGuiThreadQueue();
    return p;
}

void MessageBoxPresenter::present(Alert alert) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        printAlert(alert);
        return;
    }
    const Alert copy = alert;
    {
        // Queued before the post, so the showNext() posted below finds the alert however soon it
        // runs.
        std::lock_guard lock(_state->mutex);
        _state->waiting.push_back(std::move(alert));
    }
    const bool queued = postToGuiThread([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->showNext();
    });
    if (!queued) {
        std::lock_guard lock(_state->mutex);
        _state->waiting.pop_back();
        printAlert(copy);
    }
}

QMessageBox* MessageBoxPresenter::currentBox() const { return _state->current.data(); }

int MessageBoxPresenter::waitingCount() const {
    std::lock_guard lock(_state->mutex);
    return int(_state->waiting.size());
}

void MessageBoxPresenter::showNext() {
    if (_state->current) return;  // the box's end shows the next one
    Alert alert;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->waiting.empty()) return;
        alert = std::move(_state->waiting.front());
        _state->waiting.pop_front();
    }
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(alert.style == Alert::Style::Critical        ? QMessageBox::Critical
                 : alert.style == Alert::Style::Informational ? QMessageBox::Information
                                                              : QMessageBox::Warning);
    box->setWindowTitle(QApplication::applicationDisplayName());
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    QStringList labels = alert.buttons.isEmpty() ? QStringList{"OK"} : alert.buttons;
    // Keeps the order of labels, because QMessageBox arranges its buttons by role and platform:
    // with labels {"Save", "Discard"}, a click on "Discard" gives done(1) wherever it stands.
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < labels.size(); ++i) {
        QPushButton* b = box->addButton(labels[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (i == 0) box->setDefaultButton(b);
        buttons.append(b);
    }
    box->setWindowModality(Qt::ApplicationModal);
    _state->current = box;
    QObject::connect(box, &QMessageBox::finished, box,
                     [weak = weak_from_this(), box, buttons, done = std::move(alert.done)](int) {
                         // indexOf() gives -1 when clickedButton() is none of the alert's buttons.
                         const int index = int(buttons.indexOf(box->clickedButton()));
                         if (done) done(index);
                         if (auto self = weak.lock()) {
                             // The box deletes itself only later, so the QPointer is still set
                             // here; without this reset the showNext() posted below could see a
                             // box and return, and the queue would stall.
                             self->_state->current = nullptr;
                             // After this box has gone from the screen.
                             postToGuiThread([weak] {
                                 if (auto s = weak.lock()) s->showNext();
                             });
                         }
                     });
    box->open();
}

}  // namespace host
