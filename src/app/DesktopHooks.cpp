#include "app/DesktopHooks.h"

#include "app/DesktopNotifier.h"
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
    // A key pressed while typing elsewhere, as the box pops up, must not start a download.
    if (question)
        box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

UiHooks desktopHooks(OriginPolicy& origins, DesktopNotifier* notifier) {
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
        hooks.offerUpdate = [notifier](const QString& text, bool) {
            // The version in it comes from the network.
            writeLog(QStringLiteral("WebSocketServer: update offer not shown (no screen): ") +
                     logSafe(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
            // A notification service may still be there (a session without a display
            // server of Qt's); the daily check offers the same version again.
            if (notifier)
                notifier->notify(QStringLiteral("update offer ") + text, QStringLiteral("Korvelin"),
                                 text, DesktopNotifier::Urgency::Normal);
            return false;
        };
    }
    return hooks;
}

} // namespace korvelin
