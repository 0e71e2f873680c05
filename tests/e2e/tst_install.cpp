// Installing: cmake --install into a staging folder, the .deb from CPack, the udev rule.
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

namespace {
// The build folder: the program lives in <build>/src.
QString buildDir() {
    return QFileInfo(QStringLiteral(KORVELIN_BIN)).absoluteDir().absolutePath() + "/..";
}

struct Run {
    int exitCode = -1;
    QByteArray output;
};
Run run(const QString& program, const QStringList& args, int ms = 120000,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(ms))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

const QStringList kInstalled = {
    "usr/bin/korvelin",
    "usr/share/applications/korvelin.desktop",
    "usr/share/icons/hicolor/32x32/apps/korvelin.png",
    "usr/share/korvelin/korvelin-autostart.desktop",
    "usr/lib/udev/rules.d/70-korvelin.rules",
};
} // namespace

class TestInstall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void installIntoAStagingFolder() {
        QTemporaryDir stage;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", stage.path());
        const Run r = run("cmake", {"--install", buildDir(), "--prefix", "/usr"}, 120000, env);
        QVERIFY2(r.exitCode == 0, r.output.constData());
        for (const QString& file : kInstalled)
            QVERIFY2(QFileInfo::exists(stage.path() + "/" + file), qPrintable(file));

        const QString rule = stage.path() + "/usr/lib/udev/rules.d/70-korvelin.rules";
        const QString udevadm = QStandardPaths::findExecutable("udevadm");
        if (!udevadm.isEmpty()) {
            const Run verify = run(udevadm, {"verify", rule});
            // "verify" came with systemd 254; older udevadm only knows test.
            if (!verify.output.contains("Unknown command"))
                QVERIFY2(verify.exitCode == 0, verify.output.constData());
        }
        const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
        if (!validate.isEmpty()) {
            for (const char* entry : {"usr/share/applications/korvelin.desktop",
                                      "usr/share/korvelin/korvelin-autostart.desktop"}) {
                const Run v = run(validate, {stage.path() + "/" + QString::fromLatin1(entry)});
                QVERIFY2(v.exitCode == 0 && v.output.trimmed().isEmpty(), v.output.constData());
            }
        }
    }

    void debianPackage() {
        const QString cpack = QStandardPaths::findExecutable("cpack");
        const QString dpkgDeb = QStandardPaths::findExecutable("dpkg-deb");
        if (cpack.isEmpty() || dpkgDeb.isEmpty())
            QSKIP("needs cpack and dpkg-deb");
        QTemporaryDir out;
        const Run pack = run(
            cpack, {"-G", "DEB", "--config", buildDir() + "/CPackConfig.cmake", "-B", out.path()});
        QVERIFY2(pack.exitCode == 0, pack.output.constData());
        const QStringList debs = QDir(out.path()).entryList({"korvelin_*.deb"});
        QCOMPARE(debs.size(), 1);
        const Run list = run(dpkgDeb, {"-c", out.path() + "/" + debs.first()});
        QCOMPARE(list.exitCode, 0);
        for (const QString& file : kInstalled)
            QVERIFY2(list.output.contains(" ./" + file.toUtf8() + "\n"), qPrintable(file));
        const Run info =
            run(dpkgDeb, {"-f", out.path() + "/" + debs.first(), "Package", "Depends"});
        QVERIFY2(info.output.startsWith("Package: korvelin\n"), info.output.constData());
        QVERIFY2(info.output.contains("libqt6"), info.output.constData());
        // Downloads load libcurl at run time; the package must still bring it.
        QVERIFY2(info.output.contains("libcurl4"), info.output.constData());
        // Update signatures are checked with libsodium, which the program links.
        QVERIFY2(info.output.contains("libsodium23"), info.output.constData());
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
