#pragma once

#include <QString>

class QDialog;
class QGridLayout;
class QWidget;

namespace korvelin {

// The style sheet both update windows give their "CentWidget".
QString dialogStyleSheet();

// Frameless, translucent window of `width` x `height` holding one rounded "CentWidget" in
// a grid layout; returns that container for the content.
QWidget* buildDialogFrame(QDialog* dialog, const QString& objectName, int width, int height);

} // namespace korvelin
