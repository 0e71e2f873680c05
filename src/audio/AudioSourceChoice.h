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

// Which sound server captures the default output. Auto: PipeWire natively when its daemon
// answers on the user's runtime folder, PulseAudio (or PipeWire's PulseAudio server) otherwise.
enum class SoundServer { Auto, Pulse, PipeWire };

// "pulse", "pipewire" or "auto"; false for anything else.
bool parseSoundServer(const QString& text, SoundServer* server);
// "PulseAudio" or "PipeWire" (Auto never comes out of makeLoopbackSource).
QString soundServerName(SoundServer server);

struct AudioSourceOptions {
    // A WAV file in place of the PC's sound; empty for the default output's monitor.
    QString file;
    // --demo: when no sound server can be reached (and no file is given), the built-in demo
    // music plays instead. Decided once, when the source is made.
    bool demoFallback = false;
    SoundServer soundServer = SoundServer::Auto;
};

enum class AudioSourceKind { Output, File, Demo };

// A new, not yet started source for `options`; `kind` (when given) says what it is, and
// `server` which sound server an Output source captures from (also written to the log). In
// a build without libpulse and libpipewire and with no file, a source that never opens, as
// with no sound server running.
std::unique_ptr<LoopbackSource> makeLoopbackSource(const AudioSourceOptions& options = {},
                                                   AudioSourceKind* kind = nullptr,
                                                   SoundServer* server = nullptr);

} // namespace korvelin
