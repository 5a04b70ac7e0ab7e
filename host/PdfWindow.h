#pragma once
// A window that shows one PDF document, pages one below the other, fitted to
// the window's width.
#include <QString>
#include <QWidget>

class QPdfDocument;
class QPdfView;

namespace host {

class PdfWindow : public QWidget {
    Q_OBJECT
public:
    explicit PdfWindow(QWidget* parent = nullptr);
    ~PdfWindow() override;

    // Loads the document (a file or a ":/" resource); false leaves the view empty.
    bool load(const QString& path);

    QPdfDocument* document() const { return _document; }
    QPdfView* view() const { return _view; }

private:
    QPdfDocument* _document;
    QPdfView* _view;
};

}  // namespace host
