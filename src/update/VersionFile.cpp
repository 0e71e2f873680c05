/*
 * Reads the published version file into plain fields and compares dotted versions as whole
 * numbers. Missing keys simply leave their fields empty, so callers must look at the fields as
 * well as at `readable`.
 */
#include "update/VersionFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace korvelin {

VersionFile readVersionFile(const QString& path) {
    VersionFile result;
    QFile probe(path);
    // QSettings reports no error for a missing file and would just yield empty values, so the file
    // is opened once beforehand.
    if (!QFileInfo(path).isFile() || !probe.open(QIODevice::ReadOnly))
        return result;
    probe.close();
    const QSettings ini(path, QSettings::IniFormat);
    // A broken line costs only itself (FormatError): the keys on the good lines still count.
    if (ini.status() == QSettings::AccessError)
        return result;
    result.readable = true;
    result.version = ini.value(QStringLiteral("plugData/Tovix_version")).toString();
    result.exeUrl = ini.value(QStringLiteral("plugData/TovixExe_Path")).toString();
    result.sha256 = ini.value(QStringLiteral("plugData/TovixExe_Sha256")).toString().trimmed();
    result.signature =
        ini.value(QStringLiteral("plugData/TovixExe_Signature")).toString().trimmed();
    return result;
}

qint64 versionNumber(const QString& dotted) {
    bool ok = false;
    const qint64 number = QString(dotted).remove(QLatin1Char('.')).toLongLong(&ok, 10);
    return ok ? number : 0;
}

// Each dot needs digits on both sides, so "1..2" and "1." are refused.
bool isVersionText(const QString& text) {
    static const QRegularExpression dotted(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return dotted.match(text).hasMatch();
}

bool isNewerVersion(const QString& remote, const QString& local) {
    return versionNumber(local) < versionNumber(remote);
}

} // namespace korvelin
