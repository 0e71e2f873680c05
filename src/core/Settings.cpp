#include "core/Settings.h"

#include "core/AppConstants.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QStringList>

namespace korvelin {

QString programDataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1Char('/') + kAppName;
}

std::unique_ptr<QSettings> openIniSettings(const QString& path) {
    if (path.isEmpty())
        return nullptr;
    if (!QFile::exists(path)) {
        // Creates the file only; a missing folder is left to QSettings on its first write.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.close();
    }
    // Qt 6 reads and writes INI files as UTF-8.
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

std::unique_ptr<QSettings> openSettings() {
    return openIniSettings(programDataFolder() + QStringLiteral("/data.ini"));
}

QString savedDeviceCode() {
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
