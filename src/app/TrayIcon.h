#pragma once

#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QWidget;

namespace korvelin {
class DesktopNotifier;
class KeyboardAccessRequest;
} // namespace korvelin

// The program's only visible presence: a tray icon whose context menu holds "关闭", and the
// notifications that reach the owner also where no tray is shown. The menu is the icon's
// context menu, which Qt shows itself on X11 and exports (dbusmenu) to a StatusNotifierItem
// host. Start-up makes the one the program shows.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    QMenu* menu() const { return m_menu; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    korvelin::DesktopNotifier* notifier() const { return m_notifier; }

Q_SIGNALS:
    void PlayStatic(bool Play);
    void trayIconExit();

public Q_SLOTS:
    void setMainWidget(QWidget* mainWidget);
    void showMessage(QString title, QString msg,
                     QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                     int msecs = 5000);
    void setIcon(QString strIcon);
    void setToolTip(QString tip);
    void setVisible(bool visible);
    // A keyboard this user may not open: told in the tool tip and a notification (once per
    // keyboard) whose button allows it, and the menu offers to allow it (`argument` as
    // korvelin --allow-keyboard takes it).
    void offerKeyboardAccess(const QString& argument, const QString& message);
    // The menu's way to allow the offered keyboard.
    void allowOfferedKeyboard();

private Q_SLOTS:
    void on_KillExe();

private:
    QWidget* m_mainWidget = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_allowKeyboard = nullptr;
    QString m_offeredKeyboard;
    QString m_requestedKeyboard; // the one the helper runs for
    int m_accessAttempts = 0;
    korvelin::KeyboardAccessRequest* m_access = nullptr;
    korvelin::DesktopNotifier* m_notifier = nullptr;

    void allowKeyboard(const QString& argument);
};

namespace korvelin {
// Adds this executable's path to the maker's shared list
// (generic data location + "/QelSoftware/exepath.txt"); true when it was appended. Anything
// but a regular file there is refused without waiting on it, and that is told (log, stderr).
bool recordExePath();
} // namespace korvelin
