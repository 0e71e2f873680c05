#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class QCoreApplication;
class QLocalServer;

namespace korvelin {

// The hand-off rules, free of any application object: an argument is a candidate when it
// contains "://" and does not begin with "-".
bool isUrlCandidate(const QString& argument);
// The first candidate, valid or not: what a later copy hands to the one holding the name.
QString firstUrlCandidate(const QStringList& arguments);
// Index of the first candidate that parses as a valid URL in tolerant mode, or -1.
int firstValidUrlIndex(const QStringList& arguments);

// Writes `text` as Latin-1 at the start of `path` without truncating it, so a shorter text
// leaves the tail of a longer earlier one; a new file is made with mode 0600 (a URL may carry
// a token). Anything but a regular file at `path` is refused without waiting on it; a refusal
// is told in the log and on standard error, and false comes back. The URL goes on either way.
bool writeUrlRecord(const QString& path, const QString& text);

} // namespace korvelin

// Picks a URL of the registered scheme out of the command line and runs the local server
// a later copy hands its URL to. Lives only during start-up.
class QUrlSchemeHandler : public QObject {
    Q_OBJECT
public:
    using ExitHandler = std::function<void(int)>;
    using RunningBox = std::function<void()>;

    // Builds the server name, starts the local server in the user's socket folder (or hands
    // the URL over to a server of the same user and ends the program) and then reads the
    // command line. A server of another user gets nothing: this copy then goes on without a
    // hand-off. Empty hooks take the real ones: the "Already Running" box and leaving the
    // event loop. `arguments` defaults to the application's.
    QUrlSchemeHandler(QCoreApplication* application, QObject* parent = nullptr,
                      const QStringList& arguments = {}, RunningBox runningBox = {},
                      ExitHandler exitHandler = {});
    ~QUrlSchemeHandler() override;

    // Per-user registration of `scheme` as handled by this executable, skipped (and logged)
    // where other users could replace it; always true.
    bool registerUrlScheme(const QString& scheme, const QString& displayName);

    QString serverName() const { return m_serverName; }
    // The full socket path; empty when the user has no socket folder.
    QString serverPath() const { return m_serverPath; }
    bool isServing() const;

Q_SIGNALS:
    void urlReceived(QUrl url);

private Q_SLOTS:
    void onNewConnection();

private:
    bool startLocalServer();
    void handleStartupArguments();

    QCoreApplication* m_application = nullptr;
    QLocalServer* localServer = nullptr;
    QString m_serverName;
    QString m_serverPath;
    QStringList m_arguments;
    RunningBox m_runningBox;
    ExitHandler m_exit;
};
