#pragma once
// Which loopback source the capture object uses: the default sink's monitor, or the WAV file
// given with --audio-file.

#include <QString>
#include <memory>

namespace korvelin {

class LoopbackSource;

// Checks a WAV file's header, so that a bad --audio-file is reported at start-up; false
// with `error` saying why.
bool checkAudioFile(const QString& path, QString* error);

struct AudioSourceOptions {
    // A WAV file in place of the PC's sound; empty for the default output's monitor.
    QString file;
    // --demo: when no sound server can be reached (and no file is given), the built-in demo
    // music plays instead. Decided once, when the source is made.
    bool demoFallback = false;
};

enum class AudioSourceKind { Output, File, Demo };

// A new, not yet started source for `options`; `kind` (when given) says what it is. In a
// build without libpulse and with no file, a source that never opens, as with no sound
// server running.
std::unique_ptr<LoopbackSource> makeLoopbackSource(const AudioSourceOptions& options = {},
                                                   AudioSourceKind* kind = nullptr);

} // namespace korvelin
