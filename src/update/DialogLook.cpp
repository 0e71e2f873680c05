/*
 * Gives a dialog its look: a frameless, see-through window whose visible part is one rounded
 * container. buildDialogFrame() makes that container, applies the sheet from dialogStyleSheet() to
 * it and returns it for the caller to fill. The sheet finds its targets by object name, so the
 * content must use the names written in it.
 */
#include "update/DialogLook.h"

#include <QDialog>
#include <QGridLayout>
#include <QWidget>

namespace korvelin {

QString dialogStyleSheet() {
    // A sheet set on a widget also covers its children, so the button rules reach a QPushButton
    // placed inside the container. Renaming ProgressCtrl or InfoLabel on one side alone loses that
    // part's style without an error.
    return QStringLiteral("/* the rounded, near-black container: the only visible part */\n"
                          "#CentWidget{\n"
                          "background:#010203;\n"
                          "border:0px;\n"
                          "border-radius:20px;\n"
                          "}\n"
                          "#ProgressCtrl{\n"
                          "border:2px solid #c0c0c0;\n"
                          "border-radius: 10px;\n"
                          "background-color: #d0d0d0;\n"
                          "text-align: center;\n"
                          "color: white;\n"
                          "font-weight: bold;\n"
                          "}\n"
                          "#ProgressCtrl::chunk{\n"
                          "background-color: #409eff;\n"
                          "border-radius: 10px;\n"
                          "}\n"
                          "QPushButton{\n"
                          "border:none;\n"
                          "background-color: #d0d0d0;\n"
                          "border-radius: 5px;\n"
                          "color: white;\n"
                          "font: 75 12pt \"黑体\";\n"
                          "min-width:100px;\n"
                          "min-height:30px;\n"
                          "}\n"
                          "QPushButton:hover{\n"
                          "background-color: #26a0fc;\n"
                          "}\n"
                          "/* a disabled button disappears into the container */\n"
                          "QPushButton:disabled{\n"
                          "background-color: #000000;\n"
                          "color: #000000;\n"
                          "}\n"
                          "#InfoLabel{\n"
                          "color: white;\n"
                          "font: 75 12pt \"黑体\";\n"
                          "}\n");
}

QWidget* buildDialogFrame(QDialog* dialog, const QString& objectName, int width, int height) {
    // A name the dialog already has is kept; `objectName` is the fallback.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(objectName);
    dialog->resize(width, height);
    dialog->setWindowTitle(QStringLiteral("Dialog"));
    // A widget holds one layout, so a dialog must be framed once.
    auto* grid = new QGridLayout(dialog);
    grid->setObjectName(QStringLiteral("gridLayout"));
    auto* centre = new QWidget(dialog);
    centre->setObjectName(QStringLiteral("CentWidget"));
    centre->setStyleSheet(dialogStyleSheet());
    grid->addWidget(centre, 0, 0, 1, 1);
    // setWindowFlags() hides a window already shown, so this must run before show().
    dialog->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    // Without it the corners outside the 20px radius would show as a square background.
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    return centre;
}

} // namespace korvelin
