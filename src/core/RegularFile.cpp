/*
 * Opens and reads regular files and refuses anything else, such as a FIFO, a device or a folder.
 * The first openRegularFile() opens and checks; the QFile overload and readRegularFile() build on
 * it and turn its status into a message or a result. Only with status Opened does the caller
 * receive a descriptor, and then has to close it. fileIdentity() and readRegularFile() describe a
 * file in the same form, so their answers can be compared.
 */
#include "core/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin {

namespace {
FileIdentity identityOf(const struct stat& info) {
    FileIdentity id;
    // Tells a real identity from the default one that fileIdentity() returns when stat fails.
    id.exists = true;
    id.device = quint64(info.st_dev);
    id.inode = quint64(info.st_ino);
    id.size = qint64(info.st_size);
    id.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // The change time also moves when a program rewrites the file and sets the modification time
    // back.
    id.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return id;
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

QString notRegularText(const QString& path) {
    return QStringLiteral("%1 is not a regular file").arg(path);
}

FileIdentity fileIdentity(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return identityOf(info);
}

RegularOpen openRegularFile(const QString& path, int flags, mode_t mode) {
    RegularOpen result;
    // O_NONBLOCK: opening a FIFO for writing without a reader fails (ENXIO) instead of
    // waiting, and opening it for reading returns at once; both are refused below.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        // Saved at once, before another call can change errno.
        const int error = errno;
        if (error == ENOENT) {
            // With O_CREAT in the flags this can still happen, when the folder of the file is
            // missing.
            result.status = RegularOpen::Missing;
        } else if (error == ENXIO || error == EISDIR) {
            // ENXIO comes from a FIFO without a reader, EISDIR from a folder opened for writing.
            result.status = RegularOpen::NotRegular;
        } else {
            result.error = systemError(error);
        }
        return result;
    }
    struct stat info {};
    // Asks the descriptor, not the path, so the file checked is the file opened even if the path
    // is replaced in between.
    if (::fstat(fd, &info) != 0) {
        result.error = systemError(errno);
        ::close(fd);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        result.status = RegularOpen::NotRegular;
        return result;
    }
    // Regular files ignore O_NONBLOCK; drop it all the same, so the descriptor is plain.
    const int status = ::fcntl(fd, F_GETFL);
    // Without this test a failed F_GETFL, -1, would be written back as a set of flags.
    if (status != -1)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    result.status = RegularOpen::Opened;
    result.fd = fd;
    return result;
}

bool openRegularFile(QFile& file, const QString& path, int flags, QString* error, mode_t mode) {
    const RegularOpen opened = openRegularFile(path, flags, mode);
    QString why;
    switch (opened.status) {
    case RegularOpen::Opened: {
        QIODevice::OpenMode mode = QIODevice::ReadOnly;
        // The access mode is a value under a mask, not a bit: O_RDONLY is 0 on Linux, so it is the
        // case left over when neither comparison fits.
        if ((flags & O_ACCMODE) == O_WRONLY)
            mode = QIODevice::WriteOnly;
        else if ((flags & O_ACCMODE) == O_RDWR)
            mode = QIODevice::ReadWrite;
        if (flags & O_APPEND)
            mode |= QIODevice::Append;
        // From here the QFile owns the descriptor; if it does not open, the descriptor is closed
        // below.
        if (file.open(opened.fd, mode, QFileDevice::AutoCloseHandle))
            return true;
        ::close(opened.fd);
        why = QStringLiteral("%1 cannot be opened").arg(path);
        break;
    }
    case RegularOpen::Missing:
        why = QStringLiteral("%1 does not exist").arg(path);
        break;
    case RegularOpen::NotRegular:
        why = notRegularText(path);
        break;
    case RegularOpen::Failed:
        why = QStringLiteral("%1: %2").arg(path, opened.error);
        break;
    }
    if (error)
        *error = why;
    return false;
}

RegularRead readRegularFile(const QString& path, qint64 limit) {
    RegularRead result;
    const RegularOpen opened = openRegularFile(path, O_RDONLY);
    switch (opened.status) {
    case RegularOpen::Missing:
        result.status = RegularRead::Missing;
        return result;
    case RegularOpen::NotRegular:
        result.status = RegularRead::NotRegular;
        return result;
    case RegularOpen::Failed:
        result.error = opened.error;
        return result;
    case RegularOpen::Opened:
        break;
    }
    const int fd = opened.fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = systemError(errno);
        ::close(fd);
        return result;
    }
    // Taken before the first read, so a change made while reading can show up as a difference from
    // a later fileIdentity(). It is filled in for a file that is too large as well.
    result.identity = identityOf(info);
    if (qint64(info.st_size) > limit) {
        ::close(fd);
        result.status = RegularRead::TooLarge;
        return result;
    }
    // The size may have changed since fstat: never read past the limit.
    QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
    qint64 total = 0;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.error = systemError(errno);
            ::close(fd);
            return result;
        }
        if (got == 0)
            break;
        // Tested before copying: with a limit of 100 and 96 bytes read, 8 more are refused, while
        // 4 more just fit.
        if (total + got > limit) {
            ::close(fd);
            result.status = RegularRead::TooLarge;
            return result;
        }
        // Needed when the file grew after fstat, or reports size 0 although it has contents, as
        // files in /proc do.
        if (total + got > bytes.size())
            bytes.resize(qsizetype(total + got));
        std::memcpy(bytes.data() + total, chunk, size_t(got));
        total += got;
    }
    ::close(fd);
    // If the file shrank after fstat, this cuts off the tail that was never filled.
    bytes.truncate(qsizetype(total));
    result.bytes = bytes;
    result.status = RegularRead::Read;
    return result;
}

} // namespace korvelin
