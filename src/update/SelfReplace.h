#pragma once

#include <QByteArray>
#include <QString>

namespace korvelin {

// Everything the replacement of the installed program needs.
struct ReplaceRequest {
    QString downloadedFile;
    qint64 expectedSize = -1; // as the server announced it
    QString sha256;           // hex; empty = not published, not checked
    QString installedFile;    // the program to replace
    qint64 waitPid = 0;       // the running program; the new one starts after it ended
    QString scriptFolder;     // where the script is written (a user-writable folder)
};

// Copies the download beside the installed program, checks the copy (size, non-empty, an
// executable of this machine's kind, the checksum when given) and starts a detached script
// that waits for `waitPid` to end, renames the copy over the installed program and starts
// it. On any problem nothing is started, the copy is removed, the installed program stays
// as it is, and `error` says why.
bool startReplacement(const ReplaceRequest& request, QString* error);

// An ELF executable for the machine this program runs on; `why` says what is wrong.
bool isNativeExecutable(const QString& path, QString* why);

// Whether a file can be created in `folder` (an installed package's folder usually not).
bool folderWritable(const QString& folder);

// The POSIX shell script: arguments PID STAGED TARGET.
QByteArray replaceScriptText();

} // namespace korvelin
