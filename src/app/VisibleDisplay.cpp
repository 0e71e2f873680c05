/*
 * Tells from the application object's type and Qt's platform name whether a dialog could reach a
 * user.
 */
#include "app/VisibleDisplay.h"

#include <QApplication>

namespace korvelin {

bool hasVisibleDisplay() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

} // namespace korvelin
