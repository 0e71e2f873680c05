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

// The value of `key` ("group/name") in data.ini, or the one set during this run that is not
// written yet; invalid when neither. Never waits on the file: data.ini is read again only when
// it changed, at once while it is small (up to 64 KiB), else by the settings worker, the
// values read before standing meanwhile. A data.ini larger than kSettingsSizeLimit or that is
// not a regular file is not read (that is reported).
QVariant readSetting(const QString& key);

using SettingChanges = QList<std::pair<QString, QVariant>>;

// Sets the values at once (readSetting returns them) and hands them to the settings worker,
// which writes them to data.ini in one go, in the order given, waiting on nothing: a lock left
// by a program that is gone is taken over, one that a live program holds puts the write off
// (tried again every 500 ms). A write that fails is reported (reportSettingsFailure) and the
// values stay in memory; a data.ini that reads badly is rewritten with the values kept, and
// that is reported too.
void storeSettings(const SettingChanges& changes);
void storeSetting(const QString& key, const QVariant& value);

// Waits up to `ms` until the worker has tried to write what was stored and read what a reader
// asked for; true when data.ini holds all that was stored. For tests: nothing in the program
// waits for the worker.
bool waitForSettingsWrites(int ms = 5000);
// At the end: the worker writes what is left, given at most 2 s, and stops. Runs by itself
// when the application object is destroyed; call it before _exit.
void finishSettingsWrites();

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
