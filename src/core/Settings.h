#pragma once

#include <QSettings>
#include <QString>
#include <memory>

namespace korvelin {

// Per-user data folder: generic data location + "/Korvelin_v1-0-0-5".
QString programDataFolder();

// INI settings (UTF-8) at `path`, or none for an empty path or a path that is there but is
// not a regular file (a FIFO would block the reader, a folder cannot hold settings). The file
// is created when its folder exists; the object writes back when destroyed. Open one per
// access, never cache it.
std::unique_ptr<QSettings> openIniSettings(const QString& path);

// data.ini in the data folder (the folder is made when missing); none when the folder cannot
// be made or data.ini is not a regular file, which is then reported (reportSettingsFailure).
std::unique_ptr<QSettings> openSettings();

// Writes one value to data.ini and checks that it got there. False when it did not; the
// reason is then reported (reportSettingsFailure).
bool storeSetting(const QString& key, const QVariant& value);

// Says once per run, in the log and on standard error, that settings cannot be stored:
// "Settings cannot be stored (<reason>); the choices of this run are kept in memory".
void reportSettingsFailure(const QString& reason);
// The user was already told in other words (the data folder check at start): no second line.
void markSettingsFailureReported();
// Tests: the next failure is reported again.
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
