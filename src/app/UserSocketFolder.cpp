/*
 * Finds a folder for local sockets by trying up to three places in order and returning at the
 * first that passes one shared check. That check reports a problem as text, and an empty string
 * means success. Problems with the first two places collect in the note, while a failure at the
 * last one fills the error and leaves the path empty. Separate helpers turn folder and name into a
 * length-checked socket path and ask the kernel for the uid of a connected peer.
 */
#include "app/UserSocketFolder.h"

#include "core/PrivateFolder.h"
#include "core/Settings.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvelin {

namespace {
QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

QString privateFolderProblem(const QString& path, uint uid) {
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("is not an absolute path");
    struct stat info {};
    // lstat describes a link itself; stat would follow it, and the link test below could never
    // match.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("cannot be examined: %1").arg(errnoText(errno));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("is not a folder");
    if (info.st_uid != uid)
        return QStringLiteral("is owned by uid %1").arg(info.st_uid);
    // Keeps the nine permission bits only, so a set-group-ID folder of mode 02700 still counts as
    // 0700, while 0750 is refused and printed as "0750".
    const uint mode = info.st_mode & 0777;
    if (mode != 0700)
        return QStringLiteral("has mode %1, not 0700").arg(mode, 4, 8, QLatin1Char('0'));
    return {};
}

SocketFolder userSocketFolder() {
    const uint uid = ::getuid();
    SocketFolder folder;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString problem = privateFolderProblem(runtime, uid);
        if (problem.isEmpty()) {
            folder.path = QDir::cleanPath(runtime);
            return folder;
        }
        folder.note = QStringLiteral("XDG_RUNTIME_DIR %1 %2").arg(runtime, problem);
    }

    // TMPDIR as it is: Qt's temp path would turn a missing one into "".
    QString temp = qEnvironmentVariable("TMPDIR");
    // An unset or empty TMPDIR is not absolute either, so it also ends up as /tmp.
    if (!QDir::isAbsolutePath(temp))
        temp = QStringLiteral("/tmp");
    const QString own = QDir::cleanPath(temp) + QStringLiteral("/korvelin-") + QString::number(uid);
    // Made by this user alone: mkdir never follows a link nor takes over a folder that is
    // there, and what is there must pass the same check.
    QString tempProblem;
    // EEXIST is no failure here: the folder is usually left from an earlier run, and the check in
    // the else branch decides whether it can be used.
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        tempProblem = QStringLiteral("cannot be made: %1").arg(errnoText(errno));
    else
        tempProblem = privateFolderProblem(own, uid);
    if (tempProblem.isEmpty()) {
        folder.path = own;
        return folder;
    }

    // Anyone may make that name first in a shared temp folder; the data folder is the user's.
    const QString note = QStringLiteral("the socket folder %1 %2").arg(own, tempProblem);
    folder.note = folder.note.isEmpty() ? note : folder.note + QStringLiteral("; ") + note;
    const QString data = QDir::cleanPath(programDataFolder()) + QStringLiteral("/sockets");
    if (!makePrivateFolder(data)) {
        folder.error = QStringLiteral("the socket folder %1 cannot be made").arg(data);
        return folder;
    }
    if (const QString problem = privateFolderProblem(data, uid); !problem.isEmpty()) {
        folder.error = QStringLiteral("the socket folder %1 %2; it must be a folder of this "
                                      "user's own with mode 0700: remove it, or set "
                                      "XDG_RUNTIME_DIR")
                           .arg(data, problem);
        return folder;
    }
    folder.path = data;
    return folder;
}

QString socketPathIn(const QString& folder, const QString& name, QString* error) {
    const QString path = folder + QLatin1Char('/') + name;
    // Counts encoded bytes, not characters, and keeps one for the terminating null: with Linux's
    // 108-byte sun_path, 107 bytes pass and 108 are refused.
    if (size_t(QFile::encodeName(path).size()) >= sizeof(sockaddr_un::sun_path)) {
        if (error)
            *error = QStringLiteral("%1 is too long for a local socket").arg(path);
        return {};
    }
    return path;
}

// `uid` must not be null; it is written only on success.
bool localPeerUid(qintptr socketDescriptor, uint* uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (socketDescriptor < 0 ||
        ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    *uid = credentials.uid;
    return true;
}

} // namespace korvelin
