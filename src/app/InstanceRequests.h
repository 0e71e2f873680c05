#pragma once
// What a later start of the same user may ask the running Korvelin: `korvelin --quit`,
// `korvelin --allow-keyboard` without ids and `korvelin --open-preview`. A local socket
// ("<application name>_Requests") in the user's socket folder, beside the instance guard and
// the URL hand-off, with the hand-off's owner check both ways: the running Korvelin answers
// only its own user, and the asking side talks only to a server of its own user.
//
// One request line per connection, one reply line:
//   "quit\n"             -> "ending\n"; the running Korvelin then takes its quit road
//   "refused-keyboard\n" -> the keyboard last refused as --allow-keyboard takes it, or "none"
//   "port\n"             -> the control port, in decimal
// Anything else is answered "unknown\n".

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;
class QLocalSocket;

namespace korvelin {

// The socket's full path in this user's socket folder; empty, with `error`, without one.
QString instanceRequestsPath(QString* error);

class InstanceRequests : public QObject {
    Q_OBJECT
public:
    // How long a connection may take to send its line.
    static constexpr int kRequestTimeoutMs = 2000;

    struct Answers {
        std::function<void()> quit;               // run after "ending" has left
        std::function<QString()> refusedKeyboard; // empty: none
        std::function<quint16()> port;
    };
    explicit InstanceRequests(Answers answers, QObject* parent = nullptr);
    ~InstanceRequests() override;

    // Listens at `path`, in place of a stale socket file (the instance guard is held, so no
    // other Korvelin of this user serves it). False with errorString() when it cannot.
    bool listen(const QString& path);
    QString errorString() const;

private:
    void onNewConnection();
    void answer(QLocalSocket* socket, const QByteArray& request);

    Answers m_answers;
    QLocalServer* m_server = nullptr;
};

// One request to the Korvelin serving `path`, and its reply line (without the newline).
struct InstanceReply {
    enum Status {
        Answered,  // `reply` holds the line
        NoneRuns,  // nobody serves `path`
        OtherUser, // a server of another user: nothing was sent
        Failed,    // connected, but no reply came (`error` says why)
    };
    Status status = Failed;
    QByteArray reply;
    qint64 pid = 0; // the serving process
    uint uid = 0;   // its user
    QString error;
};
InstanceReply askRunningInstance(const QString& path, const QByteArray& request,
                                 int timeoutMs = 3000);

// korvelin --quit: asks the running Korvelin at `path` to end and waits up to `waitMs` until
// its process is gone. 0 once it has ended; 1 with a line on standard error otherwise.
int runQuit(const QString& path, int waitMs = 10000);

// The keyboard the running Korvelin at `path` last refused; empty with a one-line `error`
// (none runs, none refused, no answer).
QString refusedKeyboardOf(const QString& path, QString* error);

} // namespace korvelin
