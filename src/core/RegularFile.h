#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <sys/types.h>

class QFile;

namespace korvelin {

// Where a file stands, to tell whether it changed since it was last read.
struct FileIdentity {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// stat(2) of `path` (following links); `exists` is false when there is nothing to stat.
FileIdentity fileIdentity(const QString& path);

struct RegularOpen {
    enum Status { Opened, Missing, NotRegular, Failed };
    Status status = Failed;
    int fd = -1;
    QString error; // the system's reason when Failed
};

// Opens `path` with the open(2) `flags` (O_WRONLY, O_APPEND, O_CREAT...) without waiting on
// what is there, and keeps it only when it is a regular file: a FIFO would block the open or
// the first write, a device or a folder is not Korvelin's to write. The check is made on the
// open descriptor, so nothing can be swapped in between. The caller closes `fd`.
RegularOpen openRegularFile(const QString& path, int flags, mode_t mode = 0644);

// The same, handing the descriptor to `file` (which then closes it). False with `*error`
// ("<path> is not a regular file", or the system's reason) when it is not opened.
bool openRegularFile(QFile& file, const QString& path, int flags, QString* error,
                     mode_t mode = 0644);

struct RegularRead {
    enum Status { Read, Missing, NotRegular, TooLarge, Failed };
    Status status = Failed;
    QByteArray bytes;
    FileIdentity identity; // of the file read
    QString error;         // the system's reason when Failed
};

// Reads all of the regular file at `path` when it holds at most `limit` bytes; nothing is
// read from anything else, nor from a larger file.
RegularRead readRegularFile(const QString& path, qint64 limit);

// "<path> is not a regular file".
QString notRegularText(const QString& path);

} // namespace korvelin
