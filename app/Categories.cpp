/*
 * Passes a one-button warning to the shared alert presenter and makes folders from file paths.
 */
#include "Categories.h"

#include <QDir>
#include <QFileInfo>

#include "app/FilePathManager.h"
#include "host/AlertPresenter.h"
#include "host/Localized.h"

void showAlertOnlyMessage(const QString& text) {
    host::Alert alert;
    alert.informativeText = text;
    alert.buttons = {QString::fromStdString(host::Localized("", "OK"))};
    alert.style = host::Alert::Style::Warning;
    host::alertPresenter()->present(std::move(alert));
}

void createFolder(const QString& path) {
    const QString folder = FilePathManager::folderPathWithNoExtension(path);
    // The test is also true for a plain file of that name, and then no folder is made.
    if (!QFileInfo::exists(folder)) QDir().mkpath(folder);
}
