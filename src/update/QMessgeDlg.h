#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;

// One line of text at the bottom-right corner of the screen, hidden two seconds after it
// appeared. A new text while it is visible replaces the old one without extending the time.
class QMessgeDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kShowMs = 2000;

    explicit QMessgeDlg(QWidget* parent = nullptr);

    QLabel* infoLabel() const { return m_info; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* m_info = nullptr;
    // One timer, restarted on every show: a hide and a quick re-show must not inherit the
    // earlier countdown.
    QTimer m_hideTimer;
};

namespace korvelin {

// Shows `text` in the process's one pop-up (created on first use, never destroyed).
// GUI thread only.
void popupMessage(const QString& text);

// The pop-up, or null before the first message.
QMessgeDlg* messagePopup();

} // namespace korvelin
