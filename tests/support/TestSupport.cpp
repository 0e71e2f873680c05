/*
 * Gives the test executables an isolated home, captured error output, wire-format texts, and child
 * processes and sockets to drive korvelin with. A typical test makes a TempHome, takes a port from
 * freeTcpPort(), starts a KorvelinProcess on both and talks to it through a WsClient. Objects that
 * change the process or start a child undo that in their destructors, so their lifetimes set the
 * order of cleanup. Many waits go through QTest::qWaitFor, which keeps the event loop running so
 * that socket and process signals still arrive.
 */
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {
// The order is shared with `dirs` and m_old in TempHome: the same index means the same variable in
// all three.
const char* const kVars[3] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
}

// Each folder is made and limited to its owner before the variable points to it. The old values
// are kept for the destructor.
TempHome::TempHome() {
    const QString base = m_dir.path();
    const QString dirs[3] = {base + "/data", base + "/config", base + "/runtime"};
    for (int i = 0; i < 3; ++i) {
        QDir().mkpath(dirs[i]);
        QFile::setPermissions(dirs[i], QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_old[i] = qgetenv(kVars[i]);
        qputenv(kVars[i], dirs[i].toLocal8Bit());
    }
}

TempHome::~TempHome() {
    for (int i = 0; i < 3; ++i) {
        // A null value means the variable was not set before, so it is removed again rather than
        // left behind as an empty one.
        if (m_old[i].isNull())
            qunsetenv(kVars[i]);
        else
            qputenv(kVars[i], m_old[i]);
    }
}

// Creates the folder on every call, so logPath() and settingsPath(), which build on it, also leave
// it in place as a side effect.
QString TempHome::dataFolder() const {
    const QString folder = dataHome() + QStringLiteral("/Korvelin_v1-0-0-5");
    QDir().mkpath(folder);
    return folder;
}

QProcessEnvironment TempHome::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString base = m_dir.path();
    env.insert("XDG_DATA_HOME", base + "/data");
    env.insert("XDG_CONFIG_HOME", base + "/config");
    env.insert("XDG_RUNTIME_DIR", base + "/runtime");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Korvelin speaks the desktop's language; the tests read its Chinese source texts unless
    // they choose another locale. LANGUAGE picks the catalogue, and the C library's locale
    // stays one that every machine has (X11 window titles need a valid one).
    for (const char* name : {"LC_ALL", "LC_MESSAGES"})
        env.remove(QString::fromLatin1(name));
    // LC_ALL and LC_MESSAGES would take precedence over LANG, which is why they are removed first.
    env.insert("LANG", "C.UTF-8");
    env.insert("LANGUAGE", "zh_CN");
    // The instance guard's socket lives in the temp folder; keep every test's copy apart.
    env.insert("TMPDIR", base + "/runtime");
    return env;
}

QByteArray TempHome::readLog() const {
    QFile file(logPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The counter gives each call a path not used before in this process, such as data-copy-1.ini and
// then data-copy-2.ini, so no cached parse can match. A missing data.ini and a missing key both
// give an invalid QVariant.
QVariant TempHome::storedSetting(const QString& key) const {
    static int copies = 0;
    const QString copy = m_dir.path() + QStringLiteral("/data-copy-%1.ini").arg(++copies);
    if (!QFile::copy(settingsPath(), copy))
        return {};
    QVariant value = QSettings(copy, QSettings::IniFormat).value(key);
    QFile::remove(copy);
    return value;
}

StderrCapture::StderrCapture() {
    m_file.open();
    // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is
    // pointed at the file.
    std::fflush(stderr);
    m_saved = ::dup(2);
    ::dup2(m_file.handle(), 2);
}

StderrCapture::~StderrCapture() {
    finish();
}

// Works once: m_saved becomes -1, so a second call gives an empty text and the destructor after an
// explicit finish() does nothing.
QByteArray StderrCapture::finish() {
    if (m_saved < 0)
        return {};
    // Flushed while descriptor 2 still leads to the file, so the last buffered text is captured
    // too.
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
    // Descriptor 2 shared its offset with this file, so the position is at the end of the captured
    // text and must go back to the start.
    m_file.seek(0);
    return m_file.readAll();
}

// Fails when something already exists at `path`, since mkfifo does not replace it.
bool makeFifo(const QString& path) {
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// An undefined `data` leaves the key out, while a JSON null is written as null. QJsonObject sorts
// its keys, so id 7 and command "X" give {"Cmd":"X","CmdId":7}.
QString commandText(int id, const QString& cmd, const QJsonValue& data) {
    QJsonObject r{{"Cmd", cmd}, {"CmdId", id}};
    if (!data.isUndefined())
        r.insert("Data", data);
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}

// The message key is always present, as null when the text is empty: id 7, command "X" and code 0
// give {"Cmd":"X","Code":0,"ComdId":7,"message":null}. The spelling ComdId is part of the compared
// text.
QString statusText(int id, const QString& cmd, int code, const QString& message) {
    QJsonObject r{{"ComdId", id}, {"Code", code}, {"Cmd", cmd}};
    r.insert("message", message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(message));
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}

quint16 freeTcpPort() {
    // Below the kernel's ephemeral range (32768 and up): a port from there can become another
    // process's outgoing connection before Korvelin starts on it, and Korvelin's port reclaim
    // then ends that process (another test's server, or a test itself).
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The upper bound is exclusive, so the highest port tried is 32767. The probe closes on
        // return, so the port is free at that moment but not reserved.
        const auto port = quint16(QRandomGenerator::global()->bounded(20000, 32768));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    // After 200 occupied ports the kernel picks one, which may then lie in the ephemeral range.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The words go in front of a program and its arguments, as PythonHelper::start does with `prefix`.
// An empty list means a test should skip, with `why` as the reason.
QStringList otherUserPrefix(QString* why) {
    if (::getuid() != 0) {
        *why = QStringLiteral("needs root to run a process as another user");
        return {};
    }
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        *why = QStringLiteral("needs setpriv (util-linux)");
        return {};
    }
    return {setpriv, QStringLiteral("--reuid=%1").arg(kOtherUid),
            QStringLiteral("--regid=%1").arg(kOtherUid), QStringLiteral("--clear-groups")};
}

PythonHelper::~PythonHelper() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// The first word of the combined list becomes the program: setpriv with a prefix, python3 without.
// The script must print its "ready" line and flush it, because Python buffers output to a pipe and
// the wait ends after 5 seconds.
bool PythonHelper::start(const QString& script, const QStringList& args,
                         const QStringList& prefix) {
    QStringList all = prefix;
    all << QStringLiteral("/usr/bin/python3") << QStringLiteral("-c") << script << args;
    const QString program = all.takeFirst();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, all);
    return m_process.waitForStarted(5000) &&
           QTest::qWaitFor([this] { return m_process.canReadLine(); }, 5000) &&
           m_process.readLine().startsWith("ready");
}

bool PythonHelper::running() {
    // A wait of 0 ms lets QProcess notice an exit without the event loop. It also returns false
    // for a process that had already ended, so the state is checked as well.
    return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running;
}

// Only a reference to the home is kept, so the TempHome must outlive this object.
KorvelinProcess::KorvelinProcess(const TempHome& home) : m_home(home) {
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

KorvelinProcess::~KorvelinProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// Port 0 means no --port argument and no readiness check, for runs that are not expected to serve.
// Otherwise `waitMs` limits the process start and the handshake attempts separately, so the call
// can take about twice that long.
bool KorvelinProcess::start(const QStringList& arguments, quint16 port, int waitMs) {
    m_process.setProcessEnvironment(m_environment.isEmpty() ? m_home.environment() : m_environment);
    QStringList args = arguments;
    if (port != 0)
        args << QStringLiteral("--port") << QString::number(port);
    m_process.start(QStringLiteral(KORVELIN_BIN), args);
    if (!m_process.waitForStarted(waitMs))
        return false;
    if (port == 0)
        return true;
    // Ready once the port accepts a WebSocket handshake.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < waitMs && m_process.state() == QProcess::Running) {
        QWebSocket probe;
        QEventLoop loop;
        QObject::connect(&probe, &QWebSocket::connected, &loop, &QEventLoop::quit);
        QObject::connect(&probe, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        // Limits one attempt to half a second, so a connection that neither opens nor fails cannot
        // hold the loop.
        QTimer::singleShot(500, &loop, &QEventLoop::quit);
        probe.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        loop.exec();
        if (probe.state() == QAbstractSocket::ConnectedState) {
            probe.close();
            // Runs the event loop briefly so the probe's close goes out before the test connects
            // its own client.
            QTest::qWait(50);
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

bool KorvelinProcess::waitForExit(int ms) {
    // waitForFinished returns false for a process that has already ended, so that case is answered
    // first. A process never started counts as ended too.
    if (m_process.state() == QProcess::NotRunning)
        return true;
    return m_process.waitForFinished(ms);
}

QByteArray KorvelinProcess::allOutput() {
    // readAll empties the process's buffer, so the text is gathered in m_output and each call
    // returns everything so far.
    m_output += m_process.readAll();
    return m_output;
}

WsClient::WsClient() : m_socket(std::make_unique<QWebSocket>()) {
    QObject::connect(m_socket.get(), &QWebSocket::textMessageReceived,
                     [this](const QString& text) { m_texts.append(text); });
    QObject::connect(m_socket.get(), &QWebSocket::binaryMessageReceived,
                     [this](const QByteArray& data) { m_binaries.append(data); });
    // Stays set once a disconnect has happened, so waitForDisconnected() also succeeds when the
    // connection closed before it was called.
    QObject::connect(m_socket.get(), &QWebSocket::disconnected, [this] { m_disconnected = true; });
}

bool WsClient::connectTo(quint16 port, int ms) {
    m_socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    return QTest::qWaitFor([this] { return m_socket->state() == QAbstractSocket::ConnectedState; },
                           ms);
}

void WsClient::send(const QString& text) {
    // The flush pushes the text out now, without waiting for the event loop to run.
    m_socket->sendTextMessage(text);
    m_socket->flush();
}

// Returns a queued message at once, oldest first. An empty message from the server looks the same
// as a timeout.
QString WsClient::nextText(int ms) {
    if (!QTest::qWaitFor([this] { return !m_texts.isEmpty(); }, ms))
        return {};
    return m_texts.takeFirst();
}

QByteArray WsClient::nextBinary(int ms) {
    if (!QTest::qWaitFor([this] { return !m_binaries.isEmpty(); }, ms))
        return {};
    return m_binaries.takeFirst();
}

// Always waits the full time. A text that arrived earlier and was not taken also makes it false,
// so take the expected ones first.
bool WsClient::noTextWithin(int ms) {
    QTest::qWait(ms);
    return m_texts.isEmpty();
}

bool WsClient::waitForDisconnected(int ms) {
    return QTest::qWaitFor([this] { return m_disconnected; }, ms);
}

// For pid 42 and host "pc" the text is "42\nKorvelin_v1-0-0-5\npc\n", one field per line.
QByteArray lockText(qint64 pid, const QByteArray& host) {
    return QByteArray::number(pid) + "\nKorvelin_v1-0-0-5\n" + host + "\n";
}

qint64 deadPid() {
    QProcess process;
    process.start(QStringLiteral("true"), {});
    if (!process.waitForStarted(5000))
        return -1;
    // The pid must be read before the wait, as QProcess reports 0 once the child has ended. The
    // wait also reaps the child, so the pid does not linger as a zombie.
    const qint64 pid = process.processId();
    process.waitForFinished(5000);
    return pid;
}

} // namespace testsupport
