// Per-user URL scheme registration the XDG way, in a temporary home, and only for a program
// that lies where other users cannot replace it.
#include "TestSupport.h"
#include "app/UrlSchemeRegistration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

namespace {
// The marker keeps a file that cannot be opened apart from an empty one, and it shows up in the
// failure message of a comparison.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
// The tests register "qelpc-Tovix", but the MIME type and the file name carry the scheme in lower
// case. URL schemes do not distinguish case, while file names and these keys do.
const QString kMime = QStringLiteral("x-scheme-handler/qelpc-tovix");
const QString kEntry = QStringLiteral("korvelin-qelpc-tovix.desktop");
} // namespace

// The first tests feed plain values to the functions that quote, edit the list and judge a path,
// so they need no files. The later ones work on real files in temporary folders, where modes,
// links and FIFOs matter.
class TestUrlSchemeRegistration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Two layers of escaping are stacked: quoting an Exec argument puts a backslash before a
    // quote, dollar, backtick or backslash, and the desktop file's own string rules then double
    // each backslash.
    void execQuoting_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        // Expected texts as they stand in the file.
        QTest::newRow("plain") << "/usr/bin/korvelin"
                               << "\"/usr/bin/korvelin\"";
        QTest::newRow("spaces") << "/opt/My Apps/korvelin"
                                << "\"/opt/My Apps/korvelin\"";
        // Each special character ends up behind two backslashes in the file: the one from the
        // quoting, doubled by the string rules.
        QTest::newRow("quote dollar backtick") << "/a\"b/$c/`d"
                                               << "\"/a\\\\\"b/\\\\$c/\\\\`d\"";
        // One backslash becomes four: quoting turns it into two, and the string rules double both.
        QTest::newRow("backslash") << "/a\\b"
                                   << "\"/a\\\\\\\\b\"";
        // A percent sign starts a field code such as %u in an Exec line, so a literal one is
        // doubled; backslashes play no part in it.
        QTest::newRow("percent") << "/100%/k"
                                 << "\"/100%%/k\"";
    }
    void execQuoting() {
        QFETCH(QString, path);
        QTEST(quoteDesktopExecArgument(path), "exec");
    }

    // Each row is the whole text of mimeapps.list before and after, so blank lines, order and
    // foreign entries are checked along with the new line.
    void mimeAppsDefault_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        const QByteArray line = "x-scheme-handler/qelpc-tovix=korvelin-qelpc-tovix.desktop;";
        QTest::newRow("no file") << QByteArray() << "[Default Applications]\n" + line + "\n";
        // The new line joins the end of its section's entries, ahead of the blank line that sets
        // off the next section.
        QTest::newRow("other entries kept")
            << QByteArray("[Added Associations]\ntext/plain=gedit.desktop;\n\n"
                          "[Default Applications]\ntext/html=firefox.desktop\n\n"
                          "[Removed Associations]\nimage/png=gimp.desktop;\n")
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
               "[Default Applications]\ntext/html=firefox.desktop\n" +
                   line + "\n\n[Removed Associations]\nimage/png=gimp.desktop;\n";
        // The old value is overwritten where it stands, so the scheme has one default and the
        // entry after it keeps its place.
        QTest::newRow("older registration replaced")
            << QByteArray("[Default Applications]\nx-scheme-handler/qelpc-tovix=old.desktop\n"
                          "text/html=firefox.desktop\n")
            << "[Default Applications]\n" + line + "\ntext/html=firefox.desktop\n";
        // The last line here lacks its newline. It has to be completed before the section is
        // appended, or the heading would run into the gedit entry.
        QTest::newRow("section missing")
            << QByteArray("[Added Associations]\ntext/plain=gedit.desktop;")
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" +
                   line + "\n";
    }
    void mimeAppsDefault() {
        QFETCH(QByteArray, before);
        QTEST(withDefaultHandler(before, kMime, kEntry), "after");
    }

    // Whether a program's place is safe to point links at, from its path as on disk: each
    // step "path owner mode", the program first, octal modes with their file type.
    void programPlace_data() {
        QTest::addColumn<uint>("uid");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("problem");
        // Appends the root folder to the steps, so every row built this way ends at "/" as a real
        // path does. Mode 40755 is the folder type 040000 with permissions 0755.
        auto row = [](const char* tag, uint uid, const char* steps, const char* problem) {
            QTest::newRow(tag) << uid << QString(steps) + "; / 0 40755" << QString(problem);
        };
        row("installed", 1000, "/usr/bin/korvelin 0 100755; /usr/bin 0 40755; /usr 0 40755", "");
        row("built in the home", 1000,
            "/home/u/b/korvelin 1000 100755; /home/u/b 1000 40755; /home/u 1000 40700; "
            "/home 0 40755",
            "");
        row("root's own build", 0, "/root/b/korvelin 0 100755; /root/b 0 40755; /root 0 40700", "");
        // In 42775 the group may write but others may not, and that is accepted: only the write
        // bit for others counts.
        row("group-writable folder", 1000,
            "/srv/team/korvelin 1000 100755; /srv/team 0 42775; /srv 0 40755", "");
        // The sticky bit in 41777 does not redeem the folder: anyone can still create files in it.
        row("in /tmp", 1000, "/tmp/korvelin 1000 100755; /tmp 0 41777",
            "/tmp/korvelin lies in /tmp, which other users may write");
        // The program's own folder is private, yet the place is refused for a folder further up.
        // Every step to the root counts, and the message names the offending folder instead of the
        // direct parent.
        row("own folder in /tmp", 1000,
            "/tmp/b/korvelin 1000 100755; /tmp/b 1000 40700; /tmp 0 41777",
            "/tmp/b/korvelin lies in /tmp, which other users may write");
        row("world-writable folder, no sticky bit", 1000,
            "/srv/drop/k/korvelin 1000 100755; /srv/drop/k 1000 40755; /srv/drop 0 40777; "
            "/srv 0 40755",
            "/srv/drop/k/korvelin lies in /srv/drop, which other users may write");
        // Owner and folders are fine here; the program's own mode 0777 is the problem and has its
        // own wording.
        row("program others may write", 1000,
            "/opt/k/korvelin 0 100777; /opt/k 0 40755; /opt 0 40755",
            "/opt/k/korvelin may be written by other users");
        // Both /home/v/bin and /home/v belong to uid 1001, and the one nearer the program is
        // named: steps are judged from the program upwards and the first problem is reported.
        row("folder of another user", 1000,
            "/home/v/bin/korvelin 1000 100755; /home/v/bin 1001 40755; /home/v 1001 40755; "
            "/home 0 40755",
            "/home/v/bin is owned by uid 1001, neither this user nor root");
        row("program of another user", 1000,
            "/usr/local/bin/korvelin 1001 100755; /usr/local/bin 0 40755; /usr/local 0 40755; "
            "/usr 0 40755",
            "/usr/local/bin/korvelin is owned by uid 1001, neither this user nor root");
        // These are the same steps as in "built in the home", accepted there for uid 1000. For
        // root only root's own files will do, so the verdict depends on who runs the program.
        row("another user's folder, seen by root", 0,
            "/home/u/b/korvelin 1000 100755; /home/u/b 1000 40755; /home/u 1000 40700; "
            "/home 0 40755",
            "/home/u/b/korvelin is owned by uid 1000, neither this user nor root");
        // Added without the helper, which would append "/": an empty list stands for a path that
        // could not be resolved, the form in which programPathEntries reports a missing file.
        QTest::newRow("unresolved") << 1000u << QString() << "its path cannot be resolved";
    }
    void programPlace() {
        QFETCH(uint, uid);
        QFETCH(QString, steps);
        QList<PathEntry> entries;
        // Steps are parted by semicolons and fields by single blanks, so the paths in the rows
        // cannot contain either. The mode is read as octal: "40755" becomes 16877.
        for (const QString& step : steps.split(';', Qt::SkipEmptyParts)) {
            const QStringList fields = step.trimmed().split(' ');
            QCOMPARE(fields.size(), 3);
            entries.append({fields[0], fields[1].toUInt(), fields[2].toUInt(nullptr, 8)});
        }
        QTEST(unsafeProgramPlace(entries, uid), "problem");
    }

    void programPathIsReadFromTheDisk() {
        QTemporaryDir dir;
        // The temporary folder may itself be reached through a link. The entries carry resolved
        // paths, so the expected ones have to start from the resolved folder.
        const QString folder = QFileInfo(dir.path()).canonicalFilePath();
        QVERIFY(QDir().mkpath(folder + "/open"));
        // The mode is set explicitly because the umask would normally strip the write bit for
        // others from a new folder.
        QCOMPARE(::chmod(QFile::encodeName(folder + "/open").constData(), 0777), 0);
        QFile program(folder + "/open/korvelin");
        QVERIFY(program.open(QIODevice::WriteOnly));
        program.close();
        QCOMPARE(::chmod(QFile::encodeName(program.fileName()).constData(), 0755), 0);
        // Reached through a link: the resolved path is what counts.
        QVERIFY(QFile::link(folder + "/open", folder + "/via-link"));

        const QList<PathEntry> entries = programPathEntries(folder + "/via-link/korvelin");
        QStringList paths;
        for (const PathEntry& entry : entries)
            paths << entry.path;
        QCOMPARE(paths.first(), folder + "/open/korvelin");
        QCOMPARE(paths.last(), QStringLiteral("/"));
        // For a folder /tmp/x the two slashes stand for the steps /tmp/x and /tmp; with "/", open
        // and korvelin that makes 5 entries.
        QCOMPARE(paths.size(), folder.count('/') + 3); // the folder's steps, "/", open, korvelin
        // The mode keeps its file type bits, as the rows of programPlace write it: 0100755 for the
        // program and 040777 for its folder.
        QCOMPARE(entries[0].mode, uint(S_IFREG | 0755));
        QCOMPARE(entries[1].mode, uint(S_IFDIR | 0777));
        QCOMPARE(entries[1].owner, uint(::getuid()));
        // A path that does not exist gives no entries, which unsafeProgramPlace turns into a
        // refusal.
        QVERIFY(programPathEntries(folder + "/missing").isEmpty());
    }

    // A program in a folder others may write is not registered; the reason is given.
    void unsafePlaceIsNotRegistered() {
        TempHome home;
        const QString folder = QFileInfo(home.path()).canonicalFilePath() + "/open";
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        const QString program = folder + "/korvelin";
        // The program must exist: without it the path would not resolve and the reason would be a
        // different one. Its content does not matter, since it is never run.
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QString skipped;
        QVERIFY(!registerUrlSchemeIfSafe("qelpc-Tovix", "Tovix", program, &skipped));
        QCOMPARE(skipped, "URL scheme qelpc-Tovix not registered for " + program + ": " + program +
                              " lies in " + folder + ", which other users may write");
        // Neither the desktop entry nor the list of defaults may appear, so the refusal comes
        // before anything is written.
        QVERIFY(!QFile::exists(home.dataHome() + "/applications/" + kEntry));
        QVERIFY(!QFile::exists(home.path() + "/config/mimeapps.list"));
    }

    void registersInTheXdgHomes() {
        TempHome home;
        const QString config = home.path() + "/config";
        // A default that is already there must survive the registration. No folder is created
        // here, so TempHome has to provide config itself.
        QFile other(config + "/mimeapps.list");
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("[Default Applications]\ntext/html=firefox.desktop\n");
        other.close();

        // This program does not exist, and registration succeeds all the same:
        // registerXdgUrlScheme does not judge the place, which is left to registerUrlSchemeIfSafe.
        const QString program = home.path() + "/My Programs/korvelin";
        UrlSchemeFiles files;
        QVERIFY(registerXdgUrlScheme("qelpc-Tovix", "Tovix", program, {}, {}, &files));
        QCOMPARE(files.desktopEntryPath, home.dataHome() + "/applications/" + kEntry);
        // The path is quoted because of its blank, while %u stands outside the quotes, since field
        // codes are not to be used inside a quoted argument.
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

        // Asks the desktop's own tool whether it understands the files. It comes last so that the
        // checks above have run even where the tool is missing and the test is skipped.
        const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
        if (xdgMime.isEmpty())
            QSKIP("xdg-mime (xdg-utils) is not installed");
        QProcess query;
        // Without the temporary home's environment xdg-mime would answer from the real user's
        // settings.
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
        // The result is false as soon as one of the two files fails, even though the other is
        // written, so false does not mean that nothing changed.
        QVERIFY(!registerXdgUrlScheme("qelpc-Tovix", "Tovix", "/usr/bin/korvelin"));
        QCOMPARE(capture.finish(), "korvelin: The URL scheme cannot be registered (" +
                                       fifo.toUtf8() + " is not a regular file)\n");
        // The FIFO must still be there and still be no regular file, so it was neither removed nor
        // replaced.
        QVERIFY(QFileInfo(fifo).isFile() == false && QFileInfo::exists(fifo));
        // Only the other file is read back: readFile on the FIFO would wait for a writer and hang
        // the test.
        if (entryIsFifo)
            QCOMPARE(readFile(mimeApps), QByteArray("[Default Applications]\n"
                                                    "x-scheme-handler/qelpc-tovix="
                                                    "korvelin-qelpc-tovix.desktop;\n"));
        else
            QVERIFY(readFile(entry).startsWith("[Desktop Entry]\n"));
    }

    // A real launcher parses the written entry, so this checks the whole road of quoting, where
    // execQuoting only compares texts.
    void pathWithSpacesArrivesAsOneArgument() {
        const QString gio = QStandardPaths::findExecutable("gio");
        if (gio.isEmpty())
            QSKIP("gio (libglib2.0-bin) is not installed to launch the desktop entry");
        TempHome home;
        // A stand-in program in a folder with blanks and a quote that writes its arguments.
        const QString folder = home.path() + "/My \"Apps\" $HOME";
        QVERIFY(QDir().mkpath(folder));
        // The blank in the file name adds to those in the folder, and $HOME must reach the
        // launcher as plain text instead of being expanded.
        const QString program = folder + "/print args";
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // $0 is recorded first, then each argument on its own line, so a path or URL split at a
        // blank or at "&" would show up as wrong or extra lines.
        script.write(
            "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(registerXdgUrlScheme("qelpc-Tovix", "Tovix", program));

        QProcessEnvironment env = home.environment();
        const QString out = home.path() + "/args.txt";
        env.insert("OUT", out);
        // Where gvfs is installed (GNOME Shell brings it), gio hands the URL on as
        // "qelpc-tovix://open/?a=1&b=2"; the entry's road is the same either way.
        env.insert("GIO_USE_VFS", "local");
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.start(gio, {"launch", home.dataHome() + "/applications/" + kEntry,
                           "qelpc-tovix://open?a=1&b=2"});
        QVERIFY(launch.waitForFinished(10000));
        QTRY_VERIFY(QFile::exists(out));
        // The shell creates the file before the loop has written to it, so existence alone is not
        // enough and the content is compared repeatedly until it matches.
        QTRY_COMPARE(readFile(out), program.toUtf8() + "\nqelpc-tovix://open?a=1&b=2\n");
    }
};

QTEST_GUILESS_MAIN(TestUrlSchemeRegistration)
#include "tst_urlschemeregistration.moc"
