#pragma once
// One cable keyboard on a virtual keyboard socket, and the test music as the PC's sound: what
// a test needs that builds its own lighting stack on the fixture's transport.

#include "MusicWav.h"
#include "TestSupport.h"
#include "VirtualKeyboardFixture.h"
#include "audio/AudioSourceChoice.h"
#include "core/AppConstants.h"

#include <memory>

namespace testsupport {

// The test music, the sound source of the stack: makeLoopbackSource({musicFile(home)}).
inline QString musicFile(const TempHome& home) {
    return home.path() + QStringLiteral("/music.wav");
}

// Null, with `error` set, when the music cannot be written.
inline std::unique_ptr<VirtualKeyboardFixture>
startMusicKeyboard(const TempHome& home, const QString& code, QString* error) {
    korvelin::initResources();
    home.dataFolder();
    const QString wav = musicFile(home);
    if (!musicwav::writeMusic(wav)) {
        *error = QStringLiteral("cannot write ") + wav;
        return nullptr;
    }
    if (!korvelin::checkAudioFile(wav, error))
        return nullptr;
    auto keyboards = std::make_unique<VirtualKeyboardFixture>();
    keyboards->keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(code));
    return keyboards;
}

} // namespace testsupport
