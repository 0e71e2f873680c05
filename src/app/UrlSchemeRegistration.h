#pragma once

#include <QList>
#include <QString>

namespace korvelin {

// What the per-user registration of a URL scheme writes, the XDG way: a desktop entry
// (hidden from menus) in <data home>/applications that runs the executable with the URL,
// and the scheme's default handler in <config home>/mimeapps.list.
struct UrlSchemeFiles {
    QString desktopEntryPath;
    QString mimeAppsPath;
};

// "x-scheme-handler/" + the scheme in lower case (schemes are case-insensitive).
QString schemeMimeType(const QString& scheme);
// "korvelin-" + the lower-case scheme + ".desktop".
QString schemeDesktopFileName(const QString& scheme);
// `path` quoted as one argument of a desktop entry's Exec value, escaped for the file.
QString quoteDesktopExecArgument(const QString& path);
// The desktop entry's whole text.
QByteArray schemeDesktopEntry(const QString& scheme, const QString& displayName,
                              const QString& executablePath);
// `mimeApps` with `mimeType` made default for `desktopFile` under [Default Applications];
// every other line stays as it was.
QByteArray withDefaultHandler(const QByteArray& mimeApps, const QString& mimeType,
                              const QString& desktopFile);

// Writes both files for `executablePath` (empty homes: the user's XDG data and config
// homes) and refreshes the desktop database when its tool exists, without waiting for it.
// Failures stay silent, except a FIFO, device or folder where a file belongs, which is left
// alone and told in the log and on standard error: the program starts all the same. False
// when something was not written.
bool registerXdgUrlScheme(const QString& scheme, const QString& displayName,
                          const QString& executablePath, const QString& dataHome = {},
                          const QString& configHome = {}, UrlSchemeFiles* written = nullptr);

// One step of a program's path as it is on disk.
struct PathEntry {
    QString path;
    uint owner = 0;
    uint mode = 0; // st_mode: type and permission bits
};

// Why a program whose resolved path is `entries` (the program first, then each folder above
// it, "/" last) is no safe target for user `uid`'s links: a folder others may write (sticky
// or not: a folder under /tmp can be removed and made again by anyone once it is cleaned),
// a program others may write, or a step owned by neither `uid` nor root. Empty when safe.
QString unsafeProgramPlace(const QList<PathEntry>& entries, uint uid);

// The entries of `program`'s resolved path; empty when it cannot be resolved or read.
QList<PathEntry> programPathEntries(const QString& program);

// registerXdgUrlScheme for `program` when it lies in a safe place. Otherwise nothing is
// written, false is returned and `skipped` says why.
bool registerUrlSchemeIfSafe(const QString& scheme, const QString& displayName,
                             const QString& program, QString* skipped, const QString& dataHome = {},
                             const QString& configHome = {});

} // namespace korvelin
