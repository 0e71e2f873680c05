#include "core/Settings.h"

#include "core/AppConstants.h"

#include "core/Log.h"
#include "core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStringList>
#include <atomic>
#include <cstdio>

namespace korvelin {

namespace {
std::atomic<bool> g_failureReported{false};
QMutex g_codeMutex;
QString g_deviceCodeInUse;

QString settingsPath() {
    return programDataFolder() + QStringLiteral("/data.ini");
}
} // namespace

QString programDataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1Char('/') + kAppName;
}

std::unique_ptr<QSettings> openIniSettings(const QString& path) {
    if (path.isEmpty())
        return nullptr;
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return nullptr;
    if (!info.exists()) {
        // Creates the file only; a missing folder is left to QSettings on its first write.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.close();
    }
    // Qt 6 reads and writes INI files as UTF-8.
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

std::unique_ptr<QSettings> openSettings() {
    const QString folder = programDataFolder();
    if (!makePrivateFolder(folder)) {
        reportSettingsFailure(QStringLiteral("the data folder %1 cannot be created").arg(folder));
        return nullptr;
    }
    const QString path = settingsPath();
    auto settings = openIniSettings(path);
    if (!settings)
        reportSettingsFailure(QStringLiteral("%1 is not a regular file").arg(path));
    return settings;
}

bool storeSetting(const QString& key, const QVariant& value) {
    auto settings = openSettings();
    if (!settings)
        return false;
    settings->setValue(key, value);
    settings->sync();
    if (settings->status() == QSettings::NoError)
        return true;
    reportSettingsFailure(QStringLiteral("%1 cannot be written").arg(settingsPath()));
    return false;
}

void reportSettingsFailure(const QString& reason) {
    if (g_failureReported.exchange(true))
        return;
    const QString text =
        QStringLiteral("Settings cannot be stored (%1); the choices of this run are kept in memory")
            .arg(reason);
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void markSettingsFailureReported() {
    g_failureReported.store(true);
}

void resetSettingsFailureReport() {
    g_failureReported.store(false);
}

void setDeviceCodeInUse(const QString& code) {
    QMutexLocker lock(&g_codeMutex);
    g_deviceCodeInUse = code;
}

QString savedDeviceCode() {
    {
        QMutexLocker lock(&g_codeMutex);
        if (!g_deviceCodeInUse.isEmpty())
            return g_deviceCodeInUse;
    }
    auto settings = openSettings();
    if (!settings || !settings->contains(QStringLiteral("default/Load")))
        return {};
    const QByteArray text = settings->value(QStringLiteral("default/Load")).toString().toUtf8();
    const QJsonObject data =
        QJsonDocument::fromJson(text).object().value(QStringLiteral("Data")).toObject();
    QString code = data.value(QStringLiteral("Uuid")).toString();
    if (code.size() > 2)
        code.remove(0, 2);
    return code;
}

namespace {
int readInt(QSettings& settings, const QString& key) {
    bool ok = false;
    const int value = settings.value(key).toString().trimmed().toInt(&ok);
    return ok ? value : 0;
}
} // namespace

AudioParams readAudioParams() {
    AudioParams params;
    auto settings = openSettings();
    if (!settings)
        return params;
    QSettings& s = *settings;
    if (s.contains(QStringLiteral("AudioParam/MColour")))
        params.multiColour = s.value(QStringLiteral("AudioParam/MColour")).toBool();
    if (s.contains(QStringLiteral("AudioParam/LabelColorMap"))) {
        // QSettings turns "a,b,c" into a list; join it back so the text rule applies either way.
        const QVariant raw = s.value(QStringLiteral("AudioParam/LabelColorMap"));
        const QString text = raw.typeId() == QMetaType::QStringList
                                 ? raw.toStringList().join(QLatin1Char(','))
                                 : raw.toString();
        QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (parts.size() < 3)
            parts = {QStringLiteral("255"), QStringLiteral("0"), QStringLiteral("0")};
        params.red = static_cast<quint8>(parts[0].toInt());
        params.green = static_cast<quint8>(parts[1].toInt());
        params.blue = static_cast<quint8>(parts[2].toInt());
    }
    if (s.contains(QStringLiteral("AudioParam/SliderGain")))
        params.gain = readInt(s, QStringLiteral("AudioParam/SliderGain"));
    if (s.contains(QStringLiteral("AudioParam/SliderSmooth")))
        params.smoothing = readInt(s, QStringLiteral("AudioParam/SliderSmooth"));
    if (s.contains(QStringLiteral("AudioParam/DB")))
        params.gainValue = readInt(s, QStringLiteral("AudioParam/DB"));
    if (s.contains(QStringLiteral("AudioParam/Colortyp")))
        params.colourMode = readInt(s, QStringLiteral("AudioParam/Colortyp"));
    return params;
}

} // namespace korvelin
