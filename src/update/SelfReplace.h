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
    QByteArray signature;     // the program's raw Ed25519 signature; required
    QByteArray publicKey;     // the raw key it must match
    uint effectiveUid = 0;    // the caller's geteuid(); 0 (root) is refused
};

// Checks that the installed program may be replaced (replacementRefusal, packageOwner),
// copies the download beside it, checks the copy (size, non-empty, an executable of this
// machine's kind, the checksum when given, the signature) and starts a detached script that
// waits for `waitPid` to end, renames the copy over the installed program and starts it. On
// any problem nothing is started, the copy is removed, the installed program stays as it
// is, and `error` says why. Blocking (dpkg, the copy): not on the GUI thread.
bool startReplacement(const ReplaceRequest& request, QString* error);

// Why this process must not replace the program at `installed`, or empty. Never as root
// (`effectiveUid` 0): a root-owned copy would run as every user who starts it. Never under
// /usr where the user cannot write: that is the package manager's place. Quick; asks no
// other program.
QString replacementRefusal(const QString& installed, uint effectiveUid);

// The package that owns `path` (its canonical form) by `dpkg-query -S`, or empty when none
// does or there is no dpkg. When dpkg cannot answer, `error` says why and the result is
// empty. Takes seconds on a system with many packages; stops when the calling thread is
// asked to.
QString packageOwner(const QString& path, QString* error);

// An ELF executable for the machine this program runs on; `why` says what is wrong.
bool isNativeExecutable(const QString& path, QString* why);

// Whether a file can be created in `folder` (an installed package's folder usually not).
bool folderWritable(const QString& folder);

// The POSIX shell script: arguments PID STAGED TARGET.
QByteArray replaceScriptText();

} // namespace korvelin
