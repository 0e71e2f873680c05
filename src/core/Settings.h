#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <utility>

namespace korvelin {

// Per-user data folder: generic data location + "/Korvelin_v1-0-0-5".
QString programDataFolder();

// INI settings (UTF-8) at `path`, or none for an empty path or a path that is there but is
// not a regular file (a FIFO would block the reader, a folder cannot hold settings). The file
// is created when its folder exists. For the layout files, which are only read; data.ini goes
// through readSetting and storeSettings.
std::unique_ptr<QSettings> openIniSettings(const QString& path);

// data.ini is never read when it is larger than this: it is refused as a whole.
inline constexpr qint64 kSettingsSizeLimit = 1024 * 1024;

// The value of `key` ("group/name") in data.ini, or the one set during this run that could not
// be stored yet; invalid when neither. data.ini is read again only when it changed, never when
// it is larger than kSettingsSizeLimit or not a regular file (that is then reported).
QVariant readSetting(const QString& key);

using SettingChanges = QList<std::pair<QString, QVariant>>;

// Sets the values and writes them to data.ini in one go, waiting on nothing: a lock left by a
// program that is gone is taken over, one that a live program holds puts the write off (it is
// tried again shortly). The values are kept in memory either way. True when data.ini holds
// them; otherwise a failure has been reported (reportSettingsFailure) or the write is put off.
// A data.ini that reads badly is rewritten with the values kept, and that is reported.
bool storeSettings(const SettingChanges& changes);
bool storeSetting(const QString& key, const QVariant& value);

// Says once per run, in the log and on standard error, that settings cannot be stored:
// "Settings cannot be stored (<reason>); the choices of this run are kept in memory".
void reportSettingsFailure(const QString& reason);
// An unreadable data.ini that was rewritten is told the same way, once per run: "Settings
// could not be read (<reason>); the file was rewritten with the settings Korvelin keeps".
// The user was already told in other words (the data folder check at start): no second line.
void markSettingsFailureReported();
// Tests: the next failure (and the next rewrite of an unreadable data.ini) is reported again.
void resetSettingsFailureReport();

// Device code of the keyboard in use: the one set by setDeviceCodeInUse during this run, else
// the one stored in "default/Load" ("Data"/"Uuid" without its "0x").
QString savedDeviceCode();
// The device commands keep the keyboard they chose here, whether or not data.ini could be
// written. An empty code forgets it. (Effects get the code from the lighting session.)
void setDeviceCodeInUse(const QString& code);

struct AudioParams {
    bool multiColour = true;
    int gain = 0;
    int smoothing = 0;
    quint8 red = 255;
    quint8 green = 0;
    quint8 blue = 0;
    int gainValue = 30;
    int colourMode = 4;
};

// The "AudioParam" values the "Prams" reply reports, with their defaults.
AudioParams readAudioParams();

} // namespace korvelin
