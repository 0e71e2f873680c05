#include "core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace korvelin {

bool makePrivateFolder(const QString& path) {
    const QString folder = QDir::cleanPath(path);
    if (folder.isEmpty())
        return false;
    if (QFileInfo(folder).isDir())
        return true;
    if (!QDir().mkpath(QFileInfo(folder).path()))
        return false;
    // Made with its mode at once: no moment in which others could open it.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0)
        return true;
    return errno == EEXIST && QFileInfo(folder).isDir();
}

} // namespace korvelin
