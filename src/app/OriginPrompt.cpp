#include "app/OriginPrompt.h"

#include "app/VisibleDisplay.h"
#include "server/WebSocketServer.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace korvelin {

bool canAskAboutOrigins() {
    return hasVisibleDisplay();
}

void askAboutOrigin(WebSocketServer* server, const QString& origin) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Korvelin"),
                                QStringLiteral("The web page from\n%1\nwants to control your "
                                               "keyboard through Korvelin.\nAllow it?")
                                    .arg(origin),
                                QMessageBox::NoButton);
    QPushButton* allow = box->addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QPointer<WebSocketServer> target(server);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [target, origin, allow](QAbstractButton* button) {
                         if (target)
                             target->setOriginAllowed(origin, button == allow);
                     });
    box->show();
}

} // namespace korvelin
