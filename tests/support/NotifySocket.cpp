/*
 * Receives the datagrams a service sends to its notification socket. The constructor binds a
 * non-blocking socket in a temporary folder, and collect() and next() poll it between short turns
 * of the event loop, so code in the same thread can go on sending.
 */
#include "NotifySocket.h"

#include <QDateTime>
#include <QFile>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

NotifySocket::NotifySocket() : m_startMs(QDateTime::currentMSecsSinceEpoch()) {
    m_path = m_dir.path() + QStringLiteral("/notify");
    const QByteArray name = QFile::encodeName(m_path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must leave room for the terminating zero that the cleared address provides;
    // otherwise m_fd stays -1 and isOpen() is false.
    if (!m_dir.isValid() || name.size() >= qsizetype(sizeof(address.sun_path)))
        return;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void NotifySocket::drainInto(QList<Message>& out) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        // An empty queue ends the loop, as the socket does not block. An empty datagram gives 0
        // and is kept.
        if (got < 0)
            return;
        out.append(
            {QByteArray(buffer, qsizetype(got)), QDateTime::currentMSecsSinceEpoch() - m_startMs});
    }
}

QList<NotifySocket::Message> NotifySocket::collect(int ms) {
    QList<Message> out;
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + ms;
    while (QDateTime::currentMSecsSinceEpoch() < end) {
        QTest::qWait(5);
        drainInto(out);
    }
    return out;
}

// Takes a single datagram and leaves later ones queued for the next call.
NotifySocket::Message NotifySocket::next(int ms) {
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + ms;
    while (QDateTime::currentMSecsSinceEpoch() < end) {
        QTest::qWait(5);
        char buffer[4096];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got >= 0)
            return {QByteArray(buffer, qsizetype(got)),
                    QDateTime::currentMSecsSinceEpoch() - m_startMs};
    }
    return {};
}

} // namespace testsupport
