/*
 * Plays both ends of a tray test: a rig process whose keyboard is refused, and the D-Bus calls
 * with which a test finds and works that process's tray icon. The test starts with trayItemOf,
 * which turns a process id into {service, object path}. That pair goes into trayItemProperty and
 * trayMenu, and the menu path and entry ids from trayMenu go into clickTrayMenu. An empty pair
 * must not be passed on, because the other functions index it unchecked.
 */
#include "DesktopRig.h"

#include "DeniedTransport.h"
#include "app/LayerWiring.h"
#include "app/LightingStack.h"
#include "app/StartupReport.h"
#include "app/TrayIcon.h"
#include "app/VisibleDisplay.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "core/Settings.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QTest>
#include <cstdio>

namespace testsupport {

// Holds the same ids, interface, name and first node as the reports in runRefusedKeyboardRig, so
// both change together. Interface 1 is plain in the sentence but two digits, 01, in the argument.
const QByteArray kRigRefusal =
    "No permission to open the keyboard \"K87\" (1a2c:9d3e, interface 1) at /dev/hidraw4: "
    "choose \"Allow keyboard access\" in Korvelin's tray menu, or run: korvelin "
    "--allow-keyboard 1a2c:9d3e:01";
const QString kRigKeyboard = QStringLiteral("1a2c:9d3e:01");

// `record` goes into the script unquoted, so it must hold no spaces or shell characters.
bool writePkexecStandIn(const QString& folder, const QString& record) {
    QFile pkexec(folder + QStringLiteral("/pkexec"));
    if (!pkexec.open(QIODevice::WriteOnly))
        return false;
    // The shell's printf repeats its format for each argument, so two arguments give two lines.
    // The redirection truncates, so the record holds the last call alone.
    pkexec.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.toUtf8() +
                 "\necho 'korvelin-allow-keyboard: Keyboard 1a2c:9d3e interface 01 is allowed'\n");
    // Closing flushes the script, and Linux will not execute a file that is still open for
    // writing.
    pkexec.close();
    // A script needs the read bit as well as the execute bit, since its interpreter opens it by
    // path.
    return pkexec.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                 QFile::ExeOther);
}

int runRefusedKeyboardRig(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    korvelin::initResources();
    TrayIcon tray;
    tray.setIcon(korvelin::kTrayIconPath);
    tray.setToolTip(korvelin::kVersionText);
    tray.setVisible(korvelin::hasVisibleDisplay());
    QCoreApplication::setApplicationName(korvelin::kAppName);
    korvelin::checkDataFolder(korvelin::programDataFolder());
    korvelin::SettingsStore settings(korvelin::programDataFolder());
    // Settings and transport are declared before the stack, so they are destroyed after it.
    DeniedTransport transport;
    korvelin::LightingStack stack(transport, korvelin::makeLoopbackSource(), settings);
    // The layers are connected before the two reports below, so that these find their listeners.
    korvelin::connectLayers(stack, nullptr, &tray);
    transport.reportPermissionDenied({"/dev/hidraw4", 0x1a2c, 0x9d3e, 1, "K87"});
    transport.reportPermissionDenied({"/dev/hidraw5", 0x1a2c, 0x9d3e, 1, "K87"});
    std::printf("ready\n");
    // Standard output is fully buffered on a pipe; without the flush a waiting parent would not
    // see the line while exec runs.
    std::fflush(stdout);
    return app.exec();
}

// A QDBusArgument is read like a stream, so every field has to be taken in the order of the
// signature, wanted or not.
QList<MenuItem> menuItems(const QDBusArgument& layout) {
    QList<MenuItem> items;
    int rootId = 0;
    QVariantMap rootProperties;
    layout.beginStructure();
    layout >> rootId >> rootProperties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        // Each child is a variant around a structure of its own, with the same signature as the
        // root.
        layout >> child;
        const QDBusArgument item = qvariant_cast<QDBusArgument>(child.variant());
        MenuItem entry;
        QVariantMap properties;
        item.beginStructure();
        item >> entry.id >> properties;
        item.beginArray();
        // Deeper entries are read and dropped, which brings the reader to the end of the array
        // before it is closed.
        while (!item.atEnd()) {
            QDBusVariant grandChild;
            item >> grandChild;
        }
        item.endArray();
        item.endStructure();
        entry.label = properties.value(QStringLiteral("label")).toString();
        // dbusmenu leaves out properties that have their default value, so a missing "visible"
        // means shown. Hidden entries stay in the list, marked as such.
        entry.visible = properties.value(QStringLiteral("visible"), true).toBool();
        if (properties.value(QStringLiteral("type")).toString() != QLatin1String("separator"))
            items << entry;
    }
    layout.endArray();
    layout.endStructure();
    return items;
}

QStringList trayItemOf(const QDBusConnection& bus, qint64 pid, int ms) {
    QStringList found;
    (void)QTest::qWaitFor(
        [&] {
            QDBusMessage get = QDBusMessage::createMethodCall(
                QStringLiteral("org.kde.StatusNotifierWatcher"),
                QStringLiteral("/StatusNotifierWatcher"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("org.kde.StatusNotifierWatcher")
                << QStringLiteral("RegisteredStatusNotifierItems");
            const QDBusMessage reply = QDBusConnection(bus).call(get);
            // An error reply, as when no watcher runs yet, becomes an empty list here and leads to
            // another round.
            const QStringList items =
                qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toStringList();
            for (const QString& item : items) {
                // For ":1.42@/menu" the slash is at 6: the service is ":1.42@", then ":1.42"
                // without its last character, and the path is "/menu". An item without a slash is
                // a bare service name and gets the default path.
                const qsizetype slash = item.indexOf(QLatin1Char('/'));
                // "SERVICE/PATH" (waybar) or "SERVICE@/PATH" (GNOME's AppIndicator).
                QString service = slash < 0 ? item : item.left(slash);
                if (service.endsWith(QLatin1Char('@')))
                    service.chop(1);
                if (bus.interface()->servicePid(service).value() == pid) {
                    found = {service,
                             slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash)};
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

// Gives an invalid QVariant when the call fails.
QVariant trayItemProperty(const QDBusConnection& bus, const QStringList& item,
                          const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        item[0], item[1], QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    return qvariant_cast<QDBusVariant>(QDBusConnection(bus).call(get).arguments().value(0))
        .variant();
}

QList<MenuItem> trayMenu(const QDBusConnection& bus, const QStringList& item, QString* menuPath) {
    *menuPath =
        qvariant_cast<QDBusObjectPath>(trayItemProperty(bus, item, QStringLiteral("Menu"))).path();
    QDBusMessage layout = QDBusMessage::createMethodCall(
        item[0], *menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth -1 takes in all levels, and the empty list asks for all
    // properties.
    layout << 0 << -1 << QStringList();
    const QDBusMessage reply = QDBusConnection(bus).call(layout);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    // The reply is a revision number followed by the layout, hence the second argument.
    return menuItems(qvariant_cast<QDBusArgument>(reply.arguments().value(1)));
}

void clickTrayMenu(const QDBusConnection& bus, const QStringList& item, const QString& menuPath,
                   int id) {
    QDBusMessage event = QDBusMessage::createMethodCall(
        item[0], menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    // The data argument has to travel as a D-Bus variant and the timestamp as unsigned, or the
    // signature would not match.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
    // Does not wait for an answer, so a caller has to watch for the effect of the click.
    QDBusConnection(bus).call(event, QDBus::NoBlock);
}

} // namespace testsupport
