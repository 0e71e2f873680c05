#include "app/PreviewPage.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace korvelin {

namespace {
const QString kPageName = QStringLiteral("korvelin/preview.html");
} // namespace

QStringList previewPageCandidates(const QString& programFolder) {
    QStringList candidates;
    if (!programFolder.isEmpty())
        candidates << QDir::cleanPath(programFolder + QStringLiteral("/../share/") + kPageName);
    for (const QString& folder :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        candidates << QDir::cleanPath(folder + QLatin1Char('/') + kPageName);
    candidates.removeDuplicates();
    return candidates;
}

QString findPreviewPage(const QString& programFolder) {
    for (const QString& path : previewPageCandidates(programFolder)) {
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

QUrl previewPageUrl(const QString& pagePath, quint16 port) {
    QUrl url = QUrl::fromLocalFile(QFileInfo(pagePath).absoluteFilePath());
    url.setQuery(QStringLiteral("port=%1").arg(port));
    return url;
}

bool openPreviewPage(const QString& programFolder, quint16 port, QString* error) {
    const QString page = findPreviewPage(programFolder);
    if (page.isEmpty()) {
        *error = QStringLiteral("the preview page is not installed (looked for %1)")
                     .arg(previewPageCandidates(programFolder).join(QStringLiteral(", ")));
        return false;
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        *error = QStringLiteral("xdg-open was not found; open %1 in a browser").arg(page);
        return false;
    }
    // Detached: xdg-open may stay as long as the browser it started.
    if (!QProcess::startDetached(opener,
                                 {previewPageUrl(page, port).toString(QUrl::FullyEncoded)})) {
        *error = QStringLiteral("%1 could not be started; open %2 in a browser").arg(opener, page);
        return false;
    }
    return true;
}

} // namespace korvelin
