/*
 * Starts a private Xvfb server that picks its own display number, and acts on windows there
 * through short xdotool runs. start() has to succeed first: it stores the xdotool path and the
 * display name, and environment() passes that name as DISPLAY to the child processes started here.
 * The server process is a member, so the display lasts as long as the object.
 */
#include "XDisplay.h"

#include <QStandardPaths>
#include <QTest>

namespace testsupport {

XDisplay::XDisplay() = default;

// Asks for an orderly end first and kills after five seconds, so a server that ignores terminate()
// does not outlive the object.
XDisplay::~XDisplay() {
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(5000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished(5000);
        }
    }
}

bool XDisplay::start(QString* why) {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    m_xdotool = QStandardPaths::findExecutable("xdotool");
    if (xvfb.isEmpty() || m_xdotool.isEmpty()) {
        *why = QStringLiteral("needs Xvfb and xdotool (tools/install-deps.sh installs them)");
        return false;
    }
    m_xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With "-displayfd 1" Xvfb chooses a free display and prints its number on standard output
    // once it is ready, so parallel test runs do not fight over one number.
    m_xvfb.start(xvfb, {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    if (!m_xvfb.waitForStarted(5000) ||
        !QTest::qWaitFor([this] { return m_xvfb.canReadLine(); }, 10000)) {
        *why = QStringLiteral("Xvfb did not start");
        return false;
    }
    // The line "99\n" becomes ":99".
    m_name = ":" + QString::fromLatin1(m_xvfb.readLine()).trimmed();
    return true;
}

QProcessEnvironment XDisplay::environment(QProcessEnvironment base) const {
    base.insert("DISPLAY", m_name);
    base.insert("QT_QPA_PLATFORM", "xcb");
    return base;
}

QByteArray XDisplay::xdotool(const QStringList& arguments, int ms) const {
    QProcess tool;
    tool.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
    tool.start(m_xdotool, arguments);
    if (!tool.waitForFinished(ms) || tool.exitCode() != 0)
        return {};
    return tool.readAllStandardOutput();
}

QByteArray XDisplay::findWindow(const QString& name, int ms) const {
    // split() gives one element even for an empty text, so first() is valid after a failed run and
    // the result is empty.
    return xdotool({"search", "--sync", "--onlyvisible", "--name", name}, ms)
        .split('\n')
        .first()
        .trimmed();
}

bool XDisplay::pressReturn(const QByteArray& window) const {
    QProcess tool;
    tool.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
    // "key" is given no window, so Return goes to whatever has the focus; "--sync" holds it back
    // until the focus has moved.
    tool.start(m_xdotool, {"windowfocus", "--sync", QString::fromLatin1(window), "key",
                           "--clearmodifiers", "Return"});
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

} // namespace testsupport
