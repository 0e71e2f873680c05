/*
 * Replaces an installed program with a downloaded one in two stages. The calling process refuses
 * unsuitable targets, copies the download to a temporary file beside the target and checks that
 * copy; a detached shell script then waits for a given process to end, renames the copy into place
 * and starts it. Cheap checks come first, the package query next and the copy last, so a refusal
 * costs little. Until the script has been started, the temporary file object owns the copy, and
 * leaving early by any path deletes it.
 */
#include "update/SelfReplace.h"

#include "update/UpdateSignature.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <unistd.h>

namespace korvelin {

namespace {

// The first 20 bytes of an ELF file hold the identification (0-15), the type (16-17) and the
// machine (18-19). An unreadable or shorter file gives fewer bytes, so callers test the size
// before indexing.
QByteArray elfHeader(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(20) : QByteArray();
}

// The constant false lets callers leave with one `return fail(...)`; a null `error` merely drops
// the text.
bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// Links are resolved, so a path is judged by where it really leads. canonicalFilePath() is empty
// for a path that does not exist, hence the absolute form as fallback.
QString canonicalOrAbsolute(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace

QString replacementRefusal(const QString& installed, uint effectiveUid) {
    if (effectiveUid == 0)
        return QStringLiteral("Korvelin runs as root and never replaces itself as root: start it "
                              "as the user who installed it");
    const QString path = canonicalOrAbsolute(installed);
    const QString folder = canonicalOrAbsolute(QFileInfo(path).absolutePath());
    // The slash in "/usr/" keeps a folder such as "/usrdata" from matching. The write probe runs
    // only for folders under /usr, so a user-writable folder there passes.
    if ((folder == QLatin1String("/usr") || folder.startsWith(QLatin1String("/usr/"))) &&
        !folderWritable(folder))
        return QStringLiteral("%1 lies under /usr where the user cannot write: the package "
                              "manager installs its updates")
            .arg(path);
    return {};
}

// An empty result means either "no owner" or "no answer"; only `error` tells them apart. It is not
// cleared on success, so the caller must pass in an empty string.
QString packageOwner(const QString& path, QString* error) {
    const QString dpkg = QStandardPaths::findExecutable(QStringLiteral("dpkg-query"));
    if (dpkg.isEmpty())
        return {};
    const QString target = canonicalOrAbsolute(path);
    QProcess query;
    query.start(dpkg, {QStringLiteral("-S"), target});
    if (!query.waitForStarted(5000)) {
        fail(error, QStringLiteral("cannot ask dpkg whether %1 belongs to a package: %2")
                        .arg(target, query.errorString()));
        return {};
    }
    // Short waits, so that a program ending stops the question.
    const QDeadlineTimer deadline(60000);
    // waitForFinished() returns false on a timeout but also when the process is already over. The
    // state test tells the two apart; without it a finished query could be polled until the
    // deadline.
    while (!query.waitForFinished(100)) {
        if (query.state() == QProcess::NotRunning)
            break;
        if (QThread::currentThread()->isInterruptionRequested() || deadline.hasExpired()) {
            // The killed process is given up to five seconds to end, so that `query` is not
            // destroyed while it still runs.
            query.kill();
            query.waitForFinished(5000);
            fail(error, QStringLiteral("cannot ask dpkg whether %1 belongs to a package: no "
                                       "answer")
                            .arg(target));
            return {};
        }
    }
    // 0: found ("PACKAGE: PATH"), 1: no package has it, anything else: dpkg failed.
    if (query.exitStatus() == QProcess::NormalExit && query.exitCode() == 1)
        return {};
    const QByteArray line = query.readAllStandardOutput().split('\n').value(0);
    // The separator is a colon with a space, because a package name may carry an architecture
    // after a bare colon: "libfoo:amd64: /opt/foo" gives "libfoo:amd64". A position of 0 would be
    // an empty name and counts as a failure below.
    const qsizetype colon = line.indexOf(": ");
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0 || colon <= 0) {
        fail(error,
             QStringLiteral("cannot ask dpkg whether %1 belongs to a package: %2")
                 .arg(target, QString::fromLocal8Bit(query.readAllStandardError()).trimmed()));
        return {};
    }
    return QString::fromUtf8(line.left(colon));
}

bool isNativeExecutable(const QString& path, QString* why) {
    // The running program's own header is the reference, so no machine has to be listed here and
    // the test holds on each platform the program is built for.
    const QByteArray own = elfHeader(QStringLiteral("/proc/self/exe"));
    const QByteArray other = elfHeader(path);
    if (other.size() < 20 || !other.startsWith("\x7f"
                                               "ELF"))
        return fail(why, QStringLiteral("%1 is not an ELF program").arg(path));
    // Class, byte order and machine must be ours; the type an executable or a PIE.
    if (own.size() < 20 || other[4] != own[4] || other[5] != own[5] ||
        other.mid(18, 2) != own.mid(18, 2))
        return fail(why, QStringLiteral("%1 is a program for another machine").arg(path));
    // The type is a 16-bit number in the file's byte order, and byte 5 is 1 for little-endian. An
    // executable stores 02 00 there and 00 02 in big-endian order; both give low 2 and high 0.
    // Type 3 is what a PIE carries.
    const quint8 typeLow = quint8(other[5] == 1 ? other[16] : other[17]);
    const quint8 typeHigh = quint8(other[5] == 1 ? other[17] : other[16]);
    if (typeHigh != 0 || (typeLow != 2 && typeLow != 3))
        return fail(why, QStringLiteral("%1 is not an executable").arg(path));
    return true;
}

// Creating a file answers for mode bits, access lists and read-only mounts alike. The probe gets a
// unique name and is deleted when `probe` goes out of scope.
bool folderWritable(const QString& folder) {
    QTemporaryFile probe(folder + QStringLiteral("/.korvelin-write-test-XXXXXX"));
    return probe.open();
}

// `kill -0` sends no signal and only tests whether the process can be signalled. The wait gives up
// when `tries` reaches 601, after 600 sleeps of 0.2 s, or about two minutes. The calling process
// no longer deletes the copy once the script runs, so the failure branches up to the rename remove
// it themselves. `--` keeps a path that begins with a dash from being read as an option.
QByteArray replaceScriptText() {
    return QByteArrayLiteral(
        "#!/bin/sh\n"
        "# Replaces the installed Korvelin once the running one has ended, then starts the\n"
        "# new one. Arguments: PID STAGED TARGET. STAGED was checked and lies beside TARGET,\n"
        "# so the rename is atomic: at every moment a whole program is in place.\n"
        "pid=$1\n"
        "staged=$2\n"
        "target=$3\n"
        "tries=0\n"
        "while kill -0 \"$pid\" 2>/dev/null; do\n"
        "    tries=$((tries + 1))\n"
        "    if [ \"$tries\" -gt 600 ]; then\n"
        "        rm -f -- \"$staged\"\n"
        "        exit 1\n"
        "    fi\n"
        "    sleep 0.2\n"
        "done\n"
        "if [ ! -s \"$staged\" ] || [ ! -x \"$staged\" ]; then\n"
        "    rm -f -- \"$staged\"\n"
        "    exit 1\n"
        "fi\n"
        "if ! mv -f -- \"$staged\" \"$target\"; then\n"
        "    rm -f -- \"$staged\"\n"
        "    exit 1\n"
        "fi\n"
        "cd / || exit 1\n"
        "\"$target\" </dev/null >/dev/null 2>&1 &\n"
        "exit 0\n");
}

bool startReplacement(const ReplaceRequest& request, QString* error) {
    const QFileInfo download(request.downloadedFile);
    if (request.downloadedFile.isEmpty() || !download.isFile())
        return fail(error, QStringLiteral("the downloaded program is missing"));
    // The default of -1 is refused too: without an announced size nothing is installed.
    if (request.expectedSize <= 0 || download.size() != request.expectedSize)
        return fail(error, QStringLiteral("the downloaded program has %1 bytes, not %2")
                               .arg(download.size())
                               .arg(request.expectedSize));
    if (request.signature.isEmpty())
        return fail(error, QStringLiteral("the downloaded program is not signed"));
    if (request.signature.size() != kSignatureBytes)
        return fail(error, QStringLiteral("the downloaded program's signature is not 64 bytes"));
    // The lengths are tested here, although the signature check would refuse them as well, so that
    // the message names the real cause before any copying.
    if (request.publicKey.size() != kPublicKeyBytes)
        return fail(error, QStringLiteral("no public key to check the downloaded program with"));
    if (const QString refusal = replacementRefusal(request.installedFile, request.effectiveUid);
        !refusal.isEmpty())
        return fail(error, refusal);
    // A separate string is needed because `error` may be null, and an empty owner alone would let
    // a failed query pass as "belongs to no package".
    QString dpkgError;
    const QString owner = packageOwner(request.installedFile, &dpkgError);
    if (!dpkgError.isEmpty())
        return fail(error, dpkgError);
    if (!owner.isEmpty())
        return fail(error, QStringLiteral("%1 belongs to the package %2: the package manager "
                                          "installs its updates")
                               .arg(canonicalOrAbsolute(request.installedFile), owner));
    const QFileInfo installed(request.installedFile);
    const QString installDir = installed.absolutePath();
    if (!folderWritable(installDir))
        return fail(error, QStringLiteral("%1 is not writable").arg(installDir));

    // The copy goes beside the installed program, so that the final rename is atomic.
    QTemporaryFile staged(installDir + QStringLiteral("/.") + installed.fileName() +
                          QStringLiteral(".update-XXXXXX"));
    QFile source(request.downloadedFile);
    if (!staged.open() || !source.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot copy the downloaded program"));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Chunks of 65536 bytes keep memory use small whatever the program's size. The hash covers the
    // same bytes that are written.
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 16);
        // An empty chunk before the end is a read error; without this test the loop might never
        // finish.
        if (chunk.isEmpty() || staged.write(chunk) != chunk.size())
            return fail(error, QStringLiteral("cannot copy the downloaded program"));
        hash.addData(chunk);
    }
    // flush() hands Qt's buffer to the system, which the checks below need because they open the
    // copy again by name. fsync() puts the data on disk before a rename can make it the installed
    // program.
    if (!staged.flush() || ::fsync(staged.handle()) != 0)
        return fail(error, QStringLiteral("cannot copy the downloaded program"));
    if (staged.size() != request.expectedSize)
        return fail(error, QStringLiteral("the downloaded program changed while it was copied"));
    QString why;
    if (!isNativeExecutable(staged.fileName(), &why))
        return fail(error, why);
    // toHex() writes lower-case digits, so the published text is lowered before the comparison.
    if (!request.sha256.isEmpty() && hash.result().toHex() != request.sha256.toLatin1().toLower())
        return fail(error, QStringLiteral("the downloaded program has the wrong checksum"));
    // The copy that will run is the one checked.
    if (const QString problem =
            fileSignatureProblem(staged.fileName(), request.signature, request.publicKey);
        !problem.isEmpty())
        return fail(error, QStringLiteral("the downloaded program is refused: ") + problem);
    // These are the rights 0755 for a target that does not exist yet; a temporary file starts with
    // access for its owner only.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                     QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                     QFile::ExeOther;
    // An existing program's rights carry over, with read and execute for the owner added: 0640
    // becomes 0740. The script refuses a copy that is not executable.
    if (installed.exists())
        permissions = installed.permissions() | QFile::ReadOwner | QFile::ExeOwner;
    if (!staged.setPermissions(permissions))
        return fail(error, QStringLiteral("cannot make the downloaded program executable"));

    // The result is not tested because a folder that could not be made shows up as a failed open()
    // just below.
    QDir().mkpath(request.scriptFolder);
    const QString scriptPath = request.scriptFolder + QStringLiteral("/update.sh");
    // QSaveFile writes to a temporary file and renames it on commit(), so a half-written script is
    // never found under this name.
    QSaveFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly) || script.write(replaceScriptText()) < 0 ||
        !script.commit())
        return fail(error, QStringLiteral("cannot write %1").arg(scriptPath));

    // Paths go in as arguments, never into the script's text.
    staged.close();
    // The script must outlive this process, hence the detached start. It runs in "/", so the
    // target is passed as an absolute path, and naming /bin/sh spares the script an execute
    // permission.
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"),
                                 {scriptPath, QString::number(request.waitPid), staged.fileName(),
                                  installed.absoluteFilePath()},
                                 QStringLiteral("/")))
        return fail(error, QStringLiteral("cannot start %1").arg(scriptPath));
    // From here the script owns the copy. Done before the start, this would leave the copy behind
    // if the start failed.
    staged.setAutoRemove(false);
    return true;
}

} // namespace korvelin
