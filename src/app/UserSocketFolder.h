#pragma once

#include <QString>

namespace korvelin {

// The folder of this user's local sockets (the instance guard, the URL hand-off). Only the
// user may enter it, so nobody else can hold, block or answer Korvelin's socket names.
struct SocketFolder {
    QString path;  // empty when no folder can be used
    QString error; // why, when `path` is empty
    QString note;  // why $XDG_RUNTIME_DIR (and the temp folder) were passed over, when they were
};

// Why `path` cannot hold the sockets of user `uid`: it must be a folder itself (a symbolic
// link is refused, not followed), owned by `uid`, of mode 0700. Empty when it can.
QString privateFolderProblem(const QString& path, uint uid);

// $XDG_RUNTIME_DIR when it is set and passes privateFolderProblem; else <temp>/korvelin-<uid>
// (TMPDIR when it is absolute, else /tmp), made with mode 0700 when missing; else, when that
// one fails the check (another user may have made it first), "sockets" in the data folder,
// made with mode 0700 and checked the same way.
SocketFolder userSocketFolder();

// `folder` + "/" + `name`; empty with `error` when it is too long for a socket address.
QString socketPathIn(const QString& folder, const QString& name, QString* error = nullptr);

// The user at the other end of a connected local socket; false when the system does not say.
bool localPeerUid(qintptr socketDescriptor, uint* uid);

} // namespace korvelin
