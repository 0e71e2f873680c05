#pragma once
// A test that runs as root meets Korvelin as an ordinary user does: Korvelin started as that
// user, and the test's own connections made as that user (Korvelin answers no one else).

#include <initializer_list>
#include <sys/types.h>

namespace testsupport {

class TempHome;

// The folders of `home` (its base, and Korvelin's data, config and runtime folders) given to
// `uid`/`gid`, so that a Korvelin of that user keeps its files there.
bool giveToUser(const TempHome& home, uid_t uid, gid_t gid);

// For QProcess::setChildProcessModifier: the child becomes `uid`/`gid` with `groups` as its
// supplementary groups, for good; exit code 126 when it cannot.
void becomeUser(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups = {});

// The test's effective ids are the user's for the scope (sockets made meanwhile are the
// user's); root stays the saved id, so the scope's end comes back to root.
class ActingAs {
public:
    ActingAs(uid_t uid, gid_t gid);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

} // namespace testsupport
