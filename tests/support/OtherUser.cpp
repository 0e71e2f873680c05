/*
 * Moves folders, a child process or the running test from root to an ordinary user, by changing
 * owners or process ids.
 */
#include "OtherUser.h"

#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <cstdlib>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

bool giveToUser(const TempHome& home, uid_t uid, gid_t gid) {
    const QString base = home.path();
    home.dataFolder();
    if (::chmod(base.toLocal8Bit().constData(), 0755) != 0 ||
        ::chown(base.toLocal8Bit().constData(), uid, gid) != 0)
        return false;
    for (QDirIterator it(base, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
         it.hasNext();)
        if (::chown(it.next().toLocal8Bit().constData(), uid, gid) != 0)
            return false;
    return true;
}

void becomeUser(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups) {
    // Groups go first and the user id last: without root's user id the process could no longer
    // change its groups.
    if (::setgroups(groups.size(), groups.begin()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
}

ActingAs::ActingAs(uid_t uid, gid_t gid)
    : m_ok(::geteuid() == 0 && ::setresgid(-1, gid, -1) == 0 && ::setresuid(-1, uid, -1) == 0) {}

ActingAs::~ActingAs() {
    // Here the user id comes back first, since restoring the group id needs root's rights again.
    if (m_ok && (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, 0, -1) != 0))
        ::abort(); // the rest of the test would run as the wrong user
}

} // namespace testsupport
