/*
 * Turns what start-up found into text for a terminal: problems go to standard error, the summary
 * to standard output. The data folder is tested by creating a file in it. The summary is first
 * built as a plain list and printed in a separate step, so its wording can be had without any
 * output. Text is converted to the local 8-bit encoding before it reaches stdio, and each function
 * that prints flushes its stream before it returns.
 */
#include "app/StartupReport.h"

#include "app/CommandLine.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/PrivateFolder.h"
#include "core/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cstdio>

namespace korvelin {

void reportStartProblem(const QString& text) {
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool checkDataFolder(const QString& folder) {
    QString problem;
    if (!makePrivateFolder(folder)) {
        problem = QStringLiteral("cannot be created");
    } else {
        // Permission bits do not tell the whole story (root, read-only mounts): try it.
        QTemporaryFile probe(folder + QStringLiteral("/.write-test-XXXXXX"));
        // open() creates the file under a unique name, and the probe removes it when it leaves
        // this block, so a successful test leaves nothing behind.
        if (!probe.open())
            problem = QStringLiteral("is not writable (%1)").arg(probe.errorString());
    }
    if (problem.isEmpty())
        return true;
    // The log lives in that folder, so this line reaches standard error only.
    std::fprintf(stderr,
                 "korvelin: the data folder %s %s: settings and the log are not kept "
                 "(set XDG_DATA_HOME to a writable folder)\n",
                 folder.toLocal8Bit().constData(), problem.toLocal8Bit().constData());
    std::fflush(stderr);
    markSettingsFailureReported();
    return false;
}

namespace {
// A virtual keyboard wins when both options are set; the real one is named only when both are
// empty.
QString keyboardLine(const CommandLineOptions& options) {
    if (!options.virtualKeyboard.isEmpty()) {
        // The code is what stands before the first colon, and a colon anywhere means wireless:
        // "AB12:x" gives "virtual ab12 (wireless)", "AB12" gives "virtual ab12 (cable)".
        const QString code = options.virtualKeyboard.section(QLatin1Char(':'), 0, 0).toLower();
        const bool wireless = options.virtualKeyboard.contains(QLatin1Char(':'));
        return QStringLiteral("Keyboard: virtual %1 (%2)")
            .arg(code, wireless ? QStringLiteral("wireless") : QStringLiteral("cable"));
    }
    if (!options.hidEmulator.isEmpty())
        return QStringLiteral("Keyboard: virtual keyboards at %1").arg(options.hidEmulator);
    return QStringLiteral("Keyboard: real (USB, hidraw), chosen by the page's ChangeDevice");
}

QString soundLine(const SoundReport& sound) {
    switch (sound.kind) {
    case AudioSourceKind::File:
        return QStringLiteral("Sound: file %1").arg(sound.file);
    case AudioSourceKind::Demo:
        return QStringLiteral("Sound: built-in demo music (no sound server reached)");
    case AudioSourceKind::Output:
        // Only this kind depends on a sound server, so its two wordings are chosen after the
        // switch.
        break;
    }
    const QString server = soundServerName(sound.server);
    if (sound.available)
        return QStringLiteral("Sound: default output through %1").arg(server);
    return QStringLiteral("Sound: default output through %1 (no sound server reached yet)")
        .arg(server);
}
} // namespace

QStringList startupLines(const CommandLineOptions& options, quint16 port,
                         const SoundReport& sound) {
    return {
        QStringLiteral("Korvelin %1").arg(kVersionText),
        QStringLiteral("Listening on ws://127.0.0.1:%1").arg(port),
        keyboardLine(options),
        soundLine(sound),
        QStringLiteral("Data folder: %1").arg(programDataFolder()),
        QStringLiteral("Stop: Ctrl-C, korvelin --quit, or the page's \"quit\""),
    };
}

void printStartupLines(const CommandLineOptions& options, quint16 port, const SoundReport& sound) {
    // File and Demo sources need no server, so `available` being false is no problem for them. The
    // problem is reported before the summary is printed.
    if (sound.kind == AudioSourceKind::Output && !sound.available)
        reportStartProblem(QStringLiteral(
            "no sound server reached: effects answer code 8 until PulseAudio or PipeWire runs; "
            "start with --demo for built-in music"));
    for (const QString& line : startupLines(options, port, sound))
        std::printf("%s\n", line.toLocal8Bit().constData());
    // A pipe is block-buffered; the reader wants these lines now.
    std::fflush(stdout);
}

} // namespace korvelin
