#pragma once

#include <QSettings>
#include <QString>
#include <memory>

namespace korvelin {

// Per-user data folder: generic data location + "/Korvelin_v1-0-0-5".
QString programDataFolder();

// INI settings (UTF-8) at `path`, or none for an empty path. The file is created when its
// folder exists; the object writes back when destroyed. Open one per access, never cache it.
std::unique_ptr<QSettings> openIniSettings(const QString& path);

// data.ini in the data folder.
std::unique_ptr<QSettings> openSettings();

// Device code of the keyboard in use, from "default/Load" ("Data"/"Uuid" without its "0x").
QString savedDeviceCode();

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
