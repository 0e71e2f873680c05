/*
 * Lays out a progress bar, a status line and two buttons, and turns the reports of a download into
 * what the user sees and may click. Steps move the bar and the byte text; the finish report then
 * enables one button, the first with the path kept on success, the second with the reason shown on
 * failure. Being shown wipes the bar, text, path and both buttons, so the dialog has to be shown
 * before the reports of a new download arrive, not after.
 */
#include "update/QDownFileDialog.h"

#include "update/DialogLook.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

QDownFileDialog::QDownFileDialog(QWidget* parent) : QDialog(parent) {
    QWidget* centre = korvelin::buildDialogFrame(this, QStringLiteral("QDownFileDialog"), 637, 184);
    auto* column = new QVBoxLayout(centre);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    m_progress = new QProgressBar(centre);
    m_progress->setObjectName(QStringLiteral("ProgressCtrl"));
    m_progress->setMinimumSize(0, 50);
    m_progress->setValue(0);
    column->addWidget(m_progress);

    m_info = new QLabel(centre);
    m_info->setObjectName(QStringLiteral("InfoLabel"));
    m_info->setMinimumSize(0, 30);
    m_info->setAlignment(Qt::AlignCenter);
    column->addWidget(m_info);

    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_succeed = new QPushButton(centre);
    m_succeed->setObjectName(QStringLiteral("ButSucceed"));
    m_succeed->setMinimumSize(100, 30);
    m_succeed->setText(QCoreApplication::translate("QDownFileDialog", "完成"));
    m_succeed->setEnabled(false);
    row->addWidget(m_succeed);
    m_exit = new QPushButton(centre);
    m_exit->setObjectName(QStringLiteral("ButExit"));
    m_exit->setText(QCoreApplication::translate("QDownFileDialog", "退出"));
    m_exit->setEnabled(false);
    row->addWidget(m_exit);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addLayout(row);
    // Index 1 is the progress bar, because the spacer added first holds index 0. With stretch 3
    // against 0 for the others, the bar gets the spare height.
    column->setStretch(1, 3);

    connect(m_exit, &QPushButton::clicked, this, &QDownFileDialog::on_ButExitcheck);
    connect(m_succeed, &QPushButton::clicked, this, &QDownFileDialog::on_ButSucceedcheck);
}

void QDownFileDialog::on_Out_Step(qint64 filesize, qint64 DownSize, uchar DownStup) {
    const QString text = QString::asprintf("%d byte / %d byte", qint32(filesize), qint32(DownSize));
    m_progress->setValue(DownStup);
    m_info->setText(text);
    // Paints the label at once instead of at the next paint event, so the byte counts keep up when
    // steps follow each other closely.
    m_info->repaint();
}

void QDownFileDialog::on_DownFileFinish(uchar succee, QString info) {
    if (succee == 0) {
        m_downFilePath = info;
        m_succeed->setEnabled(true);
        m_info->setText(QCoreApplication::translate("QDownFileDialog", "完成后开始\\安装"));
    } else {
        // After a failure downFilePath() must not name a file.
        m_downFilePath.clear();
        m_exit->setEnabled(true);
        m_info->setText(QCoreApplication::translate("QDownFileDialog", "下载异常: ") + info);
    }
}

void QDownFileDialog::on_ButSucceedcheck() {
    // The path stays set after this; the next show clears it.
    Q_EMIT DownSucceedNext(m_downFilePath);
    hide();
}

void QDownFileDialog::on_ButExitcheck() {
    hide();
}

void QDownFileDialog::showEvent(QShowEvent* event) {
    m_progress->setValue(0);
    m_info->clear();
    m_succeed->setEnabled(false);
    m_exit->setEnabled(false);
    m_downFilePath.clear();
    QDialog::showEvent(event);
}
