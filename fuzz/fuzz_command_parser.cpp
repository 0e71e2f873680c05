// The page's JSON commands through the server's parser and handlers, with the state they
// build up: a virtual cable keyboard inside the process, a WAV file as the sound, settings
// in a private data folder. An input is a run of commands, one per line, so that device,
// effect and parameter commands follow one another; the state carries over between inputs
// as it does between a page's commands.
#include "FuzzInput.h"

#include "app/LightingStack.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "core/UiHooks.h"
#include "device/HID_API.h"
#include "device/hid/HidTransportSetup.h"
#include "server/CommandHandlers.h"
#include "server/OriginPolicy.h"
#include "server/WebSocketServer.h"

#include <QApplication>
#include <QFile>
#include <cmath>

namespace {

QByteArray toneWav() {
    // One second of a 440 Hz tone, mono float 32 at 8 kHz.
    QByteArray samples;
    for (int i = 0; i < 8000; ++i) {
        const float value = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 8000.0f);
        samples.append(reinterpret_cast<const char*>(&value), 4);
    }
    auto le32 = [](quint32 v) {
        const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        return QByteArray(bytes, 4);
    };
    auto le16 = [](quint16 v) {
        const char bytes[2] = {char(v), char(v >> 8)};
        return QByteArray(bytes, 2);
    };
    const QByteArray fmt = le16(3) + le16(1) + le32(8000) + le32(32000) + le16(4) + le16(32);
    const QByteArray body =
        QByteArray("WAVEfmt ") + le32(16) + fmt + "data" + le32(quint32(samples.size())) + samples;
    return QByteArray("RIFF") + le32(quint32(body.size())) + body;
}

struct Korvelin {
    Korvelin() {
        const QString home = fuzzing::scratchFolder();
        qputenv("XDG_DATA_HOME", home.toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "fuzz_command_parser";
        static char* argv[] = {name, nullptr};
        // The server shows its start-up text in a pop-up window: widgets need a QApplication.
        app = new QApplication(argc, argv);
        korvelin::initResources();
        QString error;
        const QString wav = home + QStringLiteral("/tone.wav");
        QFile file(wav);
        if (!file.open(QIODevice::WriteOnly) || file.write(toneWav()) < 0)
            qFatal("cannot write %s", qPrintable(wav));
        file.close();
        if (!korvelin::checkAudioFile(wav, &error) ||
            !hid.select(QStringLiteral("0300000000a4"), QString(), &error))
            qFatal("%s", qPrintable(error));
        settings = new korvelin::SettingsStore(korvelin::programDataFolder());
        lighting = new korvelin::LightingStack(
            hid.transport(), korvelin::makeLoopbackSource({.file = wav}), *settings);
        commands = new korvelin::CommandHandlers(lighting->session,
                                                 korvelin::DeviceChoiceSettings(*settings),
                                                 korvelin::EffectChoiceSettings(*settings));
        origins = new korvelin::OriginPolicy(korvelin::OriginSettings(*settings));
        // The default hooks: no pop-up and nobody to ask about an origin.
        server = new WebSocketServer(0, lighting->session, *commands, *origins, hooks, nullptr,
                                     [](int) {});
        if (!server->isListening())
            qFatal("the server does not listen");
    }
    QCoreApplication* app = nullptr;
    korvelin::HidTransportSetup hid;
    korvelin::SettingsStore* settings = nullptr;
    korvelin::LightingStack* lighting = nullptr;
    korvelin::CommandHandlers* commands = nullptr;
    korvelin::OriginPolicy* origins = nullptr;
    korvelin::UiHooks hooks;
    WebSocketServer* server = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once and kept, as the program keeps its server; never torn down.
    static Korvelin* korvelin = new Korvelin;
    const QList<QByteArray> lines =
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
    int handled = 0;
    for (const QByteArray& line : lines) {
        if (++handled > 16)
            break;
        korvelin->server->parseCommand(QString::fromUtf8(line));
        QCoreApplication::processEvents();
    }
    // libFuzzer ends the process with exit() between two inputs, and Qt's statics go then: the
    // settings worker must not be in the middle of a write at that moment.
    korvelin->settings->waitUntilWritten();
    return 0;
}
