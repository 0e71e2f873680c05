#pragma once
// A private Xvfb display for tests that need real windows (modal boxes, a tray), and
// xdotool to look for and answer them.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testsupport {

class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    // False (with the reason) when Xvfb or xdotool is missing or the display did not come up.
    bool start(QString* why);
    QString name() const { return m_name; }
    // `base` with DISPLAY set and the xcb platform.
    QProcessEnvironment environment(QProcessEnvironment base) const;
    // Runs xdotool on this display; its standard output, or an empty text on failure.
    QByteArray xdotool(const QStringList& arguments, int ms = 15000) const;
    // The first window whose name matches, waiting for it; empty when none came.
    QByteArray findWindow(const QString& name, int ms = 15000) const;
    // Presses Return in `window`.
    bool pressReturn(const QByteArray& window) const;

private:
    QProcess m_xvfb;
    QString m_name;
    QString m_xdotool;
};

} // namespace testsupport
