/*
 * Makes this user's desktop hand links of a scheme to the program. registerUrlSchemeIfSafe has
 * programPathEntries list the owner and mode of each step of the program's path and
 * unsafeProgramPlace judge that list; with no objection, registerXdgUrlScheme writes the desktop
 * entry, merges a default handler line into mimeapps.list and starts the database tool. The texts
 * are built by functions that touch no file, and both files go through writeIfChanged.
 */
#include "app/UrlSchemeRegistration.h"

#include "core/Log.h"
#include "core/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace korvelin {

namespace {
const QByteArray kDefaultSection = "[Default Applications]";
// Both files are a few lines; anything far larger is not theirs to hold.
constexpr qint64 kFileLimit = 4 * 1024 * 1024;

// A FIFO or device where a file belongs is left alone; that is told (log, stderr).
void tellRefused(const QString& path) {
    const QString text =
        QStringLiteral("The URL scheme cannot be registered (%1)").arg(notRegularText(path));
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// Writes only when the content differs, so an unchanged registration leaves the files alone.
// The new text goes into a new file renamed over the old one: nothing at the path is opened
// for writing.
bool writeIfChanged(const QString& path, const QByteArray& content) {
    const RegularRead current = readRegularFile(path, kFileLimit);
    if (current.status == RegularRead::Read && current.bytes == content)
        return true;
    // Any status left after this falls through and the file is replaced, so a caller that must
    // keep old content has to rule out an unreadable file first, as registerXdgUrlScheme does for
    // mimeapps.list.
    if (current.status == RegularRead::NotRegular) {
        tellRefused(path);
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // QSaveFile remembers a failed write and makes commit() return false, leaving the old file in
    // place, so the result needs no check here.
    file.write(content);
    return file.commit();
}
} // namespace

QString schemeMimeType(const QString& scheme) {
    return QStringLiteral("x-scheme-handler/") + scheme.toLower();
}

QString schemeDesktopFileName(const QString& scheme) {
    return QStringLiteral("korvelin-") + scheme.toLower() + QStringLiteral(".desktop");
}

QString quoteDesktopExecArgument(const QString& path) {
    // Inside double quotes: " ` $ \ take a backslash. The file's own string escape then
    // doubles every backslash, and "%" is a field code unless doubled.
    QString quoted;
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The order matters, as the backslashes added above must be doubled too: /opt/a$b becomes
    // /opt/a\$b in the loop and /opt/a\\$b here. A backslash in the path itself ends up as four.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray schemeDesktopEntry(const QString& scheme, const QString& displayName,
                              const QString& executablePath) {
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Korvelin\n");
    text += QStringLiteral("Comment=URL:%1 Protocol\n").arg(displayName);
    // arg() replaces only a % followed by a digit, so %u stays as the field code that the desktop
    // swaps for the URL. It stands outside the quotes because field codes may not be used inside
    // them.
    text += QStringLiteral("Exec=%1 %u\n").arg(quoteDesktopExecArgument(executablePath));
    text += QStringLiteral("Icon=korvelin\n");
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("NoDisplay=true\n");
    text += QStringLiteral("MimeType=%1;\n").arg(schemeMimeType(scheme));
    return text.toUtf8();
}

// Finds the first [Default Applications] section, then swaps or inserts one line in it. Run on its
// own output it gives the same bytes, so a repeated registration changes nothing on disk. Empty
// input yields just the section header and the entry.
QByteArray withDefaultHandler(const QByteArray& mimeApps, const QString& mimeType,
                              const QString& desktopFile) {
    const QByteArray key = mimeType.toUtf8();
    const QByteArray entry = key + '=' + desktopFile.toUtf8() + ';';
    QList<QByteArray> lines = mimeApps.split('\n');
    // split() leaves an empty last item when the text ends in a line break; kept, it would add a
    // blank line on each run.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    qsizetype section = -1;
    // One past the section's last line: the next header's index, or the line count when no header
    // follows.
    qsizetype sectionEnd = lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray trimmed = lines[i].trimmed();
        if (trimmed.startsWith('[')) {
            if (section >= 0) {
                sectionEnd = i;
                break;
            }
            if (trimmed == kDefaultSection)
                section = i;
        }
    }
    if (section < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QByteArray());
        lines.append(kDefaultSection);
        lines.append(entry);
    } else {
        bool replaced = false;
        for (qsizetype i = section + 1; i < sectionEnd; ++i) {
            const qsizetype eq = lines[i].indexOf('=');
            // A line without "=" gives -1 and one that starts with it gives 0; neither has a key.
            // On a match the whole value is replaced, with any handlers listed there before.
            if (eq > 0 && lines[i].left(eq).trimmed() == key) {
                if (!replaced)
                    lines[i] = entry;
                else
                    lines[i].clear(); // a repeated key would be ambiguous
                replaced = true;
            }
        }
        if (!replaced) {
            // After the section's last entry, before the blank lines that end it.
            qsizetype at = sectionEnd;
            // With the header at 0, an entry at 1, a blank at 2 and the next header at 3, this
            // steps from 3 to 2 and the new line lands before the blank. The bound keeps it below
            // the header when the section is empty.
            while (at > section + 1 && lines[at - 1].trimmed().isEmpty())
                --at;
            lines.insert(at, entry);
        }
    }
    return lines.join('\n') + '\n';
}

bool registerXdgUrlScheme(const QString& scheme, const QString& displayName,
                          const QString& executablePath, const QString& dataHome,
                          const QString& configHome, UrlSchemeFiles* written) {
    // A line break cannot stand in a desktop entry's value.
    if (executablePath.isEmpty() || executablePath.contains(QLatin1Char('\n')) ||
        executablePath.contains(QLatin1Char('\r')))
        return false;
    const QString data = dataHome.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             : dataHome;
    const QString config =
        configHome.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            : configHome;
    if (data.isEmpty() || config.isEmpty())
        return false;

    const QString applications = data + QStringLiteral("/applications");
    const QString desktopFile = schemeDesktopFileName(scheme);
    UrlSchemeFiles files{applications + QLatin1Char('/') + desktopFile,
                         config + QStringLiteral("/mimeapps.list")};
    if (written)
        *written = files;

    const bool entryWritten = writeIfChanged(
        files.desktopEntryPath, schemeDesktopEntry(scheme, displayName, executablePath));
    bool ok = entryWritten;
    const RegularRead mimeApps = readRegularFile(files.mimeAppsPath, kFileLimit);
    if (mimeApps.status == RegularRead::NotRegular)
        tellRefused(files.mimeAppsPath);
    // Missing passes, so a first registration can create the list. On this return the desktop
    // entry may already be written, and the database tool is not started.
    if (mimeApps.status != RegularRead::Read && mimeApps.status != RegularRead::Missing)
        return false; // unreadable: rewriting it would lose the user's other entries
    // The call stands left of && so that it runs even when the desktop entry failed; ok then still
    // carries that failure into the result.
    ok = writeIfChanged(files.mimeAppsPath,
                        withDefaultHandler(mimeApps.bytes, schemeMimeType(scheme), desktopFile)) &&
         ok;

    // The tool reads every entry in the folder: it would wait for ever on a FIFO left in
    // place of this one.
    const QString updater =
        entryWritten ? QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"))
                     : QString();
    if (!updater.isEmpty())
        QProcess::startDetached(updater, {QStringLiteral("-q"), applications});
    return ok;
}

QString unsafeProgramPlace(const QList<PathEntry>& entries, uint uid) {
    if (entries.isEmpty())
        return QStringLiteral("its path cannot be resolved");
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const PathEntry& entry = entries[i];
        // An owner can change the mode at any time, so a foreign owner is refused whatever the
        // permission bits say.
        if (entry.owner != uid && entry.owner != 0)
            return QStringLiteral("%1 is owned by uid %2, neither this user nor root")
                .arg(entry.path)
                .arg(entry.owner);
        if (!(entry.mode & S_IWOTH))
            continue;
        if (i == 0)
            return QStringLiteral("%1 may be written by other users").arg(entry.path);
        return QStringLiteral("%1 lies in %2, which other users may write")
            .arg(entries.first().path, entry.path);
    }
    return {};
}

QList<PathEntry> programPathEntries(const QString& program) {
    // Links are resolved first, so the folders examined are those that really hold the file. A
    // program that does not exist gives an empty path.
    QString path = QFileInfo(program).canonicalFilePath();
    if (path.isEmpty())
        return {};
    QList<PathEntry> entries;
    for (;;) {
        struct stat info {};
        // One step that cannot be read discards the whole list, and unsafeProgramPlace takes an
        // empty list as a refusal.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return {};
        entries.append({path, uint(info.st_uid), uint(info.st_mode)});
        if (path == QLatin1String("/"))
            return entries;
        // /opt/k/bin leads to /opt/k, /opt and then /, which ends the loop with four entries.
        path = QFileInfo(path).path();
    }
}

bool registerUrlSchemeIfSafe(const QString& scheme, const QString& displayName,
                             const QString& program, QString* skipped, const QString& dataHome,
                             const QString& configHome) {
    const QString problem = unsafeProgramPlace(programPathEntries(program), ::getuid());
    if (!problem.isEmpty()) {
        // Set only on this refusal: false with skipped untouched means that registerXdgUrlScheme
        // failed.
        if (skipped)
            *skipped = QStringLiteral("URL scheme %1 not registered for %2: %3")
                           .arg(scheme, program, problem);
        return false;
    }
    return registerXdgUrlScheme(scheme, displayName, program, dataHome, configHome);
}

} // namespace korvelin
