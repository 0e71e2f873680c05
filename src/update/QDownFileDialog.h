#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

// Progress of the update download; "完成" hands the downloaded file on, "退出" dismisses a
// failure. Every show starts from a blank state.
class QDownFileDialog : public QDialog {
    Q_OBJECT
public:
    explicit QDownFileDialog(QWidget* parent = nullptr);

    QProgressBar* progressBar() const { return m_progress; }
    QLabel* infoLabel() const { return m_info; }
    QPushButton* succeedButton() const { return m_succeed; }
    QPushButton* exitButton() const { return m_exit; }
    QString downFilePath() const { return m_downFilePath; }

Q_SIGNALS:
    void DownSucceedNext(QString DownFilePath);

public Q_SLOTS:
    // Bytes received so far, total bytes, whole percent.
    void on_Out_Step(qint64 filesize, qint64 DownSize, uchar DownStup);
    // Code 0: success, `info` the downloaded file; else `info` says why it failed.
    void on_DownFileFinish(uchar succee, QString info);
    void on_ButSucceedcheck();
    void on_ButExitcheck();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QProgressBar* m_progress = nullptr;
    QLabel* m_info = nullptr;
    QPushButton* m_succeed = nullptr;
    QPushButton* m_exit = nullptr;
    QString m_downFilePath;
};
