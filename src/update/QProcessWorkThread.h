#pragma once

#include "core/Settings.h"
#include "core/WorkerThread.h"
#include "update/QCurl.h"
#include "update/SelfReplace.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

class QDownFileDialog;

// The update worker: checks the published version file and downloads and installs the new
// program on its own thread (the GUI never waits for the network, dpkg or the copy).
// Parameter texts are "URL|FOLDER". A thread runs for each work. Nothing is fetched without
// a public key (updatePublicKey): the version file counts only with a matching Ed25519
// signature at its address + ".sig", and the program only with the signature that the
// version file gives for it (checked after the download and again on the copy that is
// installed). A failed version check is logged (and told on standard error) with its
// reason, once a day for the same reason, and what it left in FOLDER is removed.
class QProcessWorkThread : public QObject {
    Q_OBJECT
public:
    enum WorkId { DownloadProgram = 1, CheckVersion = 2, InstallProgram = 3 };

    // The version file is a few lines: a bigger one, a server gone quiet or a check that
    // drags on is a failure, not a wait.
    static constexpr QCurl::Limits kVersionCheckLimits{64 * 1024, 30, 120};
    // The program: anything bigger is not one of ours.
    static constexpr QCurl::Limits kProgramLimits{256LL * 1024 * 1024, 60, 0};
    // The same failure is logged again only after this long (the check runs daily).
    static constexpr qint64 kFailureLogIntervalMs = 23LL * 60 * 60 * 1000;

    // The [Update] values are read at each check; the store must outlive the worker.
    explicit QProcessWorkThread(korvelin::UpdateSettings settings, QObject* parent = nullptr);
    // Stops a running transfer and waits for the thread.
    ~QProcessWorkThread() override;

    // A parameter text for on_Work, allocated the way the worker frees it.
    static char* allocParam(const QString& text);

    // A work runs on the worker's thread.
    bool isRunning() const { return m_thread.isRunning(); }
    // Waits at most `timeoutMs` for the running work to end; true when none runs.
    bool waitForWork(int timeoutMs) { return m_thread.waitFinished(timeoutMs); }
    // Stops a running transfer and ends the thread.
    void stop() { m_thread.stop(); }

    // Shows the dialog and downloads "URL|FOLDER" with progress: at once, or after a version
    // check still running; ignored while a download runs. Only the program that the last
    // signed version file offered is fetched, and never by root.
    void startUpdateDownload(const QString& param);

    // The download dialog, made on first use (GUI thread).
    QDownFileDialog* dialog();

    // What ends the program once the replacement waits for it (tests keep it running).
    void setQuitHandler(std::function<void()> quit) { m_quit = std::move(quit); }
    // The program to replace; the running one by default.
    void setInstalledProgram(const QString& path) { m_installedProgram = path; }
    QString installedProgram() const;
    // Tests only: other bounds of the version check and of the program, a clock (ms since
    // the epoch) for the failure lines' rate, and the effective user id (root is refused).
    // Set while no work runs.
    void setVersionCheckLimits(const QCurl::Limits& limits) { m_checkLimits = limits; }
    void setProgramLimits(const QCurl::Limits& limits) { m_programLimits = limits; }
    void setClock(std::function<qint64()> now) { m_now = std::move(now); }
    void setEffectiveUid(uint uid) { m_effectiveUid = uid; }

Q_SIGNALS:
    void systemupdata(bool up, QString info);
    // Code 0: the download succeeded, `info` its folder; 1: it failed, `info` why.
    void workFinish(uchar succee, QString info);
    void unrarSuccss(uchar succee, QString info);
    void BeGingDown();
    void popdlg(QString str);
    void Out_Step(qint64 filesize, qint64 DownSize, uchar DownStup);
    // After "完成": whether the replacement was started, else why not.
    void replaceFinished(bool started, QString text);

public Q_SLOTS:
    // Takes ownership of `pram`. Both works run on the worker's thread.
    void on_Work(int workId, char* pram);
    void on_Down_File_CheckVs(bool ok, QString errText);
    void on_Step(qint64 filesize, qint64 DownSize, uchar DownStup);
    // "完成": the replacement is prepared and started on the worker's thread;
    // replaceFinished tells the outcome.
    void on_DownUpdaExeSucceed(QString file);

private:
    // What a signed version file offered.
    struct Offer {
        QString url;
        QByteArray signature; // raw
        QString sha256;
        QByteArray key; // raw; the key that verified the version file
    };

    void run();
    bool runDownload(const QStringList& args, bool progress, const QCurl::Limits& limits);
    // Fetches the version file's signature and checks it; m_checkKey is set when it matches.
    bool verifyVersionFile(const QByteArray& key);
    bool downloadProgram();
    void install();
    void finishInstall(bool started, const QString& error, const QString& installed);
    void startPendingWork();
    // The check's folder: element 1, "/" separators, no trailing "/"; empty without one.
    QString checkFolder() const;
    // A failed check: its leftovers removed, its line written (at most daily), its report.
    void checkFailed(const QString& folder, const QString& reason,
                     const QString& outcome = QStringLiteral("failed"));

    QString m_errorText;
    int m_workId = 0;
    char* m_pram = nullptr;
    QStringList m_args;
    std::unique_ptr<QDownFileDialog> m_dialog;
    korvelin::UpdateSettings m_settings;
    std::function<void()> m_quit;
    QString m_installedProgram;
    int m_pendingWork = 0;  // GUI thread only
    QString m_pendingParam; // GUI thread only
    QCurl::Limits m_checkLimits = kVersionCheckLimits;
    QCurl::Limits m_programLimits = kProgramLimits;
    std::function<qint64()> m_now;
    uint m_effectiveUid;
    QHash<QString, qint64> m_failureLogged; // reason -> when; the worker's thread only
    QByteArray m_checkKey; // set once the version file's signature matched; worker's thread

    // Handed between the worker's thread and the GUI thread.
    mutable QMutex m_resultMutex;
    Offer m_offer;
    QString m_downloadedFile;
    qint64 m_downloadedSize = -1;
    Offer m_downloadedOffer;
    korvelin::ReplaceRequest m_installRequest;

    // Last: it ends before the members its work uses.
    korvelin::WorkerThread m_thread{QStringLiteral("korvelin-update")};
};
