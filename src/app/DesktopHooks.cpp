#include "app/DesktopHooks.h"

#include "app/OriginPrompt.h"
#include "app/UpdateOffer.h"
#include "app/VisibleDisplay.h"
#include "core/Log.h"
#include "update/QMessgeDlg.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

namespace korvelin {

bool askInMessageBox(const QString& text, bool question) {
    QMessageBox box(QMessageBox::Information, QCoreApplication::translate("DesktopHooks", "提示"),
                    text, question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    return box.exec() == QMessageBox::Yes;
}

UiHooks desktopHooks(OriginPolicy& origins) {
    UiHooks hooks;
    hooks.showMessage = popupMessage;
    hooks.showMessageBeforeExit = [](const QString& text) {
        popupMessage(text);
        // Precise: the line must have had its whole time when the program ends.
        QEventLoop wait;
        QTimer::singleShot(QMessgeDlg::kShowMs, Qt::PreciseTimer, &wait, &QEventLoop::quit);
        wait.exec();
    };
    // Without a screen the refusal (already logged) is the answer.
    if (canAskAboutOrigins())
        hooks.askAboutOrigin = [&origins](const QString& origin) {
            askAboutOrigin(origins, origin);
        };
    if (hasVisibleDisplay()) {
        hooks.offerUpdate = [](const QString& text, bool question) {
            return askInMessageBox(shownUpdateOffer(text), question);
        };
    } else {
        // A box no one can answer would wait for ever.
        hooks.offerUpdate = [](const QString& text, bool) {
            // The version in it comes from the network.
            writeLog(QStringLiteral("WebSocketServer: update offer not shown (no screen): ") +
                     logSafe(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
            return false;
        };
    }
    return hooks;
}

} // namespace korvelin
