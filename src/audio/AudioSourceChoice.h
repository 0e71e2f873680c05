#pragma once
// Which loopback source the capture object uses: the default sink's monitor, or the WAV file
// given with --audio-file.

#include <QString>
#include <memory>

namespace korvelin {

class LoopbackSource;

// Chooses the WAV file as the source (an empty path: the PulseAudio monitor again). The
// header is checked at once so that a bad file is reported at start-up; on failure the
// choice is unchanged and `error` says why.
bool setAudioFile(const QString& path, QString* error);

// The chosen file, empty for the PulseAudio monitor.
QString audioFile();

// --demo: when no sound server can be reached (and no file was chosen), the built-in demo
// music plays instead. Decided once, when the source is made.
void setDemoFallback(bool on);

// What the latest makeLoopbackSource() made.
enum class AudioSourceKind { Output, File, Demo };
AudioSourceKind chosenAudioSource();

// A new, not yet started source of the chosen kind. In a build without libpulse and with
// no file chosen, a source that never opens, as with no sound server running.
std::unique_ptr<LoopbackSource> makeLoopbackSource();

} // namespace korvelin
