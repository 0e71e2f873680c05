#include "app/OriginPrompt.h"

#include "app/VisibleDisplay.h"
#include "server/OriginPolicy.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace korvelin {

bool canAskAboutOrigins() {
    return hasVisibleDisplay();
}

void askAboutOrigin(OriginPolicy& origins, const QString& origin) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Korvelin"),
                                QCoreApplication::translate("OriginPrompt",
                                                            "The web page from\n%1\nwants to "
                                                            "control your keyboard through "
                                                            "Korvelin.\nAllow it?")
                                    .arg(origin),
                                QMessageBox::NoButton);
    // The origin is the page's own text: shown as it is, never read as markup.
    box->setTextFormat(Qt::PlainText);
    QPushButton* allow = box->addButton(QCoreApplication::translate("OriginPrompt", "Allow"),
                                        QMessageBox::AcceptRole);
    QPushButton* deny = box->addButton(QCoreApplication::translate("OriginPrompt", "Deny"),
                                       QMessageBox::RejectRole);
    // A key pressed while typing elsewhere, as the window pops up, must not let a page in.
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QPointer<OriginPolicy> target(&origins);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [target, origin, allow](QAbstractButton* button) {
                         if (target)
                             target->setOriginAllowed(origin, button == allow);
                     });
    // Answered or closed, the policy may let the next question come (see originPromptClosed).
    QObject::connect(box, &QObject::destroyed, &origins, &OriginPolicy::originPromptClosed);
    box->show();
}

} // namespace korvelin
