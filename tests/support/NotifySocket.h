#pragma once
// A service manager's notification socket as a test plays it: a unix datagram socket whose
// path goes into NOTIFY_SOCKET, and the messages that arrive on it with their times.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

class NotifySocket {
public:
    struct Message {
        QByteArray text;
        qint64 atMs; // since the socket was made
    };
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // What arrived within `ms`, the event loop turning meanwhile.
    QList<Message> collect(int ms);
    // The first message within `ms`; an empty text when none came.
    Message next(int ms);

private:
    void drainInto(QList<Message>& out);
    QTemporaryDir m_dir;
    QString m_path;
    int m_fd = -1;
    qint64 m_startMs = 0;
};

} // namespace testsupport
