#include "app/Startup.h"

#include "app/CommandLine.h"
#include "app/InstanceGuard.h"
#include "app/LayerWiring.h"
#include "app/PreviewPage.h"
#include "app/TrayIcon.h"
#include "audio/AudioSourceChoice.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "device/HotplugSource.h"
#include "device/hid/HidTransportSetup.h"
#include "server/WebSocketServer.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <cstdio>

namespace korvelin {

int runKorvelin(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLineOptions options = parseCommandLine(arguments);
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "korvelin: %s\nTry 'korvelin --help'.\n", qPrintable(options.error));
        return 2;
    }
    // A bad keyboard option ends the start before anything is taken or created.
    if (QString hidError;
        !HidTransportSetup::checkOptions(options.virtualKeyboard, options.hidEmulator, &hidError)) {
        std::fprintf(stderr, "korvelin: %s\nTry 'korvelin --help'.\n", qPrintable(hidError));
        return 2;
    }
    if (options.showHelp) {
        std::fputs(qPrintable(commandLineHelp()), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("%s\n", qPrintable(kVersionText));
        return 0;
    }
    if (options.openPreview) {
        QCoreApplication app(argc, argv); // for the program's folder
        QString error;
        if (!openPreviewPage(QCoreApplication::applicationDirPath(), options.port, &error)) {
            std::fprintf(stderr, "korvelin: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    setControlPort(options.port);

    QApplication app(argc, argv);
    // Closing the "已运行" box or a dialog must not end a program that has no window.
    QApplication::setQuitOnLastWindowClosed(false);
    initResources();

    TrayIcon::instance()->setIcon(kTrayIconPath);
    TrayIcon::instance()->setToolTip(kVersionText);
    TrayIcon::instance()->setVisible(true);

    recordExePath();

    QCoreApplication::setApplicationName(kAppName);
    // The log writes only into an existing folder; make it so the first lines are not lost.
    QDir().mkpath(programDataFolder());

    if (!singleInstanceGuard(kAppName + QStringLiteral("_Instance"))) {
        const QString text = QStringLiteral("进程 %1.exe 已运行 不支持多开进程").arg(kAppName);
        writeLog(text);
        QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok);
        box.exec();
        return 1;
    }

    // Destroyed before the application object: stops an in-process virtual keyboard.
    HidTransportSetup hidSetup;
    QString hidError;
    if (!hidSetup.select(options.virtualKeyboard, options.hidEmulator, &hidError)) {
        writeLog(hidError);
        std::fprintf(stderr, "korvelin: %s\n", qPrintable(hidError));
        return 2;
    }
    // A WAV file stands in for the PC's sound (demonstrations, tests).
    if (!options.audioFile.isEmpty()) {
        QString audioError;
        if (!setAudioFile(options.audioFile, &audioError)) {
            writeLog(audioError);
            std::fprintf(stderr, "korvelin: %s\n", qPrintable(audioError));
            return 2;
        }
    }
    auto* hidApi = new HID_API(nullptr); // lives until the process ends
    hidApi->startHotplug(createHotplugSource(hidSetup.emulatorSocket()));

    auto* server = new WebSocketServer(controlPort(), nullptr); // lives until the process ends
    if (server->isListening())
        TrayIcon::instance()->setIcon(kTrayIconPath);
    connectLayers(hidApi, server, TrayIcon::instance());

    return app.exec();
}

} // namespace korvelin
