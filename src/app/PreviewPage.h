#pragma once
// The lighting preview page (web/preview.html, built with the key grids written in), opened
// in the default browser by "korvelin --open-preview".

#include <QString>
#include <QStringList>
#include <QUrl>

namespace korvelin {

// Where the page may lie, most likely first: share/korvelin beside the program's bin
// folder (the install prefix, or the build tree, where the program sits one folder below
// share), then the XDG data folders.
QStringList previewPageCandidates(const QString& programFolder);

// The first candidate that exists, or empty.
QString findPreviewPage(const QString& programFolder);

// A file URL of the page for the control port: "file:///.../preview.html?port=N".
QUrl previewPageUrl(const QString& pagePath, quint16 port);

// Hands the URL to xdg-open, as one argument and without a shell. False with a reason in
// *error when there is no page or no xdg-open.
bool openPreviewPage(const QString& programFolder, quint16 port, QString* error);

} // namespace korvelin
