#include "app/PreviewPage.h"

#include "server/ControlPort.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

namespace korvelin {

namespace {
const QString kPageName = QStringLiteral("korvelin/preview.html");
constexpr int kProbeMs = 2000;
} // namespace

QStringList previewPageCandidates(const QString& programFolder) {
    QStringList candidates;
    // A program in /usr/bin gives /usr/share/korvelin/preview.html once cleanPath has folded the
    // "..". An empty folder would make the path start at the filesystem root, so it adds no
    // candidate.
    if (!programFolder.isEmpty())
        candidates << QDir::cleanPath(programFolder + QStringLiteral("/../share/") + kPageName);
    for (const QString& folder :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        candidates << QDir::cleanPath(folder + QLatin1Char('/') + kPageName);
    // /usr/share can come from both the program folder and the XDG list; the first occurrence
    // stays, which keeps the order of preference.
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

QByteArray readPreviewPage(const QString& programFolder, QString* error) {
    const QString path = findPreviewPage(programFolder);
    if (path.isEmpty()) {
        *error = QStringLiteral("the preview page is not installed (looked for %1)")
                     .arg(previewPageCandidates(programFolder).join(QStringLiteral(", ")));
        return {};
    }
    QFile file(path);
    if (file.size() > ControlPort::kMaxPageBytes) {
        *error = QStringLiteral("the preview page %1 is larger than %2 bytes")
                     .arg(path)
                     .arg(ControlPort::kMaxPageBytes);
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("the preview page %1 cannot be read: %2").arg(path, file.errorString());
        return {};
    }
    // Asking for one byte more than allowed reveals a file that grew after the size check, while
    // one of exactly kMaxPageBytes still passes. A failed read also yields an empty array and ends
    // here.
    QByteArray html = file.read(ControlPort::kMaxPageBytes + 1);
    if (html.isEmpty() || html.size() > ControlPort::kMaxPageBytes) {
        *error = QStringLiteral("the preview page %1 is empty or too large").arg(path);
        return {};
    }
    return html;
}

QUrl previewPageUrl(quint16 port) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

bool openPreviewPage(quint16 port, QString* error) {
    const QString address = previewPageUrl(port).toString();
    // The page comes from Korvelin itself: a browser sent to a closed port only shows an error.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!probe.waitForConnected(kProbeMs)) {
        // Told on the terminal of --open-preview only: in the owner's language.
        *error = QCoreApplication::translate("PreviewPage",
                                             "nothing listens on 127.0.0.1:%1 (%2): start "
                                             "Korvelin first, it serves the page at %3")
                     .arg(port)
                     .arg(probe.errorString(), address);
        return false;
    }
    probe.abort();
    bool opened = false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        // No desktop to ask (these platforms open nothing); xdg-open may still reach a browser.
        // One argument, no shell; detached, as it may stay as long as the browser it started.
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        opened = !opener.isEmpty() && QProcess::startDetached(opener, {address});
    } else {
        opened = QDesktopServices::openUrl(previewPageUrl(port));
    }
    if (!opened) {
        *error = QCoreApplication::translate("PreviewPage",
                                             "no browser could be started; open %1 in a browser")
                     .arg(address);
        return false;
    }
    return true;
}

} // namespace korvelin
