#pragma once
// Shared helpers for the test executables: temporary per-user folders, free ports,
// the built korvelin as a child process, and a real WebSocket client.

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QVariant>
#include <QWebSocket>
#include <memory>

namespace testsupport {

// A fresh XDG_DATA_HOME / XDG_CONFIG_HOME / XDG_RUNTIME_DIR, set in this process's
// environment for its lifetime (QStandardPaths reads them on every call).
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return m_dir.path(); }
    QString dataHome() const { return m_dir.path() + QStringLiteral("/data"); }
    QString dataFolder() const; // dataHome + "/Korvelin_v1-0-0-5", created
    QString logPath() const { return dataFolder() + QStringLiteral("/Log.txt"); }
    QString settingsPath() const { return dataFolder() + QStringLiteral("/data.ini"); }
    QProcessEnvironment environment() const; // for child processes
    QByteArray readLog() const;
    // A value of data.ini as the file holds it now. Read through a fresh copy: QSettings keeps
    // a parse per path and takes it for current while size and time (in ms) agree, which a
    // rewrite within the same millisecond can match.
    QVariant storedSetting(const QString& key) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_old[3];
};

quint16 freeTcpPort();

// A page's command as it goes on the wire, and the status reply Korvelin gives to it.
QString commandText(int id, const QString& cmd, const QJsonValue& data = QJsonValue::Undefined);
QString statusText(int id, const QString& cmd, int code, const QString& message = {});

// Collects what this process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    QByteArray finish(); // the text written so far; standard error goes back to where it was

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

// A FIFO made at `path`; false when it cannot be made.
bool makeFifo(const QString& path);

// Another user for tests of what Korvelin refuses from other users: uid and gid 65534.
constexpr uint kOtherUid = 65534;
// The command words that run a program as kOtherUid with no groups; empty, with `why`, when
// this test cannot change its user (not root, or setpriv missing).
QStringList otherUserPrefix(QString* why);

// A python3 script as a child process (behind `prefix`, e.g. otherUserPrefix) that prints
// "ready" once it is set up; killed when destroyed.
class PythonHelper {
public:
    ~PythonHelper();
    bool start(const QString& script, const QStringList& args, const QStringList& prefix = {});
    bool running();
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

// The built korvelin, started headless with the given home.
class KorvelinProcess {
public:
    explicit KorvelinProcess(const TempHome& home);
    ~KorvelinProcess();
    bool start(const QStringList& arguments, quint16 port, int waitMs = 10000);
    // The environment of the next start, instead of the home's.
    void setEnvironment(const QProcessEnvironment& env) { m_environment = env; }
    bool waitForExit(int ms = 10000);
    int exitCode() const { return m_process.exitCode(); }
    QProcess& process() { return m_process; }
    QByteArray allOutput();

private:
    const TempHome& m_home;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_output;
};

// A WebSocket client on loopback that collects what the server sends.
class WsClient {
public:
    WsClient();
    bool connectTo(quint16 port, int ms = 5000);
    void send(const QString& text);
    // The next text message not yet taken, or an empty string after `ms`.
    QString nextText(int ms = 3000);
    QByteArray nextBinary(int ms = 3000);
    // True when no text arrives within `ms`.
    bool noTextWithin(int ms);
    QList<QByteArray>& binaries() { return m_binaries; }
    QStringList& texts() { return m_texts; }
    QWebSocket& socket() { return *m_socket; }
    bool waitForDisconnected(int ms = 5000);

private:
    std::unique_ptr<QWebSocket> m_socket;
    QStringList m_texts;
    QList<QByteArray> m_binaries;
    bool m_disconnected = false;
};

// The lock QLockFile (and so QSettings) leaves for data.ini: pid, application, host.
QByteArray lockText(qint64 pid, const QByteArray& host = QSysInfo::machineHostName().toUtf8());
// A process that has been and gone: its pid names nobody.
qint64 deadPid();

} // namespace testsupport
