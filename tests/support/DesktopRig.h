#pragma once
// What the desktop tests share: a stand-in for Korvelin's desktop side with a refused keyboard
// (a hidraw node this user may not open exists only on a real kernel), and the reading of the
// tray's exported menu (com.canonical.dbusmenu).

#include <QByteArray>
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDBusArgument;

namespace testsupport {

// The argument that makes a test executable run the rig instead of its tests.
inline constexpr char kRefusedKeyboardRig[] = "--refused-keyboard-rig";

// The rig: the tray and its notifier as start-up makes them, wired to a transport that
// refuses one keyboard on two nodes (a search, then the same keyboard plugged in again);
// prints "ready" and runs until it is ended.
int runRefusedKeyboardRig(int argc, char** argv);

// A pkexec in `folder` (put first on the rig's PATH) that writes its arguments, one a line, to
// `record` and answers as the helper does once it allowed the rig's keyboard.
bool writePkexecStandIn(const QString& folder, const QString& record);

// What the rig's refused keyboard is told with, and the helper's arguments to allow it.
extern const QByteArray kRigRefusal;
extern const QString kRigKeyboard; // as --allow-keyboard takes it

struct MenuItem {
    int id = 0;
    QString label;
    bool visible = true;
};

// The entries of the top level of a dbusmenu layout, (ia{sv}av), separators left out.
QList<MenuItem> menuItems(const QDBusArgument& layout);

// The StatusNotifierItem that process `pid` registered with the watcher on `bus`, waiting
// for it: {service, object path}, empty when none came.
QStringList trayItemOf(const QDBusConnection& bus, qint64 pid, int ms = 10000);
// A property of that item (org.kde.StatusNotifierItem).
QVariant trayItemProperty(const QDBusConnection& bus, const QStringList& item, const QString& name);
// The item's exported menu as a host reads it (GetLayout at its Menu path).
QList<MenuItem> trayMenu(const QDBusConnection& bus, const QStringList& item, QString* menuPath);
// Clicks entry `id` of that menu as a host does (Event "clicked").
void clickTrayMenu(const QDBusConnection& bus, const QStringList& item, const QString& menuPath,
                   int id);

} // namespace testsupport
