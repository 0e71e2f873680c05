#include "core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin {

namespace {
// Through one descriptor, so the folder checked is the folder changed.
void tightenOwnFolder(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        (void)::fchmod(fd, info.st_mode & 07700);
    ::close(fd);
}
} // namespace

bool makePrivateFolder(const QString& path) {
    const QString folder = QDir::cleanPath(path);
    if (folder.isEmpty())
        return false;
    if (QFileInfo(folder).isDir()) {
        tightenOwnFolder(folder);
        return true;
    }
    if (!QDir().mkpath(QFileInfo(folder).path()))
        return false;
    // Made with its mode at once: no moment in which others could open it.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0)
        return true;
    return errno == EEXIST && QFileInfo(folder).isDir();
}

} // namespace korvelin
