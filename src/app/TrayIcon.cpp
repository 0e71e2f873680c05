#include "app/TrayIcon.h"

#include "app/KeyboardAccess.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/RegularFile.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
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

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
    m_trayIcon = new QSystemTrayIcon(this);
    m_menu = new QMenu(nullptr);
    // A click on the notification that names the refused keyboard allows it too.
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (m_allowKeyboard && m_allowKeyboard->isVisible())
            allowOfferedKeyboard();
    });
    m_access = new korvelin::KeyboardAccessRequest(this);
    connect(m_access, &korvelin::KeyboardAccessRequest::finished, this,
            [this](bool allowed, const QString& text) {
                // Once allowed, udev's change of the node makes the device manager open it.
                if (allowed) {
                    if (m_allowKeyboard)
                        m_allowKeyboard->setVisible(false);
                    setToolTip(korvelin::kVersionText);
                }
                showMessage(QStringLiteral("Korvelin"), text,
                            allowed ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
            });
    QAction* quit = m_menu->addAction(QCoreApplication::translate("TrayIcon", "关闭"));
    connect(quit, &QAction::triggered, this, &TrayIcon::on_KillExe);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &TrayIcon::iconIsActived);
}

TrayIcon::~TrayIcon() {
    delete m_menu; // a widget: no QObject parent can hold it
}

void TrayIcon::setMainWidget(QWidget*) {}

void TrayIcon::showMessage(QString title, QString msg, QSystemTrayIcon::MessageIcon icon,
                           int msecs) {
    if (m_trayIcon->isVisible())
        m_trayIcon->showMessage(title, msg, icon, msecs);
}

void TrayIcon::setIcon(QString strIcon) {
    m_trayIcon->setIcon(QIcon(strIcon));
}

void TrayIcon::setToolTip(QString tip) {
    m_trayIcon->setToolTip(tip);
}

void TrayIcon::setVisible(bool visible) {
    // Asked even while no tray is there: a panel that starts after an autostarted Korvelin
    // still receives the icon, since Qt installs a visible icon once a tray appears.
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
    showMessage(QStringLiteral("Korvelin"), message, QSystemTrayIcon::Warning, 15000);
}

void TrayIcon::allowOfferedKeyboard() {
    QString error;
    if (const auto request = korvelin::parseAllowKeyboard(m_offeredKeyboard, &error))
        m_access->start(*request);
}

void TrayIcon::iconIsActived(QSystemTrayIcon::ActivationReason reason) {
    // Only the context click opens the menu; clicks and double clicks do nothing.
    if (reason == QSystemTrayIcon::Context)
        m_menu->exec(QCursor::pos());
}

void TrayIcon::on_KillExe() {
    QCoreApplication::exit(0);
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
