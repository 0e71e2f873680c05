// Installing: cmake --install into a staging folder, the .deb from CPack, the udev rule.
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace testsupport;

namespace {
// The build folder: the program lives in <build>/src.
QString buildDir() {
    // The ".." is left in the path for cmake and cpack to resolve: a program at /b/src/korvelin
    // gives "/b/src/..", which is /b.
    return QFileInfo(QStringLiteral(KORVELIN_BIN)).absoluteDir().absolutePath() + "/..";
}

struct Run {
    int exitCode = -1;
    QByteArray output;
};
Run run(const QString& program, const QStringList& args, int ms = 120000,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    // Both streams land in one buffer, so a failed check shows the error text too. An exact
    // comparison of the output, as for Recommends, therefore also demands that nothing came on
    // standard error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(ms))
        p.kill();
    // A crash has no exit code of its own and is reported as -1, which no normal exit on Linux
    // gives (0 to 255).
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

// Paths are relative, without a leading slash, because the staging case puts the folder and "/"
// before them and the package case " ./". Both cases check that these files are present; neither
// notices a file that is missing from this list.
const QStringList kInstalled = {
    "usr/bin/korvelin",
    "usr/share/applications/korvelin.desktop",
    "usr/share/icons/hicolor/32x32/apps/korvelin.png",
    "usr/share/korvelin/korvelin-autostart.desktop",
    "usr/lib/udev/rules.d/70-korvelin.rules",
    "usr/libexec/korvelin/korvelin-allow-keyboard",
    "usr/share/polkit-1/actions/org.korvelin.allow-keyboard.policy",
    "usr/share/doc/korvelin/copyright",
    "usr/share/doc/korvelin/changelog.gz",
    "usr/share/man/man1/korvelin.1.gz",
    "usr/share/man/man1/korvelin-vkbd.1.gz",
};

// A program's options as its --help lists them, in order: the long name and its text.
using OptionTexts = QList<QPair<QString, QString>>;
OptionTexts helpOptions(const QByteArray& help) {
    OptionTexts options;
    // An option line has exactly two leading spaces, and at least two more before its text. "  -p,
    // --port <n>  Port to use" gives "--port" and "Port to use"; the short name and the value's
    // name are dropped. Only lower-case letters and hyphens count as part of a long name.
    static const QRegularExpression option(
        QStringLiteral("^  (?:-\\w, )?(--[a-z-]+)(?: <[^>]+>)? {2,}(\\S.*)$"));
    // Wrapped help text is indented by ten spaces or more, which keeps it apart from option lines.
    // It is joined to the last option with one space; before the first option there is nothing to
    // join it to, so it is ignored.
    static const QRegularExpression more(QStringLiteral("^ {10,}(\\S.*)$"));
    for (const QByteArray& raw : help.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (const QRegularExpressionMatch m = option.match(line); m.hasMatch())
            options.append({m.captured(1), m.captured(2)});
        else if (const QRegularExpressionMatch c = more.match(line);
                 c.hasMatch() && !options.isEmpty())
            options.last().second += QLatin1Char(' ') + c.captured(1);
    }
    return options;
}

// The same from a manual page: each .TP item of a bold option and the lines under it.
OptionTexts manualOptions(const QByteArray& page) {
    OptionTexts options;
    // Takes out roff's font switches and the escaped hyphens, so the text reads as --help prints
    // it: "\fB\-\-port\fR" becomes "--port".
    auto plain = [](QString text) {
        text.remove(QRegularExpression(QStringLiteral("\\\\f[BIR]")));
        return text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    };
    // Only the long name is captured, as in helpOptions, so a short name before it or a value
    // after it plays no part in the comparison.
    static const QRegularExpression item(QStringLiteral("^(?:-\\w, )?(--[a-z-]+)"));
    const QList<QByteArray> lines = page.split('\n');
    // The bound leaves room for the line after .TP, which holds the option; a .TP on the very last
    // line is passed over.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP")
            continue;
        const QRegularExpressionMatch m = item.match(plain(QString::fromUtf8(lines[i + 1])));
        if (!m.hasMatch())
            continue;
        QStringList text;
        // The description runs to the next line that starts with a dot, so a paragraph after
        // another macro is not part of it. An empty line inside it would add a second space and
        // break the match with the help.
        for (qsizetype j = i + 2; j < lines.size() && !lines[j].startsWith('.'); ++j)
            text << plain(QString::fromUtf8(lines[j]));
        options.append({m.captured(1), text.join(QLatin1Char(' '))});
    }
    return options;
}

// The polkit action's defaults and the program it lets pkexec run, read from its file.
QMap<QString, QString> polkitAction(const QString& path, QString* id) {
    // Element and annotation names share this one map, and a name that occurs twice keeps its last
    // text. A file that cannot be opened gives an empty map and leaves the id untouched, which the
    // caller's comparisons then catch.
    QMap<QString, QString> found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    QXmlStreamReader xml(&file);
    QString annotation;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = xml.name().toString();
        if (name == "action")
            *id = xml.attributes().value("id").toString();
        else if (name == "annotate") {
            // The key has to be read first: readElementText moves the reader on to the end tag,
            // where the attributes are gone.
            const QString key = xml.attributes().value("key").toString();
            found.insert(key, xml.readElementText());
        } else if (name == "allow_any" || name == "allow_inactive" || name == "allow_active" ||
                   name == "message")
            found.insert(name, xml.readElementText());
    }
    // A parse error becomes an entry of its own, so the comparison of the whole map fails and
    // prints the reason.
    if (xml.hasError())
        found.insert("error", xml.errorString());
    return found;
}
} // namespace

// Each case installs or packs afresh from the build tree into a temporary folder of its own, so
// none relies on another having run. The build has to be complete beforehand.
class TestInstall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void installIntoAStagingFolder() {
        QTemporaryDir stage;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // DESTDIR goes in front of the absolute prefix: with a stage of /tmp/s, the program lands
        // in /tmp/s/usr/bin/korvelin. The system's own /usr stays untouched and no root rights are
        // needed.
        env.insert("DESTDIR", stage.path());
        const Run r = run("cmake", {"--install", buildDir(), "--prefix", "/usr"}, 120000, env);
        QVERIFY2(r.exitCode == 0, r.output.constData());
        for (const QString& file : kInstalled)
            QVERIFY2(QFileInfo::exists(stage.path() + "/" + file), qPrintable(file));

        // Active local users after an administrator's authentication, kept for the session;
        // pkexec runs only the installed helper under it, and the message names the keyboard
        // by the helper's arguments.
        QString id;
        const QMap<QString, QString> action = polkitAction(
            stage.path() + "/usr/share/polkit-1/actions/org.korvelin.allow-keyboard.policy", &id);
        QCOMPARE(id, QStringLiteral("org.korvelin.allow-keyboard"));
        // The map is compared as a whole, so an additional annotation fails here just as a changed
        // default does.
        QCOMPARE(action, (QMap<QString, QString>{
                             {"allow_any", "no"},
                             {"allow_inactive", "no"},
                             {"allow_active", "auth_admin_keep"},
                             {"message", "Authentication is required to let the user at this "
                                         "seat open one interface of a keyboard: vendor id, "
                                         "product id and interface (hex) as in "
                                         "$(command_line)"},
                             {"org.freedesktop.policykit.exec.path",
                              "/usr/libexec/korvelin/korvelin-allow-keyboard"}}));
        const QString pkaction = QStandardPaths::findExecutable("pkaction");
        // pkaction asks the polkit of the running system, not the staged file, so a failure to
        // find the action is accepted.
        if (!pkaction.isEmpty()) {
            const Run r = run(pkaction, {"--action-id", id, "--verbose"});
            if (r.exitCode == 0) // polkitd has the installed file only when the package is in
                QVERIFY2(r.output.contains("implicit active:   auth_admin_keep"),
                         r.output.constData());
        }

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
                // The validator can print warnings and still exit with 0, so its output has to be
                // empty as well.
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
        // The underscore right after the name keeps the korvelin-dbgsym package out of the match.
        // Exactly one result is required before first() is used.
        const QStringList debs = QDir(out.path()).entryList({"korvelin_*.deb"});
        QCOMPARE(debs.size(), 1);
        const Run list = run(dpkgDeb, {"-c", out.path() + "/" + debs.first()});
        QCOMPARE(list.exitCode, 0);
        // dpkg-deb lists entries as tar does, with the path last on the line. The space before and
        // the newline after make this a match of the whole path, not of part of a longer one.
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
        // Asked for a single field, dpkg-deb prints the bare value; with two fields, as above,
        // each line starts with the field's name.
        const Run recommends = run(dpkgDeb, {"-f", out.path() + "/" + debs.first(), "Recommends"});
        QCOMPARE(recommends.output, QByteArray("xdg-utils, pkexec\n"));
        // The programs are stripped; their debug symbols come in the companion package.
        const QStringList dbgsym = QDir(out.path()).entryList({"korvelin-dbgsym_*.ddeb"});
        QCOMPARE(dbgsym.size(), 1);
        const Run debug = run(dpkgDeb, {"-c", out.path() + "/" + dbgsym.first()});
        // Debuggers look up separate symbols by build id in this folder.
        QVERIFY2(debug.output.contains("./usr/lib/debug/.build-id/"), debug.output.constData());
        // Installing runs nothing: no maintainer scripts, so nothing that needs the network.
        const Run control = run(dpkgDeb, {"--ctrl-tarfile", out.path() + "/" + debs.first()});
        // The names are searched for in the raw bytes of the control tar, so one of these words
        // inside a control file's text would fail the check too.
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
            QVERIFY2(!control.output.contains(script), script);
    }

    // What Debian's checker says of the package: nothing, no error and no warning.
    void lintianFindsNothing() {
        const QString cpack = QStandardPaths::findExecutable("cpack");
        const QString lintian = QStandardPaths::findExecutable("lintian");
        if (cpack.isEmpty() || lintian.isEmpty())
            QSKIP("needs cpack and lintian (tools/install-deps.sh installs lintian)");
        QTemporaryDir out;
        const Run pack = run(
            cpack, {"-G", "DEB", "--config", buildDir() + "/CPackConfig.cmake", "-B", out.path()});
        QVERIFY2(pack.exitCode == 0, pack.output.constData());
        const QStringList debs = QDir(out.path()).entryList({"korvelin_*.deb"});
        QCOMPARE(debs.size(), 1);
        QProcess check;
        // Without the configuration files of the user or the system, the result does not depend on
        // local lintian settings.
        check.start(lintian, {"--no-cfg", out.path() + "/" + debs.first()});
        QVERIFY(check.waitForFinished(300000));
        // The two streams are kept apart here, unlike in run(): findings come on standard output,
        // which must be empty, while standard error is only shown when the check fails.
        const QByteArray found = check.readAllStandardOutput();
        QVERIFY2(check.exitCode() == 0, (found + check.readAllStandardError()).constData());
        // A warning need not change lintian's exit code, so the empty output is what rules
        // warnings out.
        QCOMPARE(found, QByteArray());
    }

    // Each program's manual page describes the options its --help lists, in the same order.
    void manualPagesMatchHelp() {
        QTemporaryDir stage;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", stage.path());
        const Run install =
            run("cmake", {"--install", buildDir(), "--prefix", "/usr"}, 120000, env);
        QVERIFY2(install.exitCode == 0, install.output.constData());
        // The English help, which the pages are written from.
        QProcessEnvironment english = QProcessEnvironment::systemEnvironment();
        // These three take precedence over LANG, so the LANG set below would have no effect while
        // one of them remained.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            english.remove(name);
        english.insert("LANG", "en_US.UTF-8");
        const struct {
            const char* program;
            const char* page;
        } programs[] = {{KORVELIN_BIN, "korvelin.1.gz"}, {KORVELIN_VKBD_BIN, "korvelin-vkbd.1.gz"}};
        for (const auto& program : programs) {
            const Run help = run(QString::fromUtf8(program.program), {"--help"}, 10000, english);
            QCOMPARE(help.exitCode, 0);
            // The page is unpacked from the staged install, so what is compared is the file users
            // get.
            const Run page = run("gzip", {"-dc", stage.path() + "/usr/share/man/man1/" +
                                                     QString::fromLatin1(program.page)});
            QCOMPARE(page.exitCode, 0);
            const OptionTexts fromHelp = helpOptions(help.output);
            // Two empty lists would compare equal, so help text that the patterns no longer
            // recognise has to fail here first.
            QVERIFY2(fromHelp.size() > 2, help.output.constData());
            // Names, texts and order all have to agree. Where lines wrap does not matter, since
            // both sides join them with a single space.
            QCOMPARE(manualOptions(page.output), fromHelp);
        }
    }
};

// The cases only run programs and read files, so a QCoreApplication is enough and the test needs
// no display.
QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
