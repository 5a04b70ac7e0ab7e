#pragma once
// Alerts: a page hands one over from any thread and goes on at once; the alerts
// are shown on the GUI thread one at a time, in the order given, each as an
// application-modal message box. Pages reach the presenter through
// alertPresenter(), so tests can put a recording one in its place.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QMessageBox;

namespace host {

struct Alert {
    enum class Style { Warning, Informational, Critical };
    QString messageText;      // the headline; may be empty
    QString informativeText;  // the explanation below it
    QStringList buttons;      // left to right in reading order; the first is the default; none gives "OK"
    Style style = Style::Warning;
    // Called on the GUI thread with the index of the button that closed the alert.
    std::function<void(int)> done;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Any thread; returns at once.
    virtual void present(Alert alert) = 0;
};

// The presenter in use (the message-box one unless replaced).
std::shared_ptr<AlertPresenter> alertPresenter();
// Replaces it; null restores the message-box presenter.
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

// Shows alerts as QMessageBoxes. Without a widget application (or before the
// GUI thread's queue exists) an alert goes to the standard error stream
// instead, so it is never lost.
class MessageBoxPresenter : public AlertPresenter, public std::enable_shared_from_this<MessageBoxPresenter> {
public:
    static std::shared_ptr<MessageBoxPresenter> create();
    ~MessageBoxPresenter() override;
    void present(Alert alert) override;

    // GUI thread: the box shown now, or null; alerts waiting behind it.
    QMessageBox* currentBox() const;
    int waitingCount() const;

private:
    MessageBoxPresenter();
    void showNext();
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace host
