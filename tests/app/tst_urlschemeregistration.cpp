// Per-user URL scheme registration the XDG way, in a temporary home.
#include "TestSupport.h"
#include "app/UrlSchemeRegistration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace korvelin;
using namespace testsupport;

namespace {
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
const QString kMime = QStringLiteral("x-scheme-handler/qelpc-tovix");
const QString kEntry = QStringLiteral("korvelin-qelpc-tovix.desktop");
} // namespace

class TestUrlSchemeRegistration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void execQuoting_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        // Expected texts as they stand in the file.
        QTest::newRow("plain") << "/usr/bin/korvelin"
                               << "\"/usr/bin/korvelin\"";
        QTest::newRow("spaces") << "/opt/My Apps/korvelin"
                                << "\"/opt/My Apps/korvelin\"";
        QTest::newRow("quote dollar backtick") << "/a\"b/$c/`d"
                                               << "\"/a\\\\\"b/\\\\$c/\\\\`d\"";
        QTest::newRow("backslash") << "/a\\b"
                                   << "\"/a\\\\\\\\b\"";
        QTest::newRow("percent") << "/100%/k"
                                 << "\"/100%%/k\"";
    }
    void execQuoting() {
        QFETCH(QString, path);
        QTEST(quoteDesktopExecArgument(path), "exec");
    }

    void mimeAppsDefault_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        const QByteArray line = "x-scheme-handler/qelpc-tovix=korvelin-qelpc-tovix.desktop;";
        QTest::newRow("no file") << QByteArray() << "[Default Applications]\n" + line + "\n";
        QTest::newRow("other entries kept")
            << QByteArray("[Added Associations]\ntext/plain=gedit.desktop;\n\n"
                          "[Default Applications]\ntext/html=firefox.desktop\n\n"
                          "[Removed Associations]\nimage/png=gimp.desktop;\n")
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
               "[Default Applications]\ntext/html=firefox.desktop\n" +
                   line + "\n\n[Removed Associations]\nimage/png=gimp.desktop;\n";
        QTest::newRow("older registration replaced")
            << QByteArray("[Default Applications]\nx-scheme-handler/qelpc-tovix=old.desktop\n"
                          "text/html=firefox.desktop\n")
            << "[Default Applications]\n" + line + "\ntext/html=firefox.desktop\n";
        QTest::newRow("section missing")
            << QByteArray("[Added Associations]\ntext/plain=gedit.desktop;")
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" +
                   line + "\n";
    }
    void mimeAppsDefault() {
        QFETCH(QByteArray, before);
        QTEST(withDefaultHandler(before, kMime, kEntry), "after");
    }

    void registersInTheXdgHomes() {
        TempHome home;
        const QString config = home.path() + "/config";
        QFile other(config + "/mimeapps.list");
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("[Default Applications]\ntext/html=firefox.desktop\n");
        other.close();

        const QString program = home.path() + "/My Programs/korvelin";
        UrlSchemeFiles files;
        QVERIFY(registerXdgUrlScheme("qelpc-Tovix", "Tovix", program, {}, {}, &files));
        QCOMPARE(files.desktopEntryPath, home.dataHome() + "/applications/" + kEntry);
        QCOMPARE(readFile(files.desktopEntryPath),
                 "[Desktop Entry]\nType=Application\nName=Korvelin\n"
                 "Comment=URL:Tovix Protocol\nExec=\"" +
                     program.toUtf8() +
                     "\" %u\nIcon=korvelin\nTerminal=false\nNoDisplay=true\n"
                     "MimeType=x-scheme-handler/qelpc-tovix;\n");
        QCOMPARE(readFile(config + "/mimeapps.list"),
                 QByteArray("[Default Applications]\ntext/html=firefox.desktop\n"
                            "x-scheme-handler/qelpc-tovix=korvelin-qelpc-tovix.desktop;\n"));

        // The program moved: the next start points the entry at it.
        QVERIFY(registerXdgUrlScheme("qelpc-Tovix", "Tovix", "/usr/bin/korvelin"));
        QVERIFY(readFile(files.desktopEntryPath).contains("Exec=\"/usr/bin/korvelin\" %u\n"));

        const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
        if (xdgMime.isEmpty())
            QSKIP("xdg-mime (xdg-utils) is not installed");
        QProcess query;
        query.setProcessEnvironment(home.environment());
        query.start(xdgMime, {"query", "default", kMime});
        QVERIFY(query.waitForFinished(10000));
        QCOMPARE(query.readAllStandardOutput().trimmed(), kEntry.toUtf8());
    }

    // A FIFO where a file belongs would block the start when read; it is left alone and told,
    // and the other file is still written.
    void fileThatIsNoFileIsLeftAlone_data() {
        QTest::addColumn<bool>("entryIsFifo"); // else mimeapps.list is
        QTest::newRow("desktop entry") << true;
        QTest::newRow("mimeapps.list") << false;
    }
    void fileThatIsNoFileIsLeftAlone() {
        QFETCH(bool, entryIsFifo);
        TempHome home;
        const QString entry = home.dataHome() + "/applications/" + kEntry;
        const QString mimeApps = home.path() + "/config/mimeapps.list";
        QVERIFY(QDir().mkpath(home.dataHome() + "/applications"));
        const QString fifo = entryIsFifo ? entry : mimeApps;
        QVERIFY(makeFifo(fifo));
        StderrCapture capture;
        QVERIFY(!registerXdgUrlScheme("qelpc-Tovix", "Tovix", "/usr/bin/korvelin"));
        QCOMPARE(capture.finish(), "korvelin: The URL scheme cannot be registered (" +
                                       fifo.toUtf8() + " is not a regular file)\n");
        QVERIFY(QFileInfo(fifo).isFile() == false && QFileInfo::exists(fifo));
        if (entryIsFifo)
            QCOMPARE(readFile(mimeApps), QByteArray("[Default Applications]\n"
                                                    "x-scheme-handler/qelpc-tovix="
                                                    "korvelin-qelpc-tovix.desktop;\n"));
        else
            QVERIFY(readFile(entry).startsWith("[Desktop Entry]\n"));
    }

    void pathWithSpacesArrivesAsOneArgument() {
        const QString gio = QStandardPaths::findExecutable("gio");
        if (gio.isEmpty())
            QSKIP("gio (libglib2.0-bin) is not installed to launch the desktop entry");
        TempHome home;
        // A stand-in program in a folder with blanks and a quote that writes its arguments.
        const QString folder = home.path() + "/My \"Apps\" $HOME";
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + "/print args";
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(registerXdgUrlScheme("qelpc-Tovix", "Tovix", program));

        QProcessEnvironment env = home.environment();
        const QString out = home.path() + "/args.txt";
        env.insert("OUT", out);
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.start(gio, {"launch", home.dataHome() + "/applications/" + kEntry,
                           "qelpc-tovix://open?a=1&b=2"});
        QVERIFY(launch.waitForFinished(10000));
        QTRY_VERIFY(QFile::exists(out));
        QTRY_COMPARE(readFile(out), program.toUtf8() + "\nqelpc-tovix://open?a=1&b=2\n");
    }
};

QTEST_GUILESS_MAIN(TestUrlSchemeRegistration)
#include "tst_urlschemeregistration.moc"
