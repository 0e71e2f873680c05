#pragma once
// Lets the desktop user open a keyboard's lighting interface: runs the privileged helper
// (korvelin-allow-keyboard) through pkexec, from the tray or from `korvelin --allow-keyboard`.

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QProcess;

namespace korvelin {

struct AllowKeyboardRequest {
    QString vendorId;  // four lower-case hex digits
    QString productId; // four lower-case hex digits
    QString interface; // two lower-case hex digits, or empty: the connected keyboard's
};

// "VID:PID[:INTERFACE]": four hex digits each, the interface one or two.
std::optional<AllowKeyboardRequest> parseAllowKeyboard(const QString& text, QString* error);

// The helper beside this executable (a build tree), else where the package installs it.
QString allowKeyboardHelperPath();

// The program and arguments that run the helper: directly for root, through pkexec for
// anyone else.
QStringList allowKeyboardCommand(const AllowKeyboardRequest& request, bool asRoot);

// The interface of the present keyboard with these ids whose reports may carry the
// lighting, read from sysfs; empty when none is present.
QString lightingInterfaceOf(const QString& sysfsRoot, const QString& vendorId,
                            const QString& productId);

// Without an interface, the lighting interface of the connected keyboard goes into
// `request`; none connected: the reason no line is written, and the command for later.
QString completeAllowKeyboard(AllowKeyboardRequest* request, const QString& sysfsRoot);

// korvelin --allow-keyboard: prints what happened; the exit code is the helper's, or 1
// with a one-line reason.
int runAllowKeyboard(const QString& argument, const QString& sysfsRoot = QStringLiteral("/sys"));

// The tray's way: the helper runs in the background; `finished` tells how it went.
class KeyboardAccessRequest : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~KeyboardAccessRequest() override;
    // Ignored while one runs.
    void start(const AllowKeyboardRequest& request);
    bool running() const { return m_process != nullptr; }

Q_SIGNALS:
    void finished(bool allowed, const QString& text);

private:
    QProcess* m_process = nullptr;
};

// pkexec's and the helper's exit code as a line for the user.
QString allowKeyboardOutcome(int exitCode, const QByteArray& helperOutput);
// The same in the owner's language, for the tray and the terminal.
QString shownAllowKeyboardOutcome(int exitCode, const QByteArray& helperOutput);

} // namespace korvelin
