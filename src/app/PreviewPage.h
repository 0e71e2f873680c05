#pragma once
// The lighting preview page (web/preview.html, built with the key grids written in). Korvelin
// serves it on the control port, http://127.0.0.1:<port>/, the one origin the control port trusts;
// "korvelin --open-preview" opens that address in the desktop's browser.

#include <QByteArray>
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

// The page's contents, for the server to serve; empty with the reason in *error when it is
// not installed, cannot be read or is too large.
QByteArray readPreviewPage(const QString& programFolder, QString* error);

// The address Korvelin serves the page at: "http://127.0.0.1:N/".
QUrl previewPageUrl(quint16 port);

// Opens previewPageUrl(port) in the desktop's browser once something listens on the port.
// False with a reason (and the address to open by hand) in *error. Needs a QGuiApplication.
bool openPreviewPage(quint16 port, QString* error);

} // namespace korvelin
