#include "app/TrayIcon.h"

#include "app/DesktopNotifier.h"
#include "app/KeyboardAccess.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/RegularFile.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>
#include <cstdio>
#include <fcntl.h>

namespace {
const QString kAllowKeyboardText = QStringLiteral("Allow keyboard access");
const QString kAllowKeyboardAction = QStringLiteral("allow-keyboard");
const QString kRefusedCausePrefix = QStringLiteral("keyboard refused ");
// Shown by the host where a name is asked for; the package installs it into hicolor.
const QString kThemeIconName = QStringLiteral("korvelin");

// The cause under which a refused keyboard (`argument` as korvelin --allow-keyboard takes it)
// is notified.
QString refusedKeyboardCause(const QString& argument) {
    return kRefusedCausePrefix + argument;
}
} // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
    m_trayIcon = new QSystemTrayIcon(this);
    m_menu = new QMenu(nullptr);
    m_notifier = new korvelin::DesktopNotifier(this);
    // A click on the balloon that names the refused keyboard allows it too.
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (m_allowKeyboard && m_allowKeyboard->isVisible())
            allowOfferedKeyboard();
    });
    connect(m_notifier, &korvelin::DesktopNotifier::actionInvoked, this,
            [this](const QString& cause, const QString& action) {
                if (!cause.startsWith(kRefusedCausePrefix))
                    return;
                if (action == kAllowKeyboardAction || action == QLatin1String("default"))
                    allowKeyboard(cause.mid(kRefusedCausePrefix.size()));
            });
    // Without a notification service the balloon is the way left (shown only in a tray).
    connect(m_notifier, &korvelin::DesktopNotifier::notDelivered, this,
            [this](const QString&, const QString& summary, const QString& body,
                   korvelin::DesktopNotifier::Urgency urgency) {
                showMessage(summary, body,
                            urgency == korvelin::DesktopNotifier::Urgency::Normal
                                ? QSystemTrayIcon::Information
                                : QSystemTrayIcon::Warning,
                            urgency == korvelin::DesktopNotifier::Urgency::Normal ? 5000 : 15000);
            });
    m_access = new korvelin::KeyboardAccessRequest(this);
    connect(m_access, &korvelin::KeyboardAccessRequest::finished, this,
            [this](bool allowed, const QString& text) {
                // Once allowed, udev's change of the node makes the device manager open it.
                if (allowed) {
                    if (m_allowKeyboard)
                        m_allowKeyboard->setVisible(false);
                    setToolTip(korvelin::kVersionText);
                    m_notifier->withdraw(refusedKeyboardCause(m_requestedKeyboard));
                }
                // Every attempt has its own outcome.
                m_notifier->notify(QStringLiteral("keyboard access %1").arg(++m_accessAttempts),
                                   QStringLiteral("Korvelin"), text,
                                   allowed ? korvelin::DesktopNotifier::Urgency::Normal
                                           : korvelin::DesktopNotifier::Urgency::Critical);
            });
    QAction* quit = m_menu->addAction(QCoreApplication::translate("TrayIcon", "关闭"));
    connect(quit, &QAction::triggered, this, &TrayIcon::on_KillExe);
    // Qt opens it on a context click in an X11 tray; a StatusNotifierItem host (KDE, GNOME's
    // AppIndicator, waybar) gets it over D-Bus and opens it itself, as Wayland requires.
    m_trayIcon->setContextMenu(m_menu);
}

TrayIcon::~TrayIcon() {
    // The icon first: its exported menu is the menu's, which must not go while a host may
    // still ask the icon for it.
    delete m_trayIcon;
    delete m_menu; // a widget: no QObject parent can hold it
}

void TrayIcon::setMainWidget(QWidget*) {}

void TrayIcon::showMessage(QString title, QString msg, QSystemTrayIcon::MessageIcon icon,
                           int msecs) {
    if (m_trayIcon->isVisible())
        m_trayIcon->showMessage(title, msg, icon, msecs);
}

void TrayIcon::setIcon(QString strIcon) {
    // The program's own icon goes by its theme name where the theme has it (installed), so
    // that a host that asks for a name gets one; the image goes along in any case.
    if (strIcon == korvelin::kTrayIconPath && QIcon::hasThemeIcon(kThemeIconName))
        m_trayIcon->setIcon(QIcon::fromTheme(kThemeIconName));
    else
        m_trayIcon->setIcon(QIcon(strIcon));
}

void TrayIcon::setToolTip(QString tip) {
    m_trayIcon->setToolTip(tip);
}

void TrayIcon::setVisible(bool visible) {
    // Asked even while no tray is there: a panel that starts after an autostarted Korvelin
    // still receives the icon, since Qt installs a visible icon once a tray appears.
    // Off X11 (Wayland), Qt shows an icon only to a StatusNotifierItem host found at start;
    // without one it would wait for an X11 tray, which it cannot do there and says so on
    // standard error.
    if (visible && QGuiApplication::platformName() != QLatin1String("xcb") &&
        !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_trayIcon->setVisible(visible);
}

void TrayIcon::offerKeyboardAccess(const QString& argument, const QString& message) {
    m_offeredKeyboard = argument;
    if (!m_allowKeyboard) {
        // The menu holds only "关闭" until a keyboard is refused.
        m_allowKeyboard = new QAction(m_menu);
        m_menu->insertAction(m_menu->actions().value(0), m_allowKeyboard);
        connect(m_allowKeyboard, &QAction::triggered, this, &TrayIcon::allowOfferedKeyboard);
    }
    m_allowKeyboard->setText(
        QCoreApplication::translate("TrayIcon", "Allow keyboard access (%1)…").arg(argument));
    m_allowKeyboard->setVisible(true);
    setToolTip(korvelin::kVersionText + QLatin1Char('\n') + message);
    // The device manager's searches repeat, and a keyboard plugged in again gets a new node:
    // the owner is told once per keyboard.
    m_notifier->notify(refusedKeyboardCause(argument), QStringLiteral("Korvelin"), message,
                       korvelin::DesktopNotifier::Urgency::Critical,
                       {{QStringLiteral("default"), kAllowKeyboardText},
                        {kAllowKeyboardAction, kAllowKeyboardText}});
}

void TrayIcon::allowOfferedKeyboard() {
    allowKeyboard(m_offeredKeyboard);
}

void TrayIcon::allowKeyboard(const QString& argument) {
    QString error;
    if (const auto request = korvelin::parseAllowKeyboard(argument, &error)) {
        if (!m_access->running())
            m_requestedKeyboard = argument;
        m_access->start(*request);
    }
}

void TrayIcon::on_KillExe() {
    if (m_quit)
        m_quit();
    else
        QCoreApplication::exit(0);
}

QString TrayIcon::offeredKeyboard() const {
    return m_allowKeyboard && m_allowKeyboard->isVisible() ? m_offeredKeyboard : QString();
}

namespace korvelin {

bool recordExePath() {
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/QelSoftware/exepath.txt");
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return false;

    const QString self = QCoreApplication::applicationFilePath();
    // A list the maker's programs share: a few paths. Anything else at its place is not read.
    constexpr qint64 kListLimit = 1024 * 1024;
    const RegularRead list = readRegularFile(path, kListLimit);
    QString refusal;
    if (list.status == RegularRead::NotRegular)
        refusal = notRegularText(path);
    else if (list.status == RegularRead::TooLarge)
        refusal = QStringLiteral("%1 is larger than 1 MiB").arg(path);
    else if (list.status == RegularRead::Failed)
        refusal = QStringLiteral("%1: %2").arg(path, list.error);
    QFile out;
    if (refusal.isEmpty()) {
        QSet<QString> known;
        QTextStream stream(list.bytes);
        while (!stream.atEnd()) {
            const QString line = stream.readLine().trimmed();
            if (!line.isEmpty())
                known.insert(line);
        }
        if (known.contains(self))
            return false;
        if (openRegularFile(out, path, O_WRONLY | O_APPEND | O_CREAT, &refusal)) {
            QTextStream stream(&out);
            stream << self << Qt::endl;
            return true;
        }
    }
    const QString text = QStringLiteral("The program path cannot be recorded (%1)").arg(refusal);
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(text));
    std::fflush(stderr);
    return false;
}

} // namespace korvelin
