#pragma once

#include "audio/AudioSourceChoice.h"

#include <QString>
#include <QStringList>

namespace korvelin {

struct CommandLineOptions {
    quint16 port = 5170;
    bool portGiven = false;  // --port was on the command line
    QString virtualKeyboard; // CODE[:wireless], an emulated keyboard inside the process
    QString hidEmulator;     // socket of an external virtual keyboard
    QString audioFile;       // WAV file played instead of the loopback capture
    bool demo = false;       // built-in music when no sound server can be reached
    SoundServer soundServer = SoundServer::Auto; // --sound-server pulse|pipewire|auto
    QString url;                                 // a qelpc-tovix URL handed over by the browser
    bool showVersion = false;
    bool showHelp = false;
    // Open the lighting preview page in the browser, then end.
    bool openPreview = false;
    // VID:PID[:INTERFACE]: let the desktop user open that keyboard, then end.
    QString allowKeyboard;
    // --allow-keyboard without ids: the keyboard the running Korvelin last refused.
    bool allowRefusedKeyboard = false;
    // Ask the running Korvelin of this user to end, and wait until it has.
    bool quit = false;
    // --openrgb-server[=PORT]: the OpenRGB SDK server runs, on PORT when given (0: data.ini's).
    bool openRgbServer = false;
    quint16 openRgbPort = 0;
    QString error; // not empty: the command line is unusable (exit code 2)
};

CommandLineOptions parseCommandLine(const QStringList& arguments);
// `arguments` without Qt's own options and their values (-platform offscreen, -style ...).
QStringList withoutQtOptions(const QStringList& arguments);
QString commandLineHelp();

} // namespace korvelin
