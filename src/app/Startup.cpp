#include "app/Startup.h"

#include "app/CommandLine.h"
#include "app/DesktopHooks.h"
#include "app/InstanceGuard.h"
#include "app/InstanceRequests.h"
#include "app/KeyboardAccess.h"
#include "app/LayerWiring.h"
#include "app/LightingRestore.h"
#include "app/LightingStack.h"
#include "app/OpenRgbService.h"
#include "app/PortReclaim.h"
#include "app/PreviewPage.h"
#include "app/QUrlSchemeHandler.h"
#include "app/QuitRoad.h"
#include "app/QuitSignals.h"
#include "app/SessionMonitor.h"
#include "app/StartupReport.h"
#include "app/SystemdNotify.h"
#include "app/Translations.h"
#include "app/TrayIcon.h"
#include "app/UpdateOffer.h"
#include "app/UserSocketFolder.h"
#include "app/VisibleDisplay.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "device/HotplugSourceFactory.h"
#include "device/hid/HidTransportSetup.h"
#include "server/CommandHandlers.h"
#include "server/OriginPolicy.h"
#include "server/WebSocketServer.h"
#include "update/QProcessWorkThread.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSslSocket>
#include <cstdio>
#include <memory>

namespace korvelin {

namespace {
bool reclaimControlPort(quint16 port, const UiHooks& hooks) {
    return reclaimPortAtStart(port, {}, 20, [port, &hooks](const QString& text) {
        // Someone starting Korvelin from a terminal sees why it ends at once.
        std::fprintf(stderr,
                     "korvelin: port %u is held by a program Korvelin may not end (another "
                     "user's); end it, or start Korvelin with --port N\n",
                     unsigned(port));
        std::fflush(stderr);
        // The port failure ends the program; its pop-up has its time first.
        hooks.showMessageBeforeExit(text);
    });
}

// Without a display Qt cannot start its default platform and aborts; headless runs off-screen.
void chooseHeadlessPlatform() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Qt's notices that say nothing to someone who started Korvelin: the runtime folder it
// picks for itself when XDG_RUNTIME_DIR is unset (Korvelin's sockets have their own), and
// the off-screen platform's missing window hints. Everything else reaches stderr as before.
QtMessageHandler g_nextMessageHandler = nullptr;

void dropQtNotices(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg &&
        (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")) ||
         message == QLatin1String("This plugin does not support propagateSizeHints()")))
        return;
    if (g_nextMessageHandler)
        g_nextMessageHandler(type, context, message);
}

void quietenQtNotices() {
    g_nextMessageHandler = qInstallMessageHandler(dropQtNotices);
}
} // namespace

int runKorvelin(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLineOptions options = parseCommandLine(arguments);
    QString hidError;
    // A bad keyboard option ends the start before anything is taken or created.
    const bool hidOptionsOk =
        options.error.isEmpty() &&
        HidTransportSetup::checkOptions(options.virtualKeyboard, options.hidEmulator, &hidError);
    if (!hidOptionsOk || options.showHelp) {
        // Texts for a person: the catalogue needs an application object.
        QCoreApplication app(argc, argv);
        installOwnersLanguage(app);
        options = parseCommandLine(arguments);
        const QString error = options.error.isEmpty() ? hidError : options.error;
        if (!error.isEmpty()) {
            std::fprintf(
                stderr, "korvelin: %s\n%s\n", qPrintable(error),
                qPrintable(QCoreApplication::translate("Startup", "Try 'korvelin --help'.")));
            return 2;
        }
        std::fputs(qPrintable(commandLineHelp()), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("%s\n", qPrintable(kVersionText));
        return 0;
    }
    if (options.quit) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(kAppName); // names the socket
        QString error;
        const QString path = instanceRequestsPath(&error);
        if (path.isEmpty()) {
            std::fprintf(stderr, "korvelin: no Korvelin runs for this user (%s)\n",
                         qPrintable(error));
            return 1;
        }
        return runQuit(path);
    }
    if (options.allowRefusedKeyboard) {
        QCoreApplication app(argc, argv); // the helper is found beside this executable
        QCoreApplication::setApplicationName(kAppName);
        QString error;
        const QString path = instanceRequestsPath(&error);
        const QString keyboard = path.isEmpty() ? QString() : refusedKeyboardOf(path, &error);
        if (keyboard.isEmpty()) {
            std::fprintf(stderr,
                         "korvelin: %s; name the keyboard: korvelin --allow-keyboard "
                         "VID:PID[:INTERFACE]\n",
                         qPrintable(error));
            return 1;
        }
        return runAllowKeyboard(keyboard);
    }
    if (!options.allowKeyboard.isEmpty()) {
        QCoreApplication app(argc, argv); // the helper is found beside this executable
        installOwnersLanguage(app);
        return runAllowKeyboard(options.allowKeyboard);
    }
    if (options.openPreview) {
        chooseHeadlessPlatform();
        QGuiApplication app(argc, argv); // the desktop's browser is found through the platform
        installOwnersLanguage(app);
        QCoreApplication::setApplicationName(kAppName);
        // The running Korvelin's own port, unless one is named.
        quint16 port = options.port;
        QString error;
        if (!options.portGiven) {
            const QString path = instanceRequestsPath(&error);
            const InstanceReply reply =
                path.isEmpty() ? InstanceReply{} : askRunningInstance(path, "port");
            bool ok = false;
            const uint asked = reply.reply.toUInt(&ok);
            if (reply.status == InstanceReply::Answered && ok && asked > 0 && asked <= 65535)
                port = quint16(asked);
        }
        if (!openPreviewPage(port, &error)) {
            std::fprintf(stderr, "korvelin: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }

    chooseHeadlessPlatform();
    quietenQtNotices();
    QApplication app(argc, argv);
    installOwnersLanguage(app);
    // Closing the "已运行" box or a dialog must not end a program that has no window.
    QApplication::setQuitOnLastWindowClosed(false);
    initResources();

    TrayIcon tray;
    tray.setIcon(kTrayIconPath);
    tray.setToolTip(kVersionText);
    // Off-screen there is no tray to show the icon in, and Qt's tray only warns there.
    tray.setVisible(hasVisibleDisplay());

    recordExePath();

    QCoreApplication::setApplicationName(kAppName);
    // The log writes only into an existing folder; make it so the first lines are not lost.
    checkDataFolder(programDataFolder());
    // data.ini: its worker ends on the quit road, at the latest with this scope.
    SettingsStore settings(programDataFolder());
    settings.removeLeftovers();

    // Which pages may connect (of those on loopback only the preview page on this port), and
    // how the user is shown and asked things; both outlive everything that uses them below.
    OriginPolicy origins{OriginSettings(settings), options.port};
    const UiHooks hooks = desktopHooks(origins, tray.notifier());

    // The guard's and the hand-off's sockets live where only this user may enter, so no one
    // else can hold their names or answer them.
    const SocketFolder sockets = userSocketFolder();
    if (sockets.path.isEmpty()) {
        reportStartProblem(sockets.note.isEmpty()
                               ? sockets.error
                               : sockets.note + QStringLiteral("; ") + sockets.error);
        return 1;
    }
    if (!sockets.note.isEmpty())
        reportStartProblem(
            QStringLiteral("%1; local sockets go to %2").arg(sockets.note, sockets.path));
    QString guardError;
    const QString guardPath =
        socketPathIn(sockets.path, kAppName + QStringLiteral("_Instance"), &guardError);
    if (guardPath.isEmpty()) {
        reportStartProblem(guardError);
        return 1;
    }

    // Held until the scope closes; the name is given up with it.
    InstanceGuard instanceGuard;
    if (!instanceGuard.take(guardPath)) {
        if (!instanceGuard.problem().isEmpty()) {
            reportStartProblem(QStringLiteral("the instance socket %1 cannot be made: %2")
                                   .arg(guardPath, instanceGuard.problem()));
            return 1;
        }
        // The log keeps the source text; the person is told in their language.
        const char* const source =
            QT_TRANSLATE_NOOP("Startup", "进程 %1.exe 已运行 不支持多开进程");
        writeLog(QString::fromUtf8(source).arg(kAppName));
        const QString text = QCoreApplication::translate("Startup", source).arg(kAppName);
        std::fprintf(stderr, "korvelin: %s %s\n", text.toLocal8Bit().constData(),
                     qPrintable(QCoreApplication::translate(
                         "Startup", "(another Korvelin runs for this user: stop it with korvelin "
                                    "--quit, Ctrl-C or the page's \"quit\" first)")));
        std::fflush(stderr);
        if (hasVisibleDisplay()) {
            QMessageBox box(QMessageBox::Information,
                            QCoreApplication::translate("DesktopHooks", "提示"), text,
                            QMessageBox::Ok);
            box.exec();
        }
        return 1;
    }

    {
        // Lives only for the registration: a later start's URL reaches it only meanwhile. A
        // copy that handed its URL over ends here, as every start that goes no further does.
        bool handedOver = false;
        QUrlSchemeHandler handler(&app, nullptr, {}, {}, [&handedOver](int) { handedOver = true; });
        if (handedOver)
            return 0;
        handler.registerUrlScheme(QStringLiteral("qelpc-Tovix"), QStringLiteral("Tovix"));
    }

    // Only after the guard: a second start (a link clicked while Korvelin runs) must not end
    // the copy that runs. A copy that still holds the port (an earlier Korvelin) is ended;
    // another user's is not.
    if (!reclaimControlPort(options.port, hooks))
        return 0;

    // Destroyed after the lighting stack that works on its transport and before the
    // application object: stops an in-process virtual keyboard.
    auto hidSetup = std::make_unique<HidTransportSetup>();
    if (!hidSetup->select(options.virtualKeyboard, options.hidEmulator, &hidError)) {
        writeLog(hidError);
        std::fprintf(stderr, "korvelin: %s\n", qPrintable(hidError));
        return 2;
    }
    // A WAV file stands in for the PC's sound (demonstrations, tests).
    if (!options.audioFile.isEmpty()) {
        QString audioError;
        if (!checkAudioFile(options.audioFile, &audioError)) {
            writeLog(audioError);
            std::fprintf(stderr, "korvelin: %s\n", qPrintable(audioError));
            return 2;
        }
    }
    SoundReport sound;
    sound.file = options.audioFile;
    // The objects below the server, in the order they need each other; they end in reverse.
    LightingStack lighting(
        hidSetup->transport(),
        makeLoopbackSource({options.audioFile, options.demo, options.soundServer}, &sound.kind,
                           &sound.server),
        settings);
    sound.available = lighting.capture.audioAvailable();
    lighting.devices.startHotplug(createHotplugSource(hidSetup->emulatorSocket()));

    // Every quit ends through it; its steps are given below, once the objects exist.
    QuitRoad quit;
    const auto endKorvelin = [&quit](int exitCode) { quit.end(exitCode); };
    // Ctrl-C, SIGTERM and SIGHUP.
    QuitSignals quitSignals(endKorvelin);
    tray.setQuitHandler([&quit] { quit.end(0); });
    // Off by default; made below when switched on, and gone before the lighting stack.
    std::unique_ptr<OpenRgbService> openRgb;
    // The page speaks plain ws:// on loopback and downloads go through libcurl, so nothing
    // here needs Qt's TLS. QtWebSockets still asks for a TLS configuration on every
    // connection, which would start OpenSSL's cipher set-up (about 1 MB) for nothing.
    QSslSocket::setActiveBackend(QStringLiteral("cert-only"));
    // That backend warns twice on every page connection that it makes no keys, which nothing
    // here asks for: a page that reconnects would bury Korvelin's own lines on standard
    // error. QT_LOGGING_RULES still overrides this.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.network.ssl.warning=false"));
    CommandHandlers commands(lighting.session, DeviceChoiceSettings(settings),
                             EffectChoiceSettings(settings));
    WebSocketServer server(options.port, lighting.session, commands, origins, hooks, nullptr,
                           endKorvelin,
                           [&hooks](quint16 port) { return reclaimControlPort(port, hooks); });
    // A port that cannot be had ended the start inside the server's constructor.
    if (quit.ended())
        return quit.exitCode();
    if (server.isListening()) {
        tray.setIcon(kTrayIconPath);
        // Served at http://127.0.0.1:PORT/; without it the page's address answers "Not Found".
        QString pageError;
        const QByteArray page = readPreviewPage(QCoreApplication::applicationDirPath(), &pageError);
        if (page.isEmpty())
            writeLog(pageError);
        server.setPreviewPage(page);
    }
    UpdateOffer updates(UpdateSettings(settings), hooks);
    // korvelin --quit, --allow-keyboard without ids and --open-preview of this user ask here.
    InstanceRequests requests({[&quit] { quit.end(0); }, [&tray] { return tray.offeredKeyboard(); },
                               [&server] { return server.serverPort(); }});
    QString requestsError;
    const QString requestsPath =
        socketPathIn(sockets.path, kAppName + QStringLiteral("_Requests"), &requestsError);
    if (requestsPath.isEmpty() || !requests.listen(requestsPath))
        writeLog(QStringLiteral("Requests of later starts are not served: %1")
                     .arg(requestsPath.isEmpty() ? requestsError : requests.errorString()));
    // The shutdown, newest work first: nothing more from the pages and the rate-limited log
    // lines written, a download ended, the capture and draw threads stopped (no frame goes
    // to the keyboard behind them), then data.ini's last write. The event loop then returns
    // and the rest ends in reverse order as this scope closes.
    quit.addStep([&server] { server.finishForQuit(); });
    quit.addStep([&openRgb] {
        if (openRgb)
            openRgb->stop();
    });
    quit.addStep([&updates] { updates.stop(); });
    quit.addStep([&lighting] { lighting.stop(); });
    quit.addStep([&settings] { settings.finish(); });
    // An installed update ends the program the same way before its script replaces it.
    updates.worker()->setQuitHandler([&quit] { quit.end(0); });
    connectLayers(lighting, &server, &tray, &updates);
    if (const OpenRgbSettings openRgbSettings(settings);
        options.openRgbServer || openRgbSettings.server()) {
        openRgb =
            std::make_unique<OpenRgbService>(lighting.session, EffectChoiceSettings(settings));
        openRgb->start(options.openRgbPort != 0 ? options.openRgbPort
                                                : quint16(openRgbSettings.port()));
    }
    if (server.isListening())
        updates.start();
    // Dark while the PC sleeps or the session is locked; nothing here waits for an answer.
    SessionMonitor sessionMonitor(lighting.session, lighting.devices, SessionSettings(settings));
    sessionMonitor.start();
    // Opt-in: the lighting of the last run comes back without the page.
    LightingRestore restore(lighting.session, SessionSettings(settings),
                            DeviceChoiceSettings(settings), EffectChoiceSettings(settings));
    restore.start();
    printStartupLines(options, server.serverPort(), sound);
    // Under korvelin.service: ready once the port listens, then the watchdog's pings from
    // this thread's event loop.
    SystemdNotify serviceManager;
    if (server.isListening())
        serviceManager.ready();

    // Every quit returns here through the quit road; what was made above then ends in reverse
    // order as the scope closes: the update offer with its worker, the server, the lighting
    // stack, the HID setup with the virtual keyboard's.
    return app.exec();
}

} // namespace korvelin
