/*
 * Shows a PDF through a document and a view, both owned by the widget as children, attaching the
 * document to the view only after it has loaded.
 */
#include "PdfWindow.h"

#include <QFile>
#include <QPdfDocument>
#include <QPdfView>
#include <QVBoxLayout>

namespace host {

PdfWindow::PdfWindow(QWidget* parent)
    : QWidget(parent), _document(new QPdfDocument(this)), _view(new QPdfView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);
    _view->setPageMode(QPdfView::PageMode::MultiPage);
    _view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    resize(700, 800);
}

PdfWindow::~PdfWindow() = default;

bool PdfWindow::load(const QString& path) {
    if (path.isEmpty() || !QFile::exists(path)) {
        // The document object is left untouched here, so document() may still hold the previous
        // file while the view is empty.
        _view->setDocument(nullptr);
        return false;
    }
    const QPdfDocument::Error error = _document->load(path);
    _view->setDocument(error == QPdfDocument::Error::None ? _document : nullptr);
    return error == QPdfDocument::Error::None;
}

}  // namespace host
