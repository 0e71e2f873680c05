#pragma once
// What a person starting Korvelin from a terminal reads: the start-up lines on standard
// output, and every start-up problem as one line on standard error.

#include "audio/AudioSourceChoice.h"

#include <QString>
#include <QStringList>

namespace korvelin {

struct CommandLineOptions;

// "korvelin: " and the text on standard error, and the text in the log.
void reportStartProblem(const QString& text);

// The data folder can be made and written; otherwise says why on standard error.
bool checkDataFolder(const QString& folder);

// What start-up made of the sound: the source's kind, and whether a sound server answered.
struct SoundReport {
    AudioSourceKind kind = AudioSourceKind::Output;
    SoundServer server = SoundServer::Pulse; // the one an Output source captures from
    QString file;
    bool available = false;
};

// After the server listens: version, address, keyboard, sound source, data folder, how to
// stop. Also reports a missing sound server on standard error.
QStringList startupLines(const CommandLineOptions& options, quint16 port, const SoundReport& sound);
void printStartupLines(const CommandLineOptions& options, quint16 port, const SoundReport& sound);

} // namespace korvelin
